#include "vantreel/operations/admission.hpp"

#include <exception>
#include <set>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "ombrel/async.hpp"
#include "vantreel/operations/executor_door.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/state/engine_binding.hpp"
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

bool is_delete(OperationKind kind) {
  return kind == OperationKind::Delete || kind == OperationKind::DeleteKeepData ||
         kind == OperationKind::DeleteOwned;
}

ActionError unknown_with(ActionError e) { return ActionError::unknown(std::move(e.message)); }

struct JournalOutcome {
  std::optional<JournalResult<std::uint64_t>> result;
  std::string failure;
};

}  // namespace

std::string operation_request_digest(OperationKind kind, const LifecycleRequest& request) {
  std::string text = "[\"";
  text += operation_kind_name(kind);
  text += "\",";
  write_stop_target_json(request, text);
  text += ']';
  return core::sha256_hex(text);
}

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

ActionResult<void> persist_lifecycle_intent(DockerContext& context, const OperationsLock& lock, Data& data,
                                            OperationKind kind, const LifecycleRequest& request) {
  auto entry = find_instance(data, request.instance_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  Entry& e = **entry;
  e.event_state.pending_restart_at_ms.reset();
  if (kind == OperationKind::Start) {
    e.event_state.crash_retries = 0;
    e.event_state.circuit_open = false;
    e.event_state.circuit_reason.reset();
    e.manual_stop_run_id.reset();
  } else if (request.run_id) {
    e.manual_stop_run_id = request.run_id;
  }
  next_schedule_epoch(context, request.instance_id);
  auto saved = save_state(lock, data);
  if (!saved) return std::unexpected(ActionError::unknown(std::string(kIntentNotSaved) + saved.error().message));
  return {};
}

asio::awaitable<ActionResult<std::uint64_t>> cleanup_terminal_directory(const core::Uuid& instance_id,
                                                                        const StatePaths& paths, const Data& data) {
  auto entry = find_instance(data, instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const auto& run = (*entry)->instance.run;
  if (run && run->state != InstanceState::Stopped && run->state != InstanceState::Exited) {
    co_return std::unexpected(ActionError::unavailable(std::string(kRunNotEnded)));
  }
  std::set<core::Uuid> runs;
  for (const auto& item : (*entry)->history) runs.insert(item.first);
  if (run) runs.insert(run->run_id);
  std::filesystem::path root = paths.terminal_dir;
  auto job = [root, instance_id, runs]() {
    JournalOutcome out;
    try {
      out.result = delete_journal_generation(root, instance_id, runs);
    } catch (const std::exception& e) {
      out.failure = e.what();
    }
    return out;
  };
  JournalOutcome done = co_await ombrel::run_blocking(std::move(job));
  if (!done.result) {
    co_return std::unexpected(ActionError::unknown(fmt::format(fmt::runtime(kCleanupUnclear), done.failure)));
  }
  if (!*done.result) co_return std::unexpected(ActionError::unknown(std::move(done.result->error().message)));
  co_return **done.result;
}

asio::awaitable<ActionResult<Value>> run_lifecycle_task(std::shared_ptr<DockerContext> context, std::string task_id,
                                                        OperationKind kind, LifecycleRequest request,
                                                        ombrel::TaskHandle tasks, LifecycleExecutor executor) {
  const std::string digest = operation_request_digest(kind, request);
  auto locked = acquire_operations_lock(context->paths);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const OperationsLock lock = std::move(*locked);
  auto loaded = load_state(context->paths.data_dir);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  Data data = std::move(*loaded);
  if (data.retiring) co_return std::unexpected(ActionError::unavailable(std::string(kRetiring)));

  // A known task id is answered from the ledger, never sent again.
  if (auto known = data.operations.find(task_id); known != data.operations.end()) {
    if (known->second.digest != digest) {
      co_return std::unexpected(ActionError::invalid(std::string(kTaskParametersChanged)));
    }
    if (!known->second.phase) co_return recorded_operation_outcome(known->second);
    const core::Uuid owner = known->second.instance_id;
    auto checked = co_await check_owner_socket_binding(*context, data.engine);
    if (!checked) co_return std::unexpected(unknown_with(std::move(checked.error())));
    auto reconciled = co_await reconcile_pending_operation(*context, checked->client, lock, data, owner);
    if (!reconciled) co_return std::unexpected(unknown_with(std::move(reconciled.error())));
    auto again = data.operations.find(task_id);
    if (again == data.operations.end() || again->second.phase) {
      co_return std::unexpected(ActionError::unknown(std::string(kOutcomeUnconfirmed)));
    }
    co_return recorded_operation_outcome(again->second);
  }

  {
    auto entry = find_instance(data, request.instance_id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // The lease set is released again at once.
    auto leased = lease_check::check_instance_maintenance_lease(context->paths.state_dir, request.instance_id,
                                                                 (*entry)->instance.config);
    if (!leased) co_return std::unexpected(std::move(leased.error()));
  }

  auto fits = state_fits_admission_limit(data);
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  if (!*fits) {
    auto pruned = co_await prune_settled_receipts(tasks, data);
    if (!pruned) co_return std::unexpected(std::move(pruned.error()));
    auto fits_now = state_fits_admission_limit(data);
    if (!fits_now) co_return std::unexpected(std::move(fits_now.error()));
    if (!*fits_now) co_return std::unexpected(ActionError::unavailable(std::string(kLedgerFull)));
    auto saved = save_state(lock, data);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }

  const bool has_binding = data.instances.at(request.instance_id).binding.has_value();
  if (kind == OperationKind::DeleteKeepData && has_binding) {
    co_return std::unexpected(ActionError::unavailable(std::string(kKeepDataWithBinding)));
  }

  // A delete of an instance that has no container: settled at once, without the Engine.
  if (is_delete(kind) && !has_binding && !find_unfinished_operation(data, request.instance_id)) {
    Value receipt;
    if (kind == OperationKind::DeleteOwned) {
      auto removed = co_await cleanup_terminal_directory(request.instance_id, context->paths, data);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      receipt = delete_result(request.instance_id, false, *removed);
    } else {
      receipt = instance_deleted_result(request.instance_id);
    }
    data.instances.erase(request.instance_id);
    data.operations.insert_or_assign(task_id, Operation{request.instance_id, digest, std::nullopt, Outcome(receipt)});
    auto saved = save_state(lock, data);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return receipt;
  }

  auto checked = co_await check_owner_socket_binding(*context, data.engine);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const OwnerSocketCheck check = std::move(*checked);
  auto reconciled = co_await reconcile_pending_operation(*context, check.client, lock, data, request.instance_id);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  const std::optional<engine::InspectedContainer> container = std::move(*reconciled);
  if (find_unfinished_operation(data, request.instance_id)) {
    co_return std::unexpected(ActionError::unknown(std::string(kEarlierOperationOpen)));
  }
  {
    auto entry = find_instance(data, request.instance_id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
  }
  if (auto marker = ensure_owner_marker(context->paths); !marker) {
    co_return std::unexpected(ActionError::internal(std::move(marker.error().message)));
  }
  if (!data.engine) data.engine = EngineBinding{context->engine_socket, check.engine_id};
  data.operations.insert_or_assign(task_id, Operation{request.instance_id, digest, std::nullopt, std::nullopt});
  if (auto saved = save_state(lock, data); !saved) co_return std::unexpected(std::move(saved.error()));

  if (kind != OperationKind::Kill) {
    auto intent = persist_lifecycle_intent(*context, lock, data, kind, request);
    if (!intent) co_return std::unexpected(std::move(intent.error()));
  }

  ExecutorCall call{*context, lock, data, check.client, check.engine_id, task_id, request, kind, container};
  ActionResult<Value> outcome = co_await executor(call);

  auto op = data.operations.find(task_id);
  if (op == data.operations.end()) co_return std::unexpected(ActionError::internal("task exists"));
  if (!op->second.phase && !op->second.result) {
    if (outcome) {
      op->second.result = Outcome(*outcome);
    } else {
      op->second.result = Outcome(outcome.error());
    }
    auto saved = save_state(lock, data);
    if (!saved) co_return std::unexpected(ActionError::unknown(std::string(kOutcomeNotSaved) + saved.error().message));
  }
  co_return outcome;
}

}  // namespace vantreel::operations
