/*
 * Sends start, delete and kill requests for containers recorded in the ledger and works out what
 * really happened. Start and delete send the request first, then confirm that the engine is the
 * bound one and look the container up again, so their results rest on what is found and not on the
 * reply alone. Kill works the other way round: it confirms the exact run first and sends the
 * request only if that run is still active. Where the effect cannot be established, the result is
 * an unknown error.
 */
#include "vantreel/lifecycle/recorded_container.hpp"

#include "vantreel/engine/containers.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/engine_binding.hpp"

namespace vantreel::lifecycle {

using reconcile::find_container_by_create_id;
using reconcile::find_instance;
using reconcile::is_container_settled_stopped;
using reconcile::parse_started_at;

using operations::kNoPhase;
using operations::record_operation_phase;
using operations::settle_failed_operation;

namespace {

namespace asio = boost::asio;

// Keeps the message but replaces the kind. Once a request has been sent, a failed follow-up check
// says nothing about whether the request took effect.
ActionError as_unknown(ActionError e) { return ActionError::unknown(std::move(e.message)); }

}  // namespace

// A failed start request is not returned as an error here. It travels inside StartObservation
// beside the container found afterwards, and the caller weighs the two against each other.
asio::awaitable<ActionResult<StartObservation>> start_recorded_container(const engine::EngineClient& client,
                                                                        std::string container_id, const Data& data,
                                                                        const DockerContext& context,
                                                                        core::Uuid instance_id) {
  engine::EngineResult<void> started = co_await engine::start_container(client, container_id);
  // Runs even when the start failed, because the lookup that follows has meaning only on the bound
  // engine.
  auto bound = co_await ensure_bound_engine(client, data.engine);
  if (!bound) co_return std::unexpected(as_unknown(std::move(bound.error())));
  auto found = co_await find_container_by_create_id(context, client, data, instance_id);
  if (!found) co_return std::unexpected(as_unknown(std::move(found.error())));
  co_return StartObservation{std::move(started), std::move(*found)};
}

// Removes a stopped container and its binding. On an unknown error the removing phase stays
// recorded; it is cleared only after the container is confirmed gone.
asio::awaitable<ActionResult<void>> delete_own_stopped_container(const engine::InspectedContainer& container,
                                                                const DockerContext& context,
                                                                const OperationsLock& lock, Data& data,
                                                                const engine::EngineClient& client,
                                                                std::string task_id, core::Uuid instance_id,
                                                                bool delete_instance) {
  // Refused before any phase is recorded, so nothing needs settling.
  if (!is_container_settled_stopped(container)) {
    co_return std::unexpected(ActionError::invalid(std::string(kDeleteNotStopped)));
  }
  // The phase names the container and says whether the instance goes too, and it is recorded
  // before the request, so the ledger shows what was under way if the operation is cut short.
  PhaseRemoving removing;
  removing.delete_instance = delete_instance;
  removing.container_id = container.id;
  const std::optional<Phase> next_phase = Phase(removing);
  auto announced = co_await record_operation_phase(lock, data, task_id, next_phase);
  if (!announced) co_return std::unexpected(std::move(announced.error()));
  engine::EngineResult<void> deleted = co_await engine::delete_container(client, container.id);
  auto bound = co_await ensure_bound_engine(client, data.engine);
  if (!bound) co_return std::unexpected(as_unknown(std::move(bound.error())));
  auto found = co_await find_container_by_create_id(context, client, data, instance_id);
  if (!found) co_return std::unexpected(as_unknown(std::move(found.error())));
  // The container is still present. If the engine reported success, the two facts conflict and the
  // result is unknown; if it reported an error, that error is settled as the failure.
  if (*found) {
    if (deleted) co_return std::unexpected(ActionError::unknown(std::string(kDeleteStillThere)));
    co_return std::unexpected(co_await settle_failed_operation(lock, data, task_id, deleted.error()));
  }
  // A 404 counts as success, since the container was already gone. Any other error, such as a
  // timeout, stays unclear even though the lookup found nothing.
  const bool confirmed = deleted || (deleted.error().kind() == engine::DockerErrorKind::Http &&
                                     deleted.error().status() == 404);
  if (!confirmed) co_return std::unexpected(ActionError::unknown(std::string(kDeleteUnclear)));
  // Looked up after the waits, and its binding is reset before the phase is cleared, so that no
  // finished removal is recorded with the old binding.
  auto entry = find_instance(data, instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  (*entry)->binding.reset();
  co_return co_await record_operation_phase(lock, data, task_id, kNoPhase);
}

// Returns the container only if it is still in the run the caller means: same id, same start time,
// and running or paused.
asio::awaitable<ActionResult<engine::InspectedContainer>> confirm_control_target(
    const DockerContext& context, const engine::EngineClient& client, const Data& data, std::string container_id,
    std::string started_at, core::Uuid instance_id) {
  auto identity = co_await engine::check_engine_identity(client);
  if (!identity) co_return std::unexpected(engine::wrap_engine_error(std::move(identity.error())));
  auto found = co_await find_container_by_create_id(context, client, data, instance_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(ActionError::missing(std::string(kControlContainerGone)));
  const engine::InspectedContainer& c = **found;
  const auto& s = c.state;
  // The id alone is not enough, so the state is tested too. Paused counts as active, while
  // restarting and dead do not.
  if (c.id != container_id || s.restarting || !(s.running || s.paused) || s.dead) {
    co_return std::unexpected(ActionError::missing(std::string(kControlRunGone)));
  }
  auto started = parse_started_at(s.started_at);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The same container may have been started again. If the caller means the run of 10:00:00 and
  // the engine now shows 10:05:00, the requested run is gone and must not be confused with the new
  // one.
  if (!*started || **started != started_at) {
    co_return std::unexpected(ActionError::missing(std::string(kControlRunGone)));
  }
  co_return std::move(**found);
}

// Returns true when the kill was accepted, false when this run was not killed, and an error when
// that is unclear. Each return is preceded by exactly one send on reply, so the requester gets an
// answer on every path.
asio::awaitable<ActionResult<bool>> kill_recorded_run(std::string container_id, std::string started_at,
                                                      ForceRequest reply, const DockerContext& context,
                                                      const engine::EngineClient& client, const Data& data,
                                                      core::Uuid instance_id) {
  auto target = co_await confirm_control_target(context, client, data, container_id, started_at, instance_id);
  if (!target) {
    reply.send(std::unexpected(std::move(target.error())));
    co_return false;
  }
  auto killed = co_await engine::kill_container(client, container_id);
  if (killed) {
    reply.send({});
    co_return true;
  }
  // A definite refusal means that the run was not killed, so the caller gets false and the
  // requester gets the engine's error.
  if (killed.error().is_definite()) {
    reply.send(std::unexpected(engine::wrap_engine_error(std::move(killed.error()))));
    co_return false;
  }
  // The kill may or may not have taken effect, so both the requester and the caller are told that
  // the result is unknown.
  reply.send(std::unexpected(ActionError::unknown(std::string(kForceKillUnclear))));
  co_return std::unexpected(ActionError::unknown(std::string(kForceKillUnclear)));
}

}  // namespace vantreel::lifecycle
