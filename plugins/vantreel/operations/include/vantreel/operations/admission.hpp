// Admission of lifecycle tasks: the at-most-once rule on the side of the host
// task. Under the exclusive operations lock a task is refused, answered from
// the ledger (its task id known), or recorded before anything is sent to the
// Engine, handed to the lifecycle executor and its outcome stored under the
// task id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "ombrel/tasks.hpp"
#include "vantreel/operations/executor_door.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel/records/lifecycle_request.hpp"

namespace vantreel::operations {

inline constexpr std::string_view kRetiring = kRetiringRefusal;
inline constexpr std::string_view kTaskParametersChanged = "同一任务不能更换操作参数";
inline constexpr std::string_view kLedgerFull = "Docker 持久状态没有足够回执空间，未派发任务";
inline constexpr std::string_view kKeepDataWithBinding =
    "此实例已有容器或未决容器归属，无法保证保留可写层；未删除实例、容器或数据";
inline constexpr std::string_view kEarlierOperationOpen = "原操作尚未核实；请查询原任务，不要重新提交";
inline constexpr std::string_view kIntentNotSaved = "无法持久化生命周期意图：";
inline constexpr std::string_view kOutcomeNotSaved = "无法持久化原任务结果：";

// The SHA-256 (lowercase hex) of the compact ["Kind",{stop target}] text.
std::string operation_request_digest(OperationKind kind, const LifecycleRequest& request);

// The SHA-256 (lowercase hex) of the compact configuration text.
std::string config_digest(const Config& config);

// {"instanceId", "deleted": true}.
core::json::Value instance_deleted_result(const core::Uuid& instance_id);

// Drops a scheduled crash restart, clears the crash circuit for a start,
// notes the run a stop or restart is meant for, advances the schedule epoch
// and saves.
ActionResult<void> persist_lifecycle_intent(DockerContext& context, const OperationsLock& lock, Data& data,
                                            OperationKind kind, const LifecycleRequest& request);

// The journal directories of an instance whose runs have all ended; the
// number removed.
boost::asio::awaitable<ActionResult<std::uint64_t>> cleanup_terminal_directory(const core::Uuid& instance_id,
                                                                               const StatePaths& paths,
                                                                               const Data& data);

// The whole lifecycle task from the digest on, with `executor` doing the
// Engine work. The request's shape and its stop input have been checked by
// the caller (check_lifecycle_request).
boost::asio::awaitable<ActionResult<core::json::Value>> run_lifecycle_task(
    std::shared_ptr<DockerContext> context, std::string task_id, OperationKind kind, LifecycleRequest request,
    ombrel::TaskHandle tasks, LifecycleExecutor executor = executor_not_available);

}  // namespace vantreel::operations
