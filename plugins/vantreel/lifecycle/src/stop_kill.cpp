// Stop, kill and restart by the Engine.
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "branches.hpp"
#include "ombrel/async.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/lifecycle/recorded_container.hpp"
#include "vantreel/lifecycle/stop_control.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/engine_binding.hpp"

namespace vantreel::lifecycle {

using reconcile::derive_run_state;
using reconcile::find_container_by_create_id;
using reconcile::parse_started_at;
using reconcile::stop_result_with_mode;

using operations::ExecutorCall;
using operations::await_original_operation;
using operations::kNoPhase;
using operations::record_operation_phase;
using operations::settle_failed_operation;

namespace {

namespace asio = boost::asio;
using core::json::Value;
using namespace std::chrono_literals;

// When this runs out, kill_branch answers kKillNotSettled and does not itself clear the stopping
// phase it saved.
constexpr auto kKillSettleWait = 3s;

Entry& entry_of(ExecutorCall& call) { return call.data.instances.at(call.request.instance_id); }

// The kill awaits its reconciliation for at most kKillSettleWait.
asio::awaitable<std::optional<ActionResult<Value>>> settled_within(ExecutorCall& call) {
  auto settled = await_original_operation(call.context, call.client, call.lock, call.data,
                                          call.request.instance_id, call.task_id);
  const std::chrono::steady_clock::duration limit = kKillSettleWait;
  auto outcome = co_await ombrel::with_deadline(std::move(settled), limit, ombrel::join_on_timeout);
  co_return outcome;
}

// The stop request of one Engine stop and what became of it.
struct StopRace {
  // Empty while the stop request is still in flight; serve_force takes a value here as the end of
  // the stop.
  std::optional<engine::EngineResult<void>> reply;
};

asio::awaitable<void> send_stop(const engine::EngineClient& client, const std::string& id, StopRace& race,
                                ombrel::Notify& notify) {
  // The reply is stored before the notification, so the woken serve_force finds it.
  race.reply = co_await engine::stop_container(client, id, kStopGraceSeconds);
  notify.notify();
}

// What the force side of the race ended with.
struct ForceEnd {
  bool forced = false;
  // Set when the forced kill returned an error; engine_stop_branch returns it before it looks at
  // the stop's own reply.
  std::optional<ActionError> unclear;
};

// Waits for the stop request to finish or a force request to arrive; the
// stop's own end is looked at first, so a stop that finished in the same
// wake-up wins and a request that came too late is answered by release.
asio::awaitable<ForceEnd> serve_force(ExecutorCall& call, const TargetRun& target, StopWaitGuard& guard,
                                      const StopRace& race) {
  for (;;) {
    // The epoch is read before the checks, so a notification that arrives between them and the
    // wait below is not lost.
    const auto seen = guard.notify().epoch();
    if (race.reply) {
      release_stop_wait_guard(guard);
      co_return ForceEnd{};
    }
    std::optional<ForceRequest> request = guard.take_request();
    if (request) {
      ForceRequest reply = std::move(*request);
      // The requester's reply handle moves into the kill, so this loop does not answer it again.
      auto killed = co_await kill_recorded_run(target.container.id, target.run.started_at, std::move(reply),
                                               call.context, call.client, call.data, call.request.instance_id);
      ForceEnd end;
      if (!killed) {
        end.unclear = std::move(killed.error());
      } else {
        end.forced = *killed;
      }
      co_return end;
    }
    // No request can come any more, so the force side ends unforced; the joint wait in
    // engine_stop_branch still waits for the stop's reply.
    if (guard.closed_without_request()) co_return ForceEnd{};
    co_await guard.notify().wait(seen);
  }
}

}  // namespace

// Accepts the target only if the requested run is the recorded one and the inspected container
// still has that run's start time. The result holds copies of the run and the container, so later
// changes to the ledger entry do not alter it.
ActionResult<TargetRun> check_target_run(const ExecutorCall& call) {
  const Entry& entry = call.data.instances.at(call.request.instance_id);
  const auto& run = entry.instance.run;
  if (!run || !call.request.run_id || run->run_id != *call.request.run_id) {
    return std::unexpected(ActionError::missing(std::string(kTargetNotCurrent)));
  }
  if (!call.container) return std::unexpected(ActionError::missing(std::string(kTargetContainerGone)));
  auto started = parse_started_at(call.container->state.started_at);
  if (!started) return std::unexpected(std::move(started.error()));
  // A restarted container keeps its id but gets a new start time, so the id alone cannot tell the
  // runs apart. A missing start time is refused in the same way.
  if (!*started || **started != run->started_at) {
    return std::unexpected(ActionError::unknown(std::string(kTargetChanged)));
  }
  if (call.container->state.restarting || call.container->state.dead) {
    return std::unexpected(ActionError::unavailable(std::string(kTargetSwitching)));
  }
  return TargetRun{*run, *call.container};
}

// Works in a fixed order: confirm the target, save the intent, send the kill, save that it was
// accepted, then await settlement. Saving the intent first means the ledger already names the
// container if the work ends between the save and the Engine's reply.
asio::awaitable<ActionResult<Value>> kill_branch(ExecutorCall& call, const TargetRun& target) {
  auto current = co_await confirm_control_target(call.context, call.client, call.data, target.container.id,
                                                 target.run.started_at, call.request.instance_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  Entry& entry = entry_of(call);
  // Both entry changes are made before the phase is recorded, so that they are in call.data when
  // it is saved.
  entry.manual_stop_run_id = target.run.run_id;
  entry.event_state.pending_restart_at_ms.reset();
  const std::optional<Phase> next_phase = Phase(PhaseStopUnconfirmed{target.container.id});
  auto announced = co_await record_operation_phase(call.lock, call.data, call.task_id, next_phase);
  if (!announced) co_return std::unexpected(std::move(announced.error()));
  next_schedule_epoch(call.context, call.request.instance_id);

  auto killed = co_await engine::kill_container(call.client, target.container.id);
  if (!killed) {
    const engine::DockerError& error = killed.error();
    // These errors mean that the kill did not take effect, so the operation can be settled as
    // failed. A 404 or 409 lands here; a 500 or a connection lost mid-request does not, and leaves
    // PhaseStopUnconfirmed in the ledger because the container may have been killed.
    const bool definite = error.kind() == engine::DockerErrorKind::Invalid ||
                          error.kind() == engine::DockerErrorKind::Connect ||
                          (error.kind() == engine::DockerErrorKind::Http && error.status() >= 400 &&
                           error.status() <= 499);
    if (definite) {
      co_return std::unexpected(co_await settle_failed_operation(call.lock, call.data, call.task_id, error));
    }
    co_return std::unexpected(ActionError::unknown(std::string(kKillUnclear)));
  }
  PhaseStopping stopping;
  stopping.started_at = target.run.started_at;
  // Marks the stopping phase as coming from a kill; engine_stop_branch leaves this field unset.
  stopping.kill_run_id = target.run.run_id;
  const std::optional<Phase> stopping_phase = Phase(stopping);
  auto accepted = co_await record_operation_phase(call.lock, call.data, call.task_id, stopping_phase);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  auto settled = co_await settled_within(call);
  if (!settled) co_return std::unexpected(ActionError::unknown(std::string(kKillNotSettled)));
  co_return std::move(*settled);
}

// Sends one graceful stop, serves a force request while it runs, then decides by inspecting the
// container again rather than by the reply alone. For a restart, the end carries the stopped
// container to start again; for a stop, it carries the finished answer.
asio::awaitable<ActionResult<EngineStopEnd>> engine_stop_branch(ExecutorCall& call, const TargetRun& target,
                                                                bool restart) {
  const auto& admitted = target.container.state;
  // The container is already down, so no request is sent and no phase is recorded.
  if (!admitted.running && !admitted.paused) {
    EngineStopEnd end;
    if (restart) {
      end.restart_with = target.container;
    } else {
      auto result = stop_result_with_mode(entry_of(call), false);
      if (!result) co_return std::unexpected(std::move(result.error()));
      end.answer = std::move(*result);
    }
    co_return end;
  }

  // The control is opened before the phase is saved: a refused control must
  // not leave the ledger claiming a stop that was never sent.
  auto opened = open_force_stop_control(call.context, call.request.instance_id, target.run.run_id);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Optional so that it can be dropped before the follow-up work; an early return destroys it as
  // well and frees the slot.
  std::optional<StopWaitGuard> guard(std::move(*opened));
  const std::optional<Phase> next_phase = Phase(PhaseStopUnconfirmed{target.container.id});
  auto announced = co_await record_operation_phase(call.lock, call.data, call.task_id, next_phase);
  if (!announced) co_return std::unexpected(std::move(announced.error()));

  StopRace race;
  ForceEnd force;
  {
    using namespace asio::experimental::awaitable_operators;
    auto stop = send_stop(call.client, target.container.id, race, guard->notify());
    auto serve = serve_force(call, target, *guard, race);
    // Both sides must finish, so race.reply is set afterwards even when a force request ended the
    // serving side first. race, force and the guard outlive both coroutines, which hold references
    // to them.
    force = co_await (std::move(stop) && std::move(serve));
  }
  // From here on the slot is empty, and a new force request gets kNoWaitingStop.
  guard.reset();

  if (force.unclear) co_return std::unexpected(std::move(*force.unclear));
  std::optional<engine::DockerError> stop_error;
  if (!*race.reply) {
    const engine::DockerError& error = race.reply->error();
    // The Engine answers 304 when the container is already stopped, which counts as a successful
    // stop.
    const bool not_modified = error.kind() == engine::DockerErrorKind::Http && error.status() == 304;
    if (!not_modified) {
      // Without a definite answer the stop may still take effect, so PhaseStopUnconfirmed stays
      // recorded. A definite error is only kept here; the container's state below decides what it
      // means.
      if (!error.is_definite()) co_return std::unexpected(ActionError::unknown(std::string(kStopUnclear)));
      stop_error = error;
    }
  }

  PhaseStopping stopping;
  stopping.started_at = target.run.started_at;
  const std::optional<Phase> stopping_phase = Phase(stopping);
  auto answered = co_await record_operation_phase(call.lock, call.data, call.task_id, stopping_phase);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  // From here on, failures to look at the Engine become unknown errors: the stop has been sent,
  // and a failed lookup does not show that it had no effect.
  auto bound = co_await ensure_bound_engine(call.client, call.data.engine);
  if (!bound) co_return std::unexpected(ActionError::unknown(std::move(bound.error().message)));
  auto found = co_await find_container_by_create_id(call.context, call.client, call.data, call.request.instance_id);
  if (!found) co_return std::unexpected(ActionError::unknown(std::move(found.error().message)));
  if (!*found) co_return std::unexpected(ActionError::unknown(std::string(kStopContainerLost)));
  const engine::InspectedContainer container = std::move(**found);
  auto derived = derive_run_state(entry_of(call), &container);
  if (!derived) co_return std::unexpected(ActionError::unknown(std::move(derived.error().message)));
  auto started = parse_started_at(container.state.started_at);
  if (!started) co_return std::unexpected(ActionError::unknown(std::move(started.error().message)));
  // The container has been started again since the target run, so its present state says nothing
  // about how that run ended. The phase is cleared because it belonged to the old run, and the
  // answer stays unknown.
  if (!*started || **started != target.run.started_at) {
    auto cleared = co_await record_operation_phase(call.lock, call.data, call.task_id, kNoPhase);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return std::unexpected(ActionError::unknown(std::string(kStopGenerationSwitched)));
  }
  const auto& s = container.state;
  // Still up: with a definite stop error the operation is settled as failed; without one the exit
  // is merely unconfirmed, and the stopping phase stays.
  if (s.running || s.restarting || s.paused) {
    if (!stop_error) co_return std::unexpected(ActionError::unknown(std::string(kStopNotConfirmed)));
    co_return std::unexpected(co_await settle_failed_operation(call.lock, call.data, call.task_id, *stop_error));
  }
  auto cleared = co_await record_operation_phase(call.lock, call.data, call.task_id, kNoPhase);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  // A forced stop does not go on to the start: the container stays down, and the caller gets an
  // error instead of restart_with.
  if (force.forced && restart) co_return std::unexpected(ActionError::unavailable(std::string(kRestartForced)));
  // The container is down although the stop returned an error, so the exit cannot be credited to
  // this stop. After a forced kill the error no longer matters, since the kill accounts for the
  // exit.
  if (!force.forced && stop_error) {
    co_return std::unexpected(
        ActionError::unknown(fmt::format(fmt::runtime(kStopReplyUnclearExited), engine::to_string(*stop_error))));
  }
  EngineStopEnd end;
  if (restart) {
    end.restart_with = container;
    co_return end;
  }
  auto result = stop_result_with_mode(entry_of(call), force.forced);
  if (!result) co_return std::unexpected(std::move(result.error()));
  end.answer = std::move(*result);
  co_return end;
}

}  // namespace vantreel::lifecycle
