/*
 * Stops a run by typing its stop input into the container's terminal, then polls the Engine until
 * that same run is seen exited, the deadline passes or a force request turns the wait into a kill.
 * The stopping phase is recorded before the input is typed, and settling stores the result as it
 * clears the phase. The deadline is kept twice, as steady-clock time for waiting and as epoch
 * milliseconds in the record, and an accepted kill moves both. Once the input is written, the
 * terminal's output is drained beside the wait.
 */
#include "vantreel/lifecycle/command_stop.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "branches.hpp"
#include "core/time.hpp"
#include "ombrel/async.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/lifecycle/recorded_container.hpp"
#include "vantreel/lifecycle/stop_control.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"

namespace vantreel::lifecycle {

using reconcile::derive_run_state;
using reconcile::find_container_by_create_id;
using reconcile::find_instance;
using reconcile::kCommandStopUnverified;
using reconcile::parse_started_at;
using reconcile::stop_result_with_mode;

using operations::ExecutorCall;
using operations::kNoPhase;
using operations::record_operation_phase;

namespace {

namespace asio = boost::asio;
using core::json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds the typing alone; attaching and the recheck before it are bounded by the stop's own
// deadline.
constexpr auto kWriteLimit = 2s;
constexpr auto kExitPoll = 500ms;
// The same span in two forms, one for the steady-clock deadline and one for the recorded epoch
// deadline; change them together or the two deadlines drift apart after a kill.
constexpr auto kForcedExtension = 5s;
constexpr std::int64_t kForcedExtensionMs = 5'000;
constexpr std::size_t kDrainBytes = 8'192;

Entry& entry_of(ExecutorCall& call) { return call.data.instances.at(call.request.instance_id); }

// Reads and discards the output until it ends, then waits without end: a
// drain never finishes a race by itself.
asio::awaitable<void> drain_output(engine::RawStream& stream) {
  std::array<char, kDrainBytes> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    // A read error and a zero-length read both count as the end of the output.
    if (!n || *n == 0) break;
  }
  // Returning here would win the race in stop_with_drain and cancel a stop that is still waiting
  // for the exit. Only cancellation by that race ends this loop.
  for (;;) co_await ombrel::sleep_for(24h);
}

// Reads and discards the output until it ends or fails.
asio::awaitable<void> drain_until_end(engine::RawStream& stream) {
  std::array<char, kDrainBytes> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    // Unlike drain_output this one returns, which is how write_beside_drain learns that the
    // terminal closed before the write was done.
    if (!n || *n == 0) co_return;
  }
}

asio::awaitable<bool> write_input(engine::RawStream& stream, const std::string& bytes) {
  auto written = co_await stream.write_all(bytes);
  co_return written.has_value();
}

// The write of the stop input beside a drain of the output: false when the
// output ended first.
asio::awaitable<bool> write_beside_drain(engine::RawStream& stream, const std::string& bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto write = write_input(stream, bytes);
  auto drain = drain_until_end(stream);
  // The output is read during the write because a process blocked on its own output might never
  // get to read its input. The first to finish cancels the other: index 0 is the write, index 1
  // the drain.
  auto first = co_await (std::move(write) || std::move(drain));
  co_return first.index() == 0 && std::get<0>(first);
}

// write_beside_drain, bounded.
asio::awaitable<bool> write_within_limit(engine::RawStream& stream, const std::string& bytes) {
  auto write = write_beside_drain(stream, bytes);
  const Clock::duration limit = kWriteLimit;
  auto written = co_await ombrel::with_deadline(std::move(write), limit, ombrel::join_on_timeout);
  // Running out of time gives false, the same as a failed write; the caller treats both as
  // unconfirmed.
  co_return written.value_or(false);
}

// Opens the terminal, checks the run again and types the input once.
asio::awaitable<ActionResult<engine::RawStream>> write_stop_command(ExecutorCall& call, const TargetRun& target) {
  // Attach first and check afterwards: if the container was restarted between admission and the
  // attach, the check sees the other start time before any input is typed into the wrong run.
  auto attached = co_await engine::attach_container(call.client, target.container.id, true);
  if (!attached) {
    co_return std::unexpected(ActionError::unavailable(
        fmt::format(fmt::runtime(kConsoleNotOpened), engine::to_string(attached.error()))));
  }
  engine::RawStream stream = std::move(*attached);
  auto current = co_await confirm_control_target(call.context, call.client, call.data, target.container.id,
                                                 target.run.started_at, call.request.instance_id);
  if (!current) {
    co_return std::unexpected(
        ActionError::unavailable(fmt::format(fmt::runtime(kConsoleNotChecked), current.error().message)));
  }
  // A paused process cannot read its input, so nothing is typed.
  if (!current->state.running || current->state.paused) {
    co_return std::unexpected(ActionError::unavailable(std::string(kConsoleNotWritable)));
  }
  const bool written = co_await write_within_limit(stream, call.request.stop_input);
  // Unknown, where the earlier failures are unavailable: from here on some or all of the bytes may
  // have reached the process, so it cannot be claimed that nothing was sent.
  if (!written) co_return std::unexpected(ActionError::unknown(std::string(kConsoleWriteUnconfirmed)));
  co_return std::move(stream);
}

// write_stop_command bounded by the stop's deadline.
asio::awaitable<std::optional<ActionResult<engine::RawStream>>> write_before(ExecutorCall& call,
                                                                             const TargetRun& target,
                                                                             Clock::time_point deadline) {
  auto write = write_stop_command(call, target);
  // Clamped at zero because recording the phase may already have used up the time. An empty result
  // means the deadline passed, while an error inside it comes from write_stop_command itself.
  const Clock::duration limit = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto written = co_await ombrel::with_deadline(std::move(write), limit, ombrel::join_on_timeout);
  co_return written;
}

// One look at the Engine while waiting for the exit.
struct PollStep {
  std::optional<ActionResult<engine::InspectedContainer>> final;  // the wait's outcome
  std::optional<std::string> engine_error;                         // a failed look
};

// Sorts what it sees into three outcomes: `final` ends the wait, `engine_error` is a failed look
// that may succeed next time, and both empty means the same run has not exited yet.
asio::awaitable<PollStep> poll_generation_exit(ExecutorCall& call, const std::string& started_at,
                                               const CommandStop& command) {
  PollStep step;
  auto identity = co_await engine::check_engine_identity(call.client);
  if (!identity) {
    step.engine_error = engine::wrap_engine_error(std::move(identity.error())).message;
    co_return step;
  }
  auto found = co_await find_container_by_create_id(call.context, call.client, call.data, call.request.instance_id);
  if (!found) {
    step.engine_error = std::move(found.error().message);
    co_return step;
  }
  const ActionError unverified = ActionError::unknown(std::string(kCommandStopUnverified));
  // With the container gone, the exit can no longer be observed, so the wait ends as unverified
  // and not as a success.
  if (!*found) {
    step.final = std::unexpected(unverified);
    co_return step;
  }
  auto same = is_same_run_generation(**found, started_at, command.container_id);
  if (!same) {
    step.final = std::unexpected(std::move(same.error()));
    co_return step;
  }
  // Another container or a newer start time ends the wait; polling on could take the exit of a
  // later run for the exit of this one.
  if (!*same) {
    step.final = std::unexpected(unverified);
    co_return step;
  }
  if (run_has_exited(**found, started_at, command.container_id)) step.final = std::move(**found);
  co_return step;
}

// Keeps one slow look from outlasting the stop's deadline; none means the time ran out during the
// look.
asio::awaitable<std::optional<PollStep>> poll_before(ExecutorCall& call, const std::string& started_at,
                                                     const CommandStop& command, Clock::time_point deadline) {
  auto poll = poll_generation_exit(call, started_at, command);
  const Clock::duration limit = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto step = co_await ombrel::with_deadline(std::move(poll), limit, ombrel::join_on_timeout);
  co_return step;
}

asio::awaitable<void> pause_or_request(StopWaitGuard* guard, std::uint64_t seen, Clock::duration pause) {
  if (guard == nullptr) {
    co_await ombrel::sleep_for(pause);
    co_return;
  }
  // Returns early once the Notify has moved past `seen`, otherwise after `pause`. The caller looks
  // again in both cases, so the reason for waking is not passed on.
  auto woken = guard->notify().wait(seen);
  co_await ombrel::with_deadline(std::move(woken), pause, ombrel::join_on_timeout);
}

using ExitOrForce = std::variant<ActionResult<engine::InspectedContainer>, ForceRequest>;

ActionError exit_timeout(const std::optional<std::string>& last_error) {
  std::string message(kExitWaitTimedOut);
  if (last_error) message += "：" + *last_error;
  return ActionError::unavailable(std::move(message));
}

// Polls for the run's exit until the deadline. With a guard, a delivered
// force request ends the wait too, but only after a poll that did not see
// the exit.
asio::awaitable<ExitOrForce> await_command_stop_exit(ExecutorCall& call, const std::string& started_at,
                                                     const CommandStop& command, Clock::time_point deadline,
                                                     StopWaitGuard* guard) {
  std::optional<std::string> last_error;
  for (;;) {
    if (Clock::now() >= deadline) co_return ExitOrForce(std::unexpected(exit_timeout(last_error)));
    std::optional<PollStep> step = co_await poll_before(call, started_at, command, deadline);
    if (!step) co_return ExitOrForce(std::unexpected(exit_timeout(last_error)));
    // The exit is handled before any force request is taken, so a run that ended by itself is not
    // reported as forced; a request still in the channel is answered when the guard is released.
    if (step->final) co_return ExitOrForce(std::move(*step->final));
    // Also clears the error after a look that worked, so a timeout message carries an Engine error
    // only if the latest completed look failed.
    last_error = std::move(step->engine_error);
    std::uint64_t seen = 0;
    if (guard != nullptr) {
      // The epoch is read before the request is looked for. A request delivered between the two
      // calls is taken at once, and one delivered later moves the epoch past `seen` and cuts the
      // pause short; in the other order it could go unnoticed for a whole pause.
      seen = guard->notify().epoch();
      std::optional<ForceRequest> request = guard->take_request();
      if (request) co_return ExitOrForce(std::move(*request));
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) continue;
    // With 200 ms left the pause is 200 ms and not 500 ms, after which the check at the top of the
    // loop reports the timeout.
    co_await pause_or_request(guard, seen, std::min<Clock::duration>(kExitPoll, left));
  }
}

// The wait without a force side.
asio::awaitable<ActionResult<engine::InspectedContainer>> await_exit_alone(ExecutorCall& call,
                                                                          const std::string& started_at,
                                                                          const CommandStop& command,
                                                                          Clock::time_point deadline) {
  ExitOrForce waited = co_await await_command_stop_exit(call, started_at, command, deadline, nullptr);
  // Without a guard no force request can be taken, so the variant holds the exit result here.
  co_return std::move(std::get<0>(waited));
}

// Stores the outcome as the operation's result with the phase cleared.
asio::awaitable<ActionResult<Value>> settle_command_stop(ExecutorCall& call, bool forced,
                                                         ActionResult<engine::InspectedContainer> waited,
                                                         const std::optional<std::string>& note) {
  ActionResult<Value> outcome = std::unexpected(ActionError::internal("command stop outcome"));
  if (!waited) {
    ActionError failure = std::move(waited.error());
    // The note about the console write is added to failures only; if the run exited, a doubtful
    // write no longer matters.
    if (note) failure.message += "；" + *note;
    outcome = std::unexpected(std::move(failure));
  } else {
    auto entry = find_instance(call.data, call.request.instance_id);
    if (!entry) {
      outcome = std::unexpected(std::move(entry.error()));
    } else {
      // Must come before stop_result_with_mode, which builds its answer from the same Entry.
      auto derived = derive_run_state(**entry, &*waited);
      if (!derived) {
        outcome = std::unexpected(std::move(derived.error()));
      } else {
        outcome = stop_result_with_mode(**entry, forced);
      }
    }
  }
  auto op = call.data.operations.find(call.task_id);
  if (op == call.data.operations.end()) co_return std::unexpected(ActionError::internal("command stop operation"));
  // Set before the phase is cleared, so that record_operation_phase finds the result already in
  // the operation. If that call fails, its error is returned in place of the outcome.
  op->second.result = outcome ? Outcome(*outcome) : Outcome(outcome.error());
  auto saved = co_await record_operation_phase(call.lock, call.data, call.task_id, kNoPhase);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return outcome;
}

// The wait for the exit with at most one force request served, and the
// settlement.
asio::awaitable<ActionResult<Value>> stop_by_console_command(ExecutorCall& call, const TargetRun& target,
                                                             StopWaitGuard& guard, CommandStop& command,
                                                             Clock::time_point& deadline,
                                                             const std::optional<std::string>& note) {
  const std::string& started_at = target.run.started_at;
  ExitOrForce first = co_await await_command_stop_exit(call, started_at, command, deadline, &guard);
  if (first.index() == 0) {
    // Closes the receiving end before the settlement, so a force request that comes too late is
    // answered at once and does not wait for the save.
    release_stop_wait_guard(guard);
    co_return co_await settle_command_stop(call, false, std::move(std::get<0>(first)), note);
  }
  ForceRequest request = std::move(std::get<1>(first));
  // The kill goes by container id, which stays the same over a restart, so the start time is
  // checked again right before it.
  auto current = co_await confirm_control_target(call.context, call.client, call.data, command.container_id,
                                                 started_at, call.request.instance_id);
  if (!current) {
    // A failed check refuses only the force request. The normal stop goes on waiting to its
    // unchanged deadline, now without a guard, since a stop serves at most one request.
    request.send(std::unexpected(std::move(current.error())));
    auto waited = co_await await_exit_alone(call, started_at, command, deadline);
    co_return co_await settle_command_stop(call, command.forced, std::move(waited), note);
  }
  // Recorded before the kill is sent: if the worker ends in between, the stored phase already says
  // that the outcome is unconfirmed.
  const std::optional<Phase> next_phase = Phase(PhaseStopUnconfirmed{command.container_id});
  auto announced = co_await record_operation_phase(call.lock, call.data, call.task_id, next_phase);
  if (!announced) {
    // Nothing was sent yet. The error is copied for the requester first and then moved into the
    // stop's own answer.
    request.send(std::unexpected(announced.error()));
    co_return std::unexpected(std::move(announced.error()));
  }
  auto killed = co_await engine::kill_container(call.client, command.container_id);
  if (killed) {
    request.send({});
    command.forced = true;
    // Taking the later time means a kill never shortens the wait: with 2 s left the deadline
    // becomes 5 s from now, with 20 s left it stays as it is.
    command.deadline_ms = std::max(command.deadline_ms, core::now_millis() + kForcedExtensionMs);
    deadline = std::max(deadline, Clock::now() + kForcedExtension);
  } else if (killed.error().is_definite()) {
    // A definite error refuses the request, leaves `forced` false and lets the normal wait
    // continue.
    request.send(std::unexpected(engine::wrap_engine_error(std::move(killed.error()))));
  } else {
    // The kill may have taken effect, so both sides get an unknown error and the unconfirmed phase
    // stays recorded, with no settlement.
    request.send(std::unexpected(ActionError::unknown(std::string(kForceKillUnclear))));
    co_return std::unexpected(ActionError::unknown(std::string(kForceKillUnclear)));
  }
  // Puts the stopping phase back after an accepted or a definitely refused kill; after an accepted
  // one it carries the new deadline and `forced`.
  const std::optional<Phase> resumed_phase = Phase(new_command_stop_record(started_at, command));
  auto resumed = co_await record_operation_phase(call.lock, call.data, call.task_id, resumed_phase);
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  auto waited = co_await await_exit_alone(call, started_at, command, deadline);
  co_return co_await settle_command_stop(call, command.forced, std::move(waited), note);
}

// The stop beside a drain of the terminal's output; the drain never ends
// the race.
asio::awaitable<ActionResult<Value>> stop_with_drain(ExecutorCall& call, const TargetRun& target,
                                                     StopWaitGuard& guard, CommandStop& command,
                                                     Clock::time_point& deadline,
                                                     const std::optional<std::string>& note,
                                                     engine::RawStream& stream) {
  using namespace asio::experimental::awaitable_operators;
  auto stop = stop_by_console_command(call, target, guard, command, deadline, note);
  auto drain = drain_output(stream);
  // Reading goes on for the whole wait because a process that prints a lot while shutting down
  // could block on a full output and never exit.
  auto first = co_await (std::move(stop) || std::move(drain));
  if (first.index() != 0) co_return std::unexpected(ActionError::internal("drain ended the stop"));
  co_return std::move(std::get<0>(first));
}

}  // namespace

// Whole seconds and milliseconds are added separately. At epoch 1000.250 s, with 30 seconds and
// 500'000'000 nanos, the result is (1000 + 30) * 1000 + 250 + 500 = 1'030'750.
std::int64_t deadline_epoch_ms(std::uint64_t seconds, std::uint32_t nanos) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(now - whole).count();
  return (static_cast<std::int64_t>(whole.count()) + static_cast<std::int64_t>(seconds)) * 1000 +
         fraction / 1'000'000 + static_cast<std::int64_t>(nanos / 1'000'000);
}

// Copies the command as it is now, so later changes to its deadline or `forced` need a new record.
PhaseStopping new_command_stop_record(std::string started_at, const CommandStop& command) {
  PhaseStopping phase;
  phase.started_at = std::move(started_at);
  phase.command = command;
  return phase;
}

// A restart keeps the container id but changes the start time, so both must match. An absent start
// time gives false, while an unreadable one is an error, so that it is not taken for another run.
ActionResult<bool> is_same_run_generation(const engine::InspectedContainer& container, std::string_view started_at,
                                          std::string_view container_id) {
  if (container.id != container_id) return false;
  auto started = parse_started_at(container.state.started_at);
  if (!started) return std::unexpected(std::move(started.error()));
  return *started && **started == started_at;
}

// An unreadable start time counts as not exited. The flags are checked beside the status, so a
// container between two states does not pass.
bool run_has_exited(const engine::InspectedContainer& container, std::string_view started_at,
                    std::string_view container_id) {
  auto same = is_same_run_generation(container, started_at, container_id);
  const auto& s = container.state;
  return same && *same && s.status == "exited" && !s.running && !s.restarting && !s.paused && !s.dead;
}

asio::awaitable<ActionResult<Value>> command_stop_branch(ExecutorCall& call, const TargetRun& target) {
  const auto& admitted = target.container.state;
  if (!admitted.running && !admitted.paused) {
    // The run is already over, so the answer is given without opening the control, recording a
    // phase or typing anything.
    if (admitted.status == "exited") co_return stop_result_with_mode(entry_of(call), false);
    co_return std::unexpected(ActionError::unknown(std::string(kCommandStopNotVerified)));
  }
  if (!admitted.running || admitted.paused) {
    co_return std::unexpected(ActionError::unavailable(std::string(kConsoleNotWritable)));
  }
  // Opened before the phase is recorded and the input typed. A request that arrives during the
  // typing stays in the channel until the first look at the Engine is done, and the guard closes
  // the control on every return below.
  auto opened = open_force_stop_control(call.context, call.request.instance_id, target.run.run_id);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  StopWaitGuard guard = std::move(*opened);

  CommandStop command{target.container.id, target.run.run_id, deadline_epoch_ms(kCommandStopSeconds, 0), false};
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(kCommandStopSeconds);
  const std::optional<Phase> next_phase = Phase(new_command_stop_record(target.run.started_at, command));
  auto announced = co_await record_operation_phase(call.lock, call.data, call.task_id, next_phase);
  if (!announced) co_return std::unexpected(std::move(announced.error()));

  std::optional<std::string> note;
  std::optional<engine::RawStream> stream;
  std::optional<ActionResult<engine::RawStream>> written = co_await write_before(call, target, deadline);
  // A failed or late write does not end the stop: the input may have arrived, or the run may end
  // by itself. The reason is kept as a note for a later failure, and the wait goes on.
  if (!written) {
    note = std::string(kConsoleWriteTimedOut);
  } else if (!*written) {
    note = std::move(written->error().message);
  } else {
    stream.emplace(std::move(**written));
  }
  if (!stream) co_return co_await stop_by_console_command(call, target, guard, command, deadline, note);
  // `stream` lives in this coroutine's frame, so the drain's reference to it stays valid until the
  // stop is settled.
  co_return co_await stop_with_drain(call, target, guard, command, deadline, note, *stream);
}

}  // namespace vantreel::lifecycle
