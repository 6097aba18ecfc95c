#include "vantreel/lifecycle/recorded_container.hpp"

#include "vantreel/operations/settlement.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/engine_binding.hpp"

namespace vantreel {
namespace {

namespace asio = boost::asio;

ActionError as_unknown(ActionError e) { return ActionError::unknown(std::move(e.message)); }

}  // namespace

asio::awaitable<ActionResult<StartObservation>> start_recorded_container(const engine::EngineClient& client,
                                                                        std::string container_id, const Data& data,
                                                                        const DockerContext& context,
                                                                        core::Uuid instance_id) {
  engine::EngineResult<void> started = co_await engine::start_container(client, container_id);
  auto bound = co_await ensure_bound_engine(client, data.engine);
  if (!bound) co_return std::unexpected(as_unknown(std::move(bound.error())));
  auto found = co_await find_container_by_create_id(context, client, data, instance_id);
  if (!found) co_return std::unexpected(as_unknown(std::move(found.error())));
  co_return StartObservation{std::move(started), std::move(*found)};
}

asio::awaitable<ActionResult<void>> delete_own_stopped_container(const engine::InspectedContainer& container,
                                                                const DockerContext& context,
                                                                const OperationsLock& lock, Data& data,
                                                                const engine::EngineClient& client,
                                                                std::string task_id, core::Uuid instance_id,
                                                                bool delete_instance) {
  if (!is_container_settled_stopped(container)) {
    co_return std::unexpected(ActionError::invalid(std::string(kDeleteNotStopped)));
  }
  PhaseRemoving removing;
  removing.delete_instance = delete_instance;
  removing.container_id = container.id;
  auto announced = record_operation_phase(lock, data, task_id, Phase(removing));
  if (!announced) co_return std::unexpected(std::move(announced.error()));
  engine::EngineResult<void> deleted = co_await engine::delete_container(client, container.id);
  auto bound = co_await ensure_bound_engine(client, data.engine);
  if (!bound) co_return std::unexpected(as_unknown(std::move(bound.error())));
  auto found = co_await find_container_by_create_id(context, client, data, instance_id);
  if (!found) co_return std::unexpected(as_unknown(std::move(found.error())));
  if (*found) {
    if (deleted) co_return std::unexpected(ActionError::unknown(std::string(kDeleteStillThere)));
    co_return std::unexpected(settle_failed_operation(lock, data, task_id, deleted.error()));
  }
  const bool confirmed = deleted || (deleted.error().kind() == engine::DockerErrorKind::Http &&
                                     deleted.error().status() == 404);
  if (!confirmed) co_return std::unexpected(ActionError::unknown(std::string(kDeleteUnclear)));
  auto entry = find_instance(data, instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  (*entry)->binding.reset();
  co_return record_operation_phase(lock, data, task_id, std::nullopt);
}

}  // namespace vantreel
