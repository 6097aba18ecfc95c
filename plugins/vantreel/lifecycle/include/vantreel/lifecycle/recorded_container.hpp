// Operations on an instance's recorded container, the one its binding names
// and its create label finds again. Each sends at most one request that
// changes the container, never sends it again, and leaves the recorded
// state in place when the Engine's answer does not settle the outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/lifecycle/stop_control.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::lifecycle {

inline constexpr std::string_view kDeleteNotStopped = "只能删除已确认停止的自有容器";
inline constexpr std::string_view kDeleteStillThere = "删除回执成功，但原容器仍存在";
inline constexpr std::string_view kDeleteUnclear = "未取得确定删除回执，保留原容器归属，未重发";
inline constexpr std::string_view kControlContainerGone = "原容器已不存在，未发送控制";
inline constexpr std::string_view kControlRunGone = "原运行已退出或切换代次，未发送控制";
inline constexpr std::string_view kForceKillUnclear = "Docker 强停回执不明确；同容器不得启动新代次，请核对原任务";

// The start request's own result and the container found by its create
// label afterwards.
struct StartObservation {
  engine::EngineResult<void> start;
  std::optional<engine::InspectedContainer> container;
};

// Sends the start once, then verifies the bound Engine and finds the
// container again; an error of those checks is Unknown with its message.
boost::asio::awaitable<ActionResult<StartObservation>> start_recorded_container(const engine::EngineClient& client,
                                                                               std::string container_id,
                                                                               const Data& data,
                                                                               const DockerContext& context,
                                                                               core::Uuid instance_id);

// Deletes a settled-stopped recorded container: the Removing phase is saved
// before the DELETE, and the binding is released (with the phase) only once
// the container is verifiably gone.
boost::asio::awaitable<ActionResult<void>> delete_own_stopped_container(const engine::InspectedContainer& container,
                                                                       const DockerContext& context,
                                                                       const OperationsLock& lock, Data& data,
                                                                       const engine::EngineClient& client,
                                                                       std::string task_id, core::Uuid instance_id,
                                                                       bool delete_instance);

// Proves that the run (full container id, normalised start time) is still
// the live generation of the recorded container: the frozen Engine identity,
// the container found by its create label, the same id, Running or Paused,
// neither Restarting nor Dead, the same start time. Sends nothing.
boost::asio::awaitable<ActionResult<engine::InspectedContainer>> confirm_control_target(
    const DockerContext& context, const engine::EngineClient& client, const Data& data, std::string container_id,
    std::string started_at, core::Uuid instance_id);

// The forced kill of a run whose normal stop is under way: the check above,
// then one SIGKILL. The requester gets exactly one answer on `reply`. True
// when the kill was accepted, false when nothing was sent or the Engine
// refused it definitely; an unclear answer is Unknown kForceKillUnclear.
boost::asio::awaitable<ActionResult<bool>> kill_recorded_run(std::string container_id, std::string started_at,
                                                             ForceRequest reply, const DockerContext& context,
                                                             const engine::EngineClient& client, const Data& data,
                                                             core::Uuid instance_id);

}  // namespace vantreel::lifecycle
