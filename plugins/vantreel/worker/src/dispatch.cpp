/*
 * Takes a host call from the worker cell's context to the handler of its table row and back to the
 * host's outcome. run_action_task builds the environment and dispatch_action picks and runs the
 * row. Failures travel as an error kind with a message, and only at the end does error_code_for
 * turn the kind into the host's code.
 */
#include "vantreel/worker/dispatch.hpp"

#include <algorithm>

#include "ombrel/frames.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::worker {

// False for an unknown name as well.
bool is_host_task_action(std::string_view action, std::span<const ActionTableLine> table) {
  const ActionRow* row = find_action_row(table, action);
  return row != nullptr && row->mode == ActionMode::HostTask;
}

ombrel::Async<ActionResult<Value>> dispatch_action(ActionEnv env, std::string action, Value input,
                                                   std::span<const ActionTableLine> table) {
  const ActionRow* row = find_action_row(table, action);
  const bool host_task = row != nullptr && row->mode == ActionMode::HostTask;
  // Refuses a mismatch either way. An unknown name counts as a call, so with a task id it gets
  // this error and not the unknown-action one.
  if (host_task != env.task_id.has_value()) {
    co_return std::unexpected(ActionError::invalid(std::string(kHostTaskRule)));
  }
  if (row == nullptr) co_return std::unexpected(ActionError::missing(std::string(kUnknownAction)));
  // `env` lives in this coroutine's frame until the awaited handler ends.
  auto result = co_await row->run(env, std::move(input));
  if (!result) co_return result;
  if (!result->is_object()) co_return std::unexpected(ActionError::internal(std::string(kReceiptNotObject)));
  co_return result;
}

ombrel::ErrorCode error_code_for(ActionErrorKind kind) {
  // The kit's code of the same name as the kind's host code.
  const auto& names = core::json::UnitEnum<ombrel::ErrorCode>::names;
  const auto found = std::find(names.begin(), names.end(), error_code_of(kind));
  if (found == names.end()) return ombrel::ErrorCode::Internal;
  // The position in `names` is used as the enum's value, so both must keep the same order, counted
  // from zero.
  return static_cast<ombrel::ErrorCode>(found - names.begin());
}

ombrel::Async<ombrel::CallOutcome> run_action_task(std::shared_ptr<const WorkerCell> cell, ombrel::CallContext call) {
  auto context = cell->get();
  if (!context) {
    co_return std::unexpected(
        ombrel::CallFailure{ombrel::ErrorCode::Unavailable, std::string(kWorkerNotInitialised)});
  }
  ActionEnv env{std::move(context), call.request_id, std::move(call.task_id), std::move(call.tasks)};
  auto result = co_await dispatch_action(std::move(env), std::move(call.action), std::move(call.input));
  // Runs after success and failure alike, but not when the cell was empty.
  arm_ledger_trim();
  if (!result) co_return std::unexpected(ombrel::CallFailure{error_code_for(result.error().kind),
                                                             std::move(result.error().message)});
  co_return std::move(*result);
}

}  // namespace vantreel::worker
