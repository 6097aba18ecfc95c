// The executor's branches for the kinds that act on one run generation
// (stop, kill, restart) and for the deletes; executor.cpp chooses among them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/lifecycle/stop_control.hpp"
#include "vantreel/operations/executor_door.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::lifecycle {

inline constexpr std::string_view kTargetNotCurrent = "目标运行代次不再是当前代次";
inline constexpr std::string_view kTargetContainerGone = "目标容器已不存在";
inline constexpr std::string_view kTargetChanged = "目标运行代次在操作前已变化";
inline constexpr std::string_view kTargetSwitching = "容器正在切换状态，不能停止或重启该代次";
inline constexpr std::string_view kKillUnclear = "Docker 终止回执不明确；同容器不得启动新代次，请核对原任务";
inline constexpr std::string_view kKillNotSettled = "Docker 已受理终止，尚未确认原代次退出；请查询原任务，不要重发";
inline constexpr std::string_view kStopUnclear = "Docker 停止回执不明确；同容器不得启动新代次，请核对原任务";
inline constexpr std::string_view kStopContainerLost = "停止期间无法再找到原容器";
inline constexpr std::string_view kStopGenerationSwitched = "停止期间容器已切换代次；未继续操作";
inline constexpr std::string_view kStopNotConfirmed = "Engine 未确认原代次退出";
inline constexpr std::string_view kRestartForced = "原代次已立即终止，未自动启动；请按需重新启动";
inline constexpr std::string_view kStopReplyUnclearExited = "原代次已退出，但停止回执未确认：{}";

inline constexpr std::uint32_t kStopGraceSeconds = 10;

// The run a stop, kill or restart targets, checked against the admitted
// container before anything is written or sent.
struct TargetRun {
  Run run;
  engine::InspectedContainer container;
};

ActionResult<TargetRun> check_target_run(const operations::ExecutorCall& call);

boost::asio::awaitable<ActionResult<core::json::Value>> kill_branch(operations::ExecutorCall& call, const TargetRun& target);

// The end of an Engine stop: the stop's answer, or (restart) the container
// the start half continues with.
struct EngineStopEnd {
  std::optional<core::json::Value> answer;
  std::optional<engine::InspectedContainer> restart_with;
};

boost::asio::awaitable<ActionResult<EngineStopEnd>> engine_stop_branch(operations::ExecutorCall& call, const TargetRun& target,
                                                                       bool restart, StopControlSlot& stops);

// A stop with a console stop input (command_stop.cpp).
boost::asio::awaitable<ActionResult<core::json::Value>> command_stop_branch(operations::ExecutorCall& call,
                                                                            const TargetRun& target,
                                                                            StopControlSlot& stops);

// delete, deleteKeepData and deleteOwned once admission handed them over.
boost::asio::awaitable<ActionResult<core::json::Value>> delete_branch(operations::ExecutorCall& call);

}  // namespace vantreel::lifecycle
