// The one door through which every host call reaches the worker: the call
// task (run_action_task) and the action dispatcher (dispatch_action).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ombrel/plugin.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/state/action_row.hpp"
#include "vantreel/worker/action_table.hpp"
#include "vantreel/worker/worker_cell.hpp"

namespace vantreel::worker {

inline constexpr std::string_view kHostTaskRule = "生命周期必须通过宿主持久任务执行";
inline constexpr std::string_view kUnknownAction = "Docker 动作不存在";
inline constexpr std::string_view kReceiptNotObject = "Docker 操作回执不是对象";

// Whether the action must arrive as a host persistent task.
bool is_host_task_action(std::string_view action, std::span<const ActionTableLine> table = action_table());

// The host-task rule, the row by exact name, the parameters, the handler,
// and a check that the receipt is a JSON object.
ombrel::Async<ActionResult<Value>> dispatch_action(ActionEnv env, std::string action, Value input,
                                                   std::span<const ActionTableLine> table = action_table());

// The kit's error code of a kind, by its host code (error_code_of).
ombrel::ErrorCode error_code_for(ActionErrorKind kind);

// The call handler: refuses while the cell is empty, otherwise dispatches and
// maps a failure's kind to the host's error code.
ombrel::Async<ombrel::CallOutcome> run_action_task(std::shared_ptr<const WorkerCell> cell, ombrel::CallContext call);

}  // namespace vantreel::worker
