// Reconciliation of pending operations: the one routine that refreshes an
// instance's recorded run view from the Engine and judges the instance's
// first pending operation against what the Engine shows. It only lists and
// inspects containers; it never sends a create, start, stop, kill or delete.
// Callers hold the operations lock for the whole call and own the Data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::reconcile {

inline constexpr std::string_view kInstanceMissing = "实例不存在";
inline constexpr std::string_view kDuplicateOwner = "出现重名所有者标记或原容器 ID 发生变化";
inline constexpr std::string_view kInspectIdMismatch = "Engine 回执与所请求的完整容器 ID 不一致";
inline constexpr std::string_view kCreateFoundUnconfirmed = "找到了原创建容器，但原启动任务未确认；未重发";
inline constexpr std::string_view kStartNewGeneration = "已对账新的真实代次，不能确认它由原请求启动";
inline constexpr std::string_view kKillContainerGone = "原容器已不存在，不能确认原终止结果；未重发";
inline constexpr std::string_view kKillGenerationSwitched = "原容器已换代，不能确认原终止结果；未重发";
inline constexpr std::string_view kStopGenerationEnded = "旧代次已结束或切换，不能确认由原请求停止";
inline constexpr std::string_view kStopUnconfirmedGone = "原容器已不存在，仍无法确认旧停止请求的结果";
inline constexpr std::string_view kCommandStopUnverified =
    "无法在原容器核实原运行代次退出；未重发停止命令，也未继续操作";
inline constexpr std::string_view kCommandStopTimeout =
    "等待原 Docker 运行代次退出超时；未重发停止命令或自动强停，请核对原任务及实例状态："
    "Worker 中断后只核对原代次，停止命令写入未确认";
// A start whose replacement of an outdated container was interrupted after
// the old container was removed and before anything was created.
inline constexpr std::string_view kReplacedStartNothingCreated =
    "已核实旧容器已删除，原启动任务未创建新容器；未重发";

// A pending operation that no observation settled within the settle
// interval: closed as outcome unknown, with nothing sent.
inline constexpr std::string_view kSettleIntervalPassed = "原操作在 60 秒内未能确认结果；未重发，按结果未知结案";

// The entry of an instance, or Missing kInstanceMissing.
ActionResult<const Entry*> find_instance(const Data& data, const core::Uuid& instance_id);
ActionResult<Entry*> find_instance(Data& data, const core::Uuid& instance_id);

// The task id of the instance's first operation (by task id) with a phase.
std::optional<std::string> find_unfinished_operation(const Data& data, const core::Uuid& instance_id);

// The instance record as an action result.
ActionResult<core::json::Value> instance_json_result(const Instance& instance);

// The instance's JSON object with "stopMode": "forced" or "exited".
ActionResult<core::json::Value> stop_result_with_mode(const Entry& entry, bool forced);

// A verdict: none, or the outcome to store.
using Verdict = std::optional<Outcome>;

// The verdict on a pending console stop (entry after derive_run_state).
ActionResult<Verdict> command_stop_verdict(const Entry& entry, const engine::InspectedContainer* container,
                                           std::string_view started_at, const CommandStop& command);

// The container of the instance's binding, found by its create label and
// proven by inspection and the ownership check; none without a binding or
// when no container exists for it. Never writes the binding.
boost::asio::awaitable<ActionResult<std::optional<engine::InspectedContainer>>> find_container_by_create_id(
    const DockerContext& context, const engine::EngineClient& client, const Data& data,
    const core::Uuid& instance_id);

// Refreshes the instance's run view and judges its pending operation; a
// phase that gets no verdict past the settle interval (the context's clock)
// is closed as outcome unknown, and a create that left no container releases
// the binding with it. Saves through `lock` only when something changed. Returns the container exactly
// as find_container_by_create_id found it.
boost::asio::awaitable<ActionResult<std::optional<engine::InspectedContainer>>> reconcile_pending_operation(
    const DockerContext& context, const engine::EngineClient& client, const OperationsLock& lock, Data& data,
    const core::Uuid& instance_id);

}  // namespace vantreel::reconcile
