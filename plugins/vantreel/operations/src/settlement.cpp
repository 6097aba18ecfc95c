/*
 * Decides what the outcome of an operation is, and when its receipt may leave the ledger. An
 * operation with a phase is open; one without a phase is answered from its result, or as
 * unconfirmed if it has none. Phases and definite failures are written under the operations lock,
 * and the readers let reconciling close an open phase before they answer. The host's own record of
 * a task serves twice: it answers for ids the ledger does not hold, and it is the proof needed
 * before a receipt is pruned.
 */
#include "vantreel/operations/settlement.hpp"

#include <vector>


#include "core/time.hpp"
#include "ombrel/async.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/owner_marker.hpp"

namespace vantreel::operations {

using reconcile::reconcile_pending_operation;

namespace {

namespace asio = boost::asio;
using core::json::Value;

// Keeps the text and drops the kind: an error met while checking on an operation says nothing
// about whether that operation took effect.
ActionError as_unknown(ActionError e) { return ActionError::unknown(std::move(e.message)); }

// The host's answer to a get, or none when the deadline passed first.
asio::awaitable<std::optional<ombrel::TaskResult>> host_task_within(const ombrel::TaskHandle& tasks,
                                                                    std::string task_id,
                                                                    std::chrono::milliseconds deadline) {
  auto request = ombrel::request_host_task(tasks, std::move(task_id));
  const std::chrono::steady_clock::duration limit = deadline;
  auto answer = co_await ombrel::with_deadline(std::move(request), limit, ombrel::join_on_timeout);
  co_return answer;
}

}  // namespace

// Callers look at the phase first. Without a result the answer is Unknown, which is not a failure:
// the operation may have been carried out.
ActionResult<Value> recorded_operation_outcome(const Operation& operation) {
  if (!operation.result) return std::unexpected(ActionError::unknown(std::string(kOutcomeUnconfirmed)));
  if (const auto* fault = std::get_if<ActionError>(&*operation.result)) return std::unexpected(*fault);
  return std::get<Value>(*operation.result);
}

// Gives nullopt whenever the snapshot proves nothing: another plugin's task, a state other than
// Succeeded or Failed, a success without an object as output, or a failure without text. The
// snapshot carries only the text of a failure, so a failure comes back as Unavailable.
std::optional<ActionResult<Value>> host_task_outcome(const ombrel::TaskSnapshot& snapshot) {
  if (snapshot.plugin_id != kProviderId) return std::nullopt;
  if (snapshot.state == ombrel::TaskState::Succeeded && snapshot.output && snapshot.output->is_object()) {
    return ActionResult<Value>(*snapshot.output);
  }
  if (snapshot.state == ombrel::TaskState::Failed && snapshot.error) {
    return ActionResult<Value>(std::unexpected(ActionError::unavailable(*snapshot.error)));
  }
  return std::nullopt;
}

// True only when the host could give the same answer in the ledger's place. A recorded Unavailable
// "m" matches a failed task with the text "m", but not one with "m ". A recorded Invalid or
// Unknown fault matches nothing, since its kind would be lost.
bool host_receipt_matches(const Operation& operation, const ombrel::TaskSnapshot& snapshot) {
  if (operation.phase || !operation.result) return false;
  auto host = host_task_outcome(snapshot);
  if (!host) return false;
  if (const auto* fault = std::get_if<ActionError>(&*operation.result)) {
    return !*host && fault->kind == ActionErrorKind::Unavailable && fault->message == host->error().message;
  }
  return *host && std::get<Value>(*operation.result) == **host;
}

namespace {

// Wraps an error as an awaitable, so that a plain function can return it where it would otherwise
// return a save.
asio::awaitable<ActionResult<void>> refused(ActionError error) { co_return std::unexpected(std::move(error)); }

// The save of a phase change; a failed save is Unknown with its text.
asio::awaitable<ActionResult<void>> save_phase(const OperationsLock& lock, const Data& data) {
  // The lock and the ledger are held by reference across this await, so both must outlive the
  // awaitable that the caller was given.
  auto saved = co_await save_under_lock(lock, data);
  if (!saved) co_return std::unexpected(as_unknown(std::move(saved.error())));
  co_return ActionResult<void>{};
}

asio::awaitable<ActionError> answered(ActionError error) { co_return error; }

// The save of a settled fault: the fault, or the failed save as Unknown.
asio::awaitable<ActionError> save_fault(const OperationsLock& lock, const Data& data, ActionError failure) {
  auto saved = co_await save_under_lock(lock, data);
  if (!saved) co_return as_unknown(std::move(saved.error()));
  co_return failure;
}

}  // namespace

// These two change the ledger at once and hand back only the save to be
// awaited.
asio::awaitable<ActionResult<void>> record_operation_phase(const OperationsLock& lock, Data& data,
                                                           const std::string& task_id,
                                                           const std::optional<Phase>& phase) {
  auto it = data.operations.find(task_id);
  if (it == data.operations.end()) {
    ActionError missing = ActionError::internal("operation exists");
    return refused(std::move(missing));
  }
  // A phase of nullopt closes the phase, and the time of entry goes with it.
  set_operation_phase(it->second, phase, core::now_millis());
  return save_phase(lock, data);
}

asio::awaitable<ActionError> settle_failed_operation(const OperationsLock& lock, Data& data,
                                                     const std::string& task_id, const engine::DockerError& error) {
  // An error that is not definite leaves phase and result untouched and saves nothing. The
  // operation stays open, so that reconciling can still find out what the Engine did.
  if (!error.is_definite()) {
    ActionError open = ActionError::unknown(std::string(kEngineOutcomeOpen) + engine::to_string(error));
    return answered(std::move(open));
  }
  ActionError failure = engine::wrap_engine_error(error);
  auto it = data.operations.find(task_id);
  if (it == data.operations.end()) {
    ActionError missing = ActionError::internal("operation exists");
    return answered(std::move(missing));
  }
  set_operation_phase(it->second, std::nullopt, 0);
  // The recorded fault and the returned one are the same, so a later query repeats what the first
  // caller was told.
  it->second.result = Outcome(failure);
  return save_fault(lock, data, std::move(failure));
}

asio::awaitable<ActionResult<Value>> await_original_operation(const DockerContext& context,
                                                              const engine::EngineClient& client,
                                                              const OperationsLock& lock, Data& data,
                                                              core::Uuid instance_id, std::string task_id) {
  // There is no limit on the number of rounds: the loop ends when the phase is closed or a step
  // fails. The caller's lock is held all the while.
  for (;;) {
    auto identity = co_await engine::check_engine_identity(client);
    if (!identity) co_return std::unexpected(as_unknown(engine::wrap_engine_error(std::move(identity.error()))));
    auto reconciled = co_await reconcile_pending_operation(context, client, lock, data, instance_id);
    if (!reconciled) co_return std::unexpected(as_unknown(std::move(reconciled.error())));
    // Reconciling may change the map, so the operation is found anew in each round.
    auto it = data.operations.find(task_id);
    if (it == data.operations.end()) co_return std::unexpected(ActionError::internal("operation exists"));
    if (!it->second.phase) co_return recorded_operation_outcome(it->second);
    // The pause keeps the loop to about 13 rounds a second at most.
    co_await ombrel::sleep_for(std::chrono::milliseconds(75));
  }
}

// Removes receipts only from the ledger in memory; saving is left to the caller, who can still
// drop the changes. Receipts that cannot be proved redundant stay, so the result may still be over
// the limit.
asio::awaitable<ActionResult<void>> prune_settled_receipts(const ombrel::TaskHandle& tasks, Data& data,
                                                           std::size_t& text_size) {
  std::vector<std::string> candidates;
  // The ids are copied out first, because entries are erased while the candidates are worked
  // through. The cap bounds the wait: candidates are asked about one after another, each with its
  // own deadline.
  for (const auto& item : data.operations) {
    if (candidates.size() == kPruneCandidates) break;
    if (!item.second.phase && item.second.result) candidates.push_back(item.first);
  }
  for (const auto& task_id : candidates) {
    auto answer = co_await host_task_within(tasks, task_id, kReceiptQueryDeadline);
    // A late answer or an error from the host is no proof, so the receipt stays and the next one
    // is tried.
    if (!answer) continue;
    const auto* snapshot = std::get_if<ombrel::TaskSnapshot>(&*answer);
    if (snapshot == nullptr) continue;
    auto it = data.operations.find(task_id);
    if (it == data.operations.end() || !host_receipt_matches(it->second, *snapshot)) continue;
    // The size is taken before the erase, as it is worked out from the entry in the ledger.
    text_size -= operation_text_size(data, task_id);
    data.operations.erase(it);
    if (fits_admission_limit(text_size)) break;
  }
  co_return ActionResult<void>{};
}

asio::awaitable<ActionResult<Value>> answer_task_query(const DockerContext& context, std::string task_id,
                                                       ombrel::TaskHandle tasks) {
  {
    auto ledger = co_await LedgerTransaction::open(context.paths);
    if (!ledger) co_return std::unexpected(std::move(ledger.error()));
    const Data& seen = ledger->data();
    auto it = seen.operations.find(task_id);
    if (it != seen.operations.end()) {
      // A settled operation is answered without the Engine, so this works while the Engine is
      // down.
      if (!it->second.phase) co_return recorded_operation_outcome(it->second);
      const core::Uuid instance_id = it->second.instance_id;
      // Reconciling may change the ledger.
      Data& data = ledger->edit();
      auto checked = co_await check_owner_socket_binding(context, data.engine);
      if (!checked) co_return std::unexpected(as_unknown(std::move(checked.error())));
      auto reconciled = co_await reconcile_pending_operation(context, checked->client, ledger->lock(), data, instance_id);
      if (!reconciled) co_return std::unexpected(as_unknown(std::move(reconciled.error())));
      auto again = data.operations.find(task_id);
      // If the phase is still open, or the record is gone, nothing certain can be said; the task
      // is not sent again.
      if (again == data.operations.end() || again->second.phase) {
        co_return std::unexpected(ActionError::unknown(std::string(kOutcomeUnconfirmed)));
      }
      co_return recorded_operation_outcome(again->second);
    }
  }
  // Not in the ledger: the lock is given up before the host is asked.
  ombrel::TaskResult answer = co_await ombrel::request_host_task(tasks, std::move(task_id));
  if (const auto* error = std::get_if<ombrel::TaskError>(&answer)) {
    // Only NotFound means that nobody knows the task. Other host errors stay Unavailable, so they
    // are not mistaken for a task that never was.
    if (error->code == ombrel::TaskErrorCode::NotFound) {
      co_return std::unexpected(ActionError::missing(std::string(kNoOperationRecord)));
    }
    co_return std::unexpected(ActionError::unavailable(error->message));
  }
  auto outcome = host_task_outcome(std::get<ombrel::TaskSnapshot>(answer));
  if (!outcome) co_return std::unexpected(ActionError::unknown(std::string(kNoHostReceipt)));
  co_return std::move(*outcome);
}

}  // namespace vantreel::operations
