// Starts the supervisor makes on its own (after an agent boot, after a
// crash). They have no host task, so each is recorded under a temporary
// operation key "events-start-{uuid}" with the same at-most-once rules as a
// lifecycle task: recorded before anything is sent, removed once its outcome
// is known, kept pending while it is not.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "core/uuid.hpp"
#include "vantreel/operations/executor_door.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::supervisor {

inline constexpr std::string_view kEventStartPrefix = "events-start-";
inline constexpr std::string_view kEventStartEarlierOpen = "原操作尚未核实；未启动新容器";
inline constexpr std::string_view kEventStartCleanupFailed = "无法清理临时操作记录：";

// The admission of a lifecycle task (run_admission) without its host-task
// steps: checks and reconciles the instance under the operations lock (taken
// and released there; busy is Unavailable kLockBusy with nothing done), records
// the temporary start operation, with `record_intent` also the lifecycle
// intent of a start (the crash counters and circuit reset, the schedule
// epoch advanced), runs `executor` for a start and removes the operation
// again when it has no phase left. The executor's outcome.
boost::asio::awaitable<ActionResult<core::json::Value>> run_start_operation(std::shared_ptr<DockerContext> context,
                                                                            core::Uuid instance_id,
                                                                            bool record_intent,
                                                                            operations::LifecycleExecutor executor);
// The same with the lifecycle executor.
boost::asio::awaitable<ActionResult<core::json::Value>> run_start_operation(std::shared_ptr<DockerContext> context,
                                                                            core::Uuid instance_id,
                                                                            bool record_intent);

// Whether the error is the busy operations lock (nothing was done).
bool is_lock_busy(const ActionError& error);

}  // namespace vantreel::supervisor
