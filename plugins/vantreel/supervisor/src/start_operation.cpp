#include "vantreel/supervisor/start_operation.hpp"

#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/owner_marker.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/lease_check/lease_check.hpp"

namespace vantreel::supervisor {

using reconcile::find_instance;
using reconcile::find_unfinished_operation;
using reconcile::reconcile_pending_operation;

using operations::ExecutorCall;
using operations::LifecycleExecutor;
using operations::kRetiring;
using operations::persist_lifecycle_intent;

using lifecycle::execute_lifecycle_operation;

namespace asio = boost::asio;
using core::json::Value;

bool is_lock_busy(const ActionError& error) {
  return error.kind == ActionErrorKind::Unavailable && error.message == kLockBusy;
}

asio::awaitable<ActionResult<Value>> run_start_operation(std::shared_ptr<DockerContext> context,
                                                         core::Uuid instance_id, bool record_intent,
                                                         LifecycleExecutor executor) {
  auto locked = acquire_operations_lock(context->paths);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const OperationsLock lock = std::move(*locked);
  auto loaded = load_state(context->paths.data_dir);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  Data data = std::move(*loaded);
  if (data.retiring) co_return std::unexpected(ActionError::unavailable(std::string(kRetiring)));
  {
    auto entry = find_instance(data, instance_id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // Under the operations lock; the lease set is released again at once.
    auto leased = lease_check::check_instance_maintenance_lease(context->paths.state_dir, instance_id,
                                                                 (*entry)->instance.config);
    if (!leased) co_return std::unexpected(std::move(leased.error()));
  }

  auto checked = co_await check_owner_socket_binding(*context, data.engine);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const OwnerSocketCheck check = std::move(*checked);
  auto reconciled = co_await reconcile_pending_operation(*context, check.client, lock, data, instance_id);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  const std::optional<engine::InspectedContainer> container = std::move(*reconciled);
  if (find_unfinished_operation(data, instance_id)) {
    co_return std::unexpected(ActionError::unknown(std::string(kEventStartEarlierOpen)));
  }
  {
    auto entry = find_instance(data, instance_id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
  }
  if (auto marker = ensure_owner_marker(context->paths); !marker) {
    co_return std::unexpected(ActionError::internal(std::move(marker.error().message)));
  }
  if (!data.engine) data.engine = EngineBinding{context->engine_socket, check.engine_id};

  const std::string key = std::string(kEventStartPrefix) + core::Uuid::v4().str();
  data.operations.insert_or_assign(key, Operation{instance_id, key, std::nullopt, std::nullopt});
  if (auto saved = save_state(lock, data); !saved) co_return std::unexpected(std::move(saved.error()));

  const LifecycleRequest request{instance_id, std::nullopt, std::string()};
  if (record_intent) {
    auto intent = persist_lifecycle_intent(*context, lock, data, OperationKind::Start, request);
    if (!intent) co_return std::unexpected(std::move(intent.error()));
  }

  ExecutorCall call{*context, lock, data, check.client, check.engine_id, key, request, OperationKind::Start,
                    container};
  ActionResult<Value> outcome = co_await executor(call);

  auto op = data.operations.find(key);
  if (op != data.operations.end() && !op->second.phase) {
    data.operations.erase(op);
    auto saved = save_state(lock, data);
    if (!saved) {
      co_return std::unexpected(
          ActionError::unknown(std::string(kEventStartCleanupFailed) + saved.error().message));
    }
  }
  co_return outcome;
}

asio::awaitable<ActionResult<Value>> run_start_operation(std::shared_ptr<DockerContext> context,
                                                         core::Uuid instance_id, bool record_intent) {
  return run_start_operation(std::move(context), instance_id, record_intent, execute_lifecycle_operation);
}

}  // namespace vantreel::supervisor
