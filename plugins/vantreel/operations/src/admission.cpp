/*
 * Takes one lifecycle request on an instance from arrival to a recorded outcome. run_admission is
 * the common road: it opens the ledger transaction, refuses what it can before asking the Engine,
 * reconciles earlier work, saves the new operation, and only then calls the executor and settles
 * the record. AdmissionSteps hooks into that road at two points, where an answer ends the
 * admission and nullopt lets it go on. HostTaskSteps uses them to answer repeated task ids, make
 * room in the ledger and settle deletes without a container. The ledger's lock is held from the
 * opening to the return, so no step sees a ledger changed by another holder.
 */
#include "vantreel/operations/admission.hpp"

#include <set>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "ombrel/async.hpp"
#include "vantreel/operations/executor_door.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/operations/unbound_delete.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/owner_marker.hpp"
#include "vantreel/lease_check/lease_check.hpp"
#include "vantreel/terminal/journal_delete.hpp"

namespace vantreel::operations {

using reconcile::find_instance;
using reconcile::find_unfinished_operation;
using reconcile::reconcile_pending_operation;

using terminal::JournalResult;
using terminal::delete_journal_generation;

namespace {

namespace asio = boost::asio;
using core::json::Value;

constexpr std::string_view kRunNotEnded = "实际运行尚未确认结束，不清理其终端目录";
constexpr std::string_view kCleanupUnclear = "终端目录清理结果不明：{}";

// A delete kind missing from this list skips the settlement without the executor in before_engine
// and needs a working Engine.
bool is_delete(OperationKind kind) {
  return kind == OperationKind::Delete || kind == OperationKind::DeleteKeepData ||
         kind == OperationKind::DeleteOwned;
}


}  // namespace

// The digest covers the kind and the target, so a reused task id with other parameters can be told
// from a true repeat. A Start without a run hashes the text
// ["Start",{"instanceId":"...","runId":null}]. Digests are stored in the ledger and compared
// later, so a change to this text would turn repeats of recorded tasks into refusals.
std::string operation_request_digest(OperationKind kind, const LifecycleRequest& request) {
  std::string text = "[\"";
  text += operation_kind_name(kind);
  text += "\",";
  write_stop_target_json(request, text);
  text += ']';
  return core::sha256_hex(text);
}

// The hash is taken over the written JSON, so a change in how write_config_json writes a config
// changes the digest of an unchanged config.
std::string config_digest(const Config& config) {
  std::string text;
  write_config_json(config, text);
  return core::sha256_hex(text);
}

Value instance_deleted_result(const core::Uuid& instance_id) {
  Value out = Value::object();
  out["deleted"] = true;
  out["instanceId"] = instance_id.str();
  return out;
}

asio::awaitable<ActionResult<void>> persist_lifecycle_intent(DockerContext& context, const OperationsLock& lock,
                                                             Data& data, OperationKind kind,
                                                             const LifecycleRequest& request) {
  auto entry = find_instance(data, request.instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  Entry& e = **entry;
  // Any recorded intent, whatever its kind, replaces a restart that was still waiting.
  e.event_state.pending_restart_at_ms.reset();
  // A Start wipes the crash count, the open circuit and the manual stop mark, so the instance
  // begins afresh. Other kinds mark the run they name as stopped by hand; without a run id the
  // earlier mark stays as it was.
  if (kind == OperationKind::Start) {
    e.event_state.crash_retries = 0;
    e.event_state.circuit_open = false;
    e.event_state.circuit_reason.reset();
    e.manual_stop_run_id.reset();
  } else if (request.run_id) {
    e.manual_stop_run_id = request.run_id;
  }
  next_schedule_epoch(context, request.instance_id);
  auto saved = co_await save_under_lock(lock, data);
  if (!saved) co_return std::unexpected(ActionError::unknown(std::string(kIntentNotSaved) + saved.error().message));
  co_return ActionResult<void>{};
}

// Collects the run ids the ledger knows for the instance and deletes their journal directories on
// a blocking worker. The entry must still be in the ledger, because the run ids are read from it.
// The result is the number the deletion reports.
asio::awaitable<ActionResult<std::uint64_t>> cleanup_terminal_directory(const core::Uuid& instance_id,
                                                                        const StatePaths& paths, const Data& data) {
  auto entry = find_instance(data, instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const auto& run = (*entry)->instance.run;
  // An instance that has no current run passes; one whose run is in any state but Stopped or
  // Exited is refused before anything is removed.
  if (run && run->state != InstanceState::Stopped && run->state != InstanceState::Exited) {
    co_return std::unexpected(ActionError::unavailable(std::string(kRunNotEnded)));
  }
  std::set<core::Uuid> runs;
  for (const auto& item : (*entry)->history) runs.insert(item.first);
  // The current run may not be in the history yet; the set keeps it from being listed twice if it
  // is.
  if (run) runs.insert(run->run_id);
  std::filesystem::path root = paths.terminal_dir;
  // The job captures copies, so the worker does not read the ledger while this coroutine is
  // suspended.
  auto job = [root, instance_id, runs]() { return delete_journal_generation(root, instance_id, runs); };
  auto done = co_await ombrel::run_blocking_described(std::move(job));
  // There are two layers of failure: the outer one is the job itself failing, the inner one is an
  // error the deletion returned. Both become Unknown, as some directories may already be gone.
  if (!done) co_return std::unexpected(ActionError::unknown(fmt::format(fmt::runtime(kCleanupUnclear), done.error())));
  if (!*done) co_return std::unexpected(ActionError::unknown(std::move(done->error().message)));
  co_return **done;
}

asio::awaitable<AdmissionSteps::Answer> AdmissionSteps::before_instance(DockerContext&, LedgerTransaction&) const {
  co_return std::nullopt;
}

asio::awaitable<AdmissionSteps::Answer> AdmissionSteps::before_engine(DockerContext&, LedgerTransaction&) const {
  co_return std::nullopt;
}

// The order is the contract here: refusals come before the operation is saved, and the save comes
// before the executor. A refusal up to that save therefore leaves no new operation in the ledger,
// while a stop after it leaves one that a repeat of the task can find.
asio::awaitable<ActionResult<Value>> run_admission(std::shared_ptr<DockerContext> context, AdmissionTerms terms,
                                                   LifecycleExecutor executor, const AdmissionSteps& steps) {
  const core::Uuid instance_id = terms.request.instance_id;
  auto opened = co_await LedgerTransaction::open(context->paths);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  LedgerTransaction ledger = std::move(*opened);
  if (auto open = ledger.refuse_while_retiring(); !open) co_return std::unexpected(std::move(open.error()));
  const OperationsLock& lock = ledger.lock();

  // This runs before the instance is looked up, so a task whose own delete removed the instance
  // can still be answered from its receipt.
  if (auto answer = co_await steps.before_instance(*context, ledger)) co_return std::move(*answer);
  {
    auto entry = find_instance(ledger.data(), instance_id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // The lease set is released again at once.
    auto leased = co_await lease_check::check_instance_maintenance_lease(context->paths.state_dir, instance_id,
                                                                          (*entry)->instance.config);
    if (!leased) co_return std::unexpected(std::move(leased.error()));
  }
  if (auto answer = co_await steps.before_engine(*context, ledger)) co_return std::move(*answer);
  Data& data = ledger.edit();

  // From here on the Engine has to answer, and it has to agree with the binding in the ledger if
  // there is one.
  auto checked = co_await check_owner_socket_binding(*context, data.engine);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const OwnerSocketCheck check = std::move(*checked);
  // An earlier operation of this instance may be settled here by what the Engine shows. The
  // container found on the way is handed to the executor below.
  auto reconciled = co_await reconcile_pending_operation(*context, check.client, lock, data, instance_id);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  const std::optional<engine::InspectedContainer> container = std::move(*reconciled);
  // What reconciling could not close has an unknown outcome, so no second operation is started on
  // top of it.
  if (find_unfinished_operation(data, instance_id)) {
    co_return std::unexpected(ActionError::unknown(std::string(terms.unfinished_refusal)));
  }
  {
    // Reconciling can change the ledger, so the look-up made before the lease check no longer
    // proves that the instance exists.
    auto entry = find_instance(data, instance_id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
  }
  if (auto marker = ensure_owner_marker(context->paths); !marker) {
    co_return std::unexpected(ActionError::internal(std::move(marker.error().message)));
  }
  // The binding is set once and then kept. It reaches the file with the same save as the first
  // operation.
  if (!data.engine) data.engine = EngineBinding{context->engine_socket, check.engine_id};
  // The operation is saved with neither phase nor result before the executor runs. If the process
  // dies in between, a repeat of the task finds this record and is told that the outcome is
  // unconfirmed, instead of being sent a second time.
  data.operations.insert_or_assign(terms.key, Operation{instance_id, terms.digest, std::nullopt, std::nullopt});
  auto recorded = co_await ledger.save();
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  if (terms.record_intent) {
    auto intent = co_await persist_lifecycle_intent(*context, lock, data, terms.kind, terms.request);
    if (!intent) co_return std::unexpected(std::move(intent.error()));
  }

  ExecutorCall call{*context, lock, data, check.client, check.engine_id, terms.key, terms.request, terms.kind,
                    container};
  ActionResult<Value> outcome = co_await executor(call);

  // The executor works on the same ledger, so the operation is looked up only after it has
  // returned.
  auto op = data.operations.find(terms.key);
  bool changed = false;
  switch (terms.once_settled) {
    case SettledRecord::KeepOutcome:
      if (op == data.operations.end()) co_return std::unexpected(ActionError::internal("task exists"));
      // A phase means the operation is still open, and a result means it was settled during the
      // call. The executor's answer is written only when neither is there, so it overwrites no
      // finer record.
      if (!op->second.phase && !op->second.result) {
        op->second.result = outcome ? Outcome(*outcome) : Outcome(outcome.error());
        changed = true;
      }
      break;
    case SettledRecord::Remove:
      // With a phase still set the record stays, because a later reconcile needs it to find out
      // what happened.
      if (op != data.operations.end() && !op->second.phase) {
        data.operations.erase(op);
        changed = true;
      }
      break;
  }
  if (changed) {
    auto saved = co_await ledger.save();
    if (!saved) {
      // The executor has already run, so a failed save cannot be reported as a refusal: the work
      // may have taken effect.
      co_return std::unexpected(ActionError::unknown(std::string(terms.settle_not_saved) + saved.error().message));
    }
  }
  co_return outcome;
}

namespace {

// A host task's own steps: the answer for a task id the ledger already
// holds, the room for one more receipt, and the deletes that need no Engine.
class HostTaskSteps final : public AdmissionSteps {
 public:
  HostTaskSteps(const std::string& task_id, const std::string& digest, OperationKind kind,
                const LifecycleRequest& request, const ombrel::TaskHandle& tasks)
      : task_id_(task_id), digest_(digest), kind_(kind), request_(request), tasks_(tasks) {}

  // A known task id is answered from the ledger, never sent again.
  asio::awaitable<Answer> before_instance(DockerContext& context, LedgerTransaction& ledger) const override {
    const Data& seen = ledger.data();
    auto known = seen.operations.find(task_id_);
    if (known == seen.operations.end()) co_return std::nullopt;
    // The digest is compared before the answer is given. A task recorded as Start and sent again
    // as Stop gets an Invalid error, not the result of the Start.
    if (known->second.digest != digest_) {
      co_return Answer(std::unexpected(ActionError::invalid(std::string(kTaskParametersChanged))));
    }
    co_return co_await answer_known_task(context, ledger, task_id_);
  }

  asio::awaitable<Answer> before_engine(DockerContext& context, LedgerTransaction& ledger) const override {
    Data& data = ledger.edit();
    auto size = state_text_size(data);
    if (!size) co_return Answer(std::unexpected(std::move(size.error())));
    // prune_settled_receipts lowers this total as it removes receipts, so the ledger is not
    // measured again from the start.
    std::size_t text_size = *size;
    if (!fits_admission_limit(text_size)) {
      auto pruned = co_await prune_settled_receipts(tasks_, data, text_size);
      if (!pruned) co_return Answer(std::unexpected(std::move(pruned.error())));
      // A refusal here leaves the file alone: the receipts pruned so far are gone only from the
      // copy in memory, which has not been saved.
      if (!fits_admission_limit(text_size)) {
        co_return Answer(std::unexpected(ActionError::unavailable(std::string(kLedgerFull))));
      }
      auto saved = co_await ledger.save();
      if (!saved) co_return Answer(std::unexpected(std::move(saved.error())));
    }

    const core::Uuid& instance_id = request_.instance_id;
    // at() relies on run_admission having found the instance just before this hook; for a missing
    // id it would throw.
    const bool has_binding = data.instances.at(instance_id).binding.has_value();
    if (kind_ == OperationKind::DeleteKeepData && has_binding) {
      co_return Answer(std::unexpected(ActionError::unavailable(std::string(kKeepDataWithBinding))));
    }

    // A delete of an instance that has no container: settled at once, unless
    // the Engine shows a container of the instance that the ledger does not record.
    if (is_delete(kind_) && !has_binding && !find_unfinished_operation(data, instance_id)) {
      // An instance with an unfinished operation does not get here, as it must be reconciled
      // first. When the answer is true, nullopt sends the delete down the common road to the
      // executor.
      auto unrecorded = co_await unbound_delete_needs_executor(context, data, kind_, instance_id);
      if (!unrecorded) co_return Answer(std::unexpected(std::move(unrecorded.error())));
      if (*unrecorded) co_return std::nullopt;
      Value receipt;
      if (kind_ == OperationKind::DeleteOwned) {
        // The directories go before the entry is erased, since their run ids come from it. If the
        // cleanup fails, the instance stays in the ledger and the delete can be asked for again.
        auto removed = co_await cleanup_terminal_directory(instance_id, context.paths, data);
        if (!removed) co_return Answer(std::unexpected(std::move(removed.error())));
        receipt = delete_result(instance_id, false, *removed);
      } else {
        receipt = instance_deleted_result(instance_id);
      }
      // The instance goes and its receipt comes in one save, so the file does not show a vanished
      // instance without the task that removed it.
      data.instances.erase(instance_id);
      data.operations.insert_or_assign(task_id_, Operation{instance_id, digest_, std::nullopt, Outcome(receipt)});
      auto saved = co_await ledger.save();
      if (!saved) co_return Answer(std::unexpected(std::move(saved.error())));
      co_return Answer(std::move(receipt));
    }
    co_return std::nullopt;
  }

 private:
  // These are references to locals and parameters of run_lifecycle_task, so the object must not
  // outlive that coroutine.
  const std::string& task_id_;
  const std::string& digest_;
  OperationKind kind_;
  const LifecycleRequest& request_;
  const ombrel::TaskHandle& tasks_;
};

}  // namespace

asio::awaitable<ActionResult<Value>> run_lifecycle_task(std::shared_ptr<DockerContext> context, std::string task_id,
                                                        OperationKind kind, LifecycleRequest request,
                                                        ombrel::TaskHandle tasks, LifecycleExecutor executor) {
  const std::string digest = operation_request_digest(kind, request);
  const HostTaskSteps steps(task_id, digest, kind, request, tasks);
  // The terms are filled from task_id, digest and request without moving them, because steps still
  // refers to the same objects.
  AdmissionTerms terms{.key = task_id,
                       .digest = digest,
                       .kind = kind,
                       .request = request,
                       // A kill records its intent in the executor itself.
                       .record_intent = kind != OperationKind::Kill,
                       .unfinished_refusal = kEarlierOperationOpen,
                       .once_settled = SettledRecord::KeepOutcome,
                       .settle_not_saved = kOutcomeNotSaved};
  co_return co_await run_admission(std::move(context), std::move(terms), executor, steps);
}

}  // namespace vantreel::operations
