// The takeover capture of an attach session and the ledger checks it relies
// on.
#include <array>
#include <chrono>
#include <exception>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vantreel/engine/attach.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/terminal/attach.hpp"
#include "vantreel/terminal/capture.hpp"

namespace vantreel::terminal {

using reconcile::find_instance;
using reconcile::parse_started_at;
using reconcile::reconcile_pending_operation;

namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;
using Kind = CaptureVerdict::Kind;

// Marks the errors that say nothing about the run. check_capture_generation answers these with a
// default verdict, so the capture tries again, while other errors end it.
bool unsure(const ActionError& error) {
  return error.kind == ActionErrorKind::Unavailable || error.kind == ActionErrorKind::Unknown;
}

ombrel::Async<void> pause(std::chrono::milliseconds d) {
  const Clock::duration wait = d;
  co_await ombrel::sleep_for(wait);
}

ombrel::Async<void> park_forever() {
  ombrel::Notify never;
  co_await never.wait(never.epoch());
}

// Tells three outcomes apart. timed_out means the deadline passed and `read` is not to be used.
// Otherwise `read` holds a byte count, where zero is the end of the stream, or a read error.
struct TimedRead {
  bool timed_out = false;
  std::expected<std::size_t, std::error_code> read = std::size_t{0};
};

// A read raced against a deadline. Bytes that a read delivered are never
// dropped, even when the deadline came first.
ombrel::Async<TimedRead> read_before(engine::RawStream& stream, std::span<char> buffer, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // The group completes after both the read and the timer have ended, so nothing writes into
  // `buffer` once this coroutine has returned.
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(ex, stream.read_some(buffer), asio::deferred), timer.async_wait(asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  TimedRead out;
  const std::exception_ptr& failure = std::get<1>(results);
  if (failure) std::rethrow_exception(failure);
  out.read = std::get<2>(results);
  const bool got_bytes = out.read && *out.read > 0;
  const bool read_first = std::get<0>(results)[0] == 0;
  // Bytes count whichever side finished first: if the timer fires but the read still brought 12
  // bytes, this is a read of 12. An error or a zero after the timer came first is a time-out,
  // because a cancelled read reports an error too.
  out.timed_out = !got_bytes && !read_first;
  co_return out;
}

ombrel::Async<JournalWorkResult<JournalWriter>> append_gap(JournalWriter writer) {
  std::string nothing;
  auto appending = append_capture_chunk(std::move(writer), std::move(nothing));
  auto appended = co_await std::move(appending);
  co_return appended;
}

}  // namespace

// The caller holds the ledger lock through `ledger`. The result is taken from the ledger only
// after the pending operation has been reconciled, so it does not rest on a start or stop that was
// cut short.
ombrel::Async<ActionResult<RunTerminalState>> check_run_terminal_state(const core::Uuid& instance_id,
                                                                       const core::Uuid& run_id,
                                                                       const DockerContext& context,
                                                                       LedgerTransaction& ledger) {
  using Result = ActionResult<RunTerminalState>;
  auto read = co_await ledger.load();
  if (!read) co_return Result(std::unexpected(std::move(read.error())));
  if (auto open = ledger.refuse_while_retiring(); !open) co_return Result(std::unexpected(std::move(open.error())));
  Data& data = ledger.edit();
  auto checked = co_await check_owner_socket_binding(context, data.engine);
  if (!checked) co_return Result(std::unexpected(std::move(checked.error())));
  engine::EngineClient client = checked->client;
  // This may change `data`, so the instance and its runs are looked up only afterwards.
  auto reconciled = co_await reconcile_pending_operation(context, client, ledger.lock(), data, instance_id);
  if (!reconciled) co_return Result(std::unexpected(std::move(reconciled.error())));
  for (const auto& op : data.operations) {
    // An operation that is still pending after the reconcile leaves open which run the container
    // belongs to, so no answer is given.
    if (op.second.instance_id == instance_id && op.second.pending()) {
      co_return Result(std::unexpected(ActionError::unavailable(std::string(kGenerationUnverified))));
    }
  }
  auto entry = find_instance(data, instance_id);
  if (!entry) co_return Result(std::unexpected(std::move(entry.error())));
  const Run* target = nullptr;
  // The run may be the current one or an earlier one from the history. A session can therefore
  // still be opened on a run that has already been replaced.
  const auto& current = (*entry)->instance.run;
  if (current && current->run_id == run_id) {
    target = &*current;
  } else if (auto it = (*entry)->history.find(run_id); it != (*entry)->history.end()) {
    target = &it->second;
  }
  if (target == nullptr) co_return Result(std::unexpected(ActionError::missing(std::string(kUnknownRun))));
  // In these two states the start time and exit code are not settled yet. The error is
  // Unavailable, so the caller may ask again.
  if (target->state == InstanceState::Starting || target->state == InstanceState::Unknown) {
    co_return Result(std::unexpected(ActionError::unavailable(std::string(kRunStateUnconfirmed))));
  }
  // The result holds its own values, so it can be used after the lock has been released.
  co_return RunTerminalState{target->container_id, target->started_at, target->exit_code, std::move(client),
                             target->state == InstanceState::Running};
}

// Success returns the lock itself. The caller keeps it while opening the journal, so the run
// cannot be removed from the ledger between this check and the opening.
ombrel::Async<ActionResult<OperationsLock>> check_capture_allowed(const StatePaths& paths, core::Uuid instance_id,
                                                                  core::Uuid run_id) {
  auto ledger = co_await LedgerTransaction::open(paths);
  if (!ledger) co_return std::unexpected(std::move(ledger.error()));
  if (auto open = ledger->refuse_while_retiring(); !open) co_return std::unexpected(std::move(open.error()));
  auto entry = find_instance(ledger->data(), instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const auto& current = (*entry)->instance.run;
  if (!(current && current->run_id == run_id) && !(*entry)->history.contains(run_id)) {
    co_return std::unexpected(ActionError::missing(std::string(kRunGoneForCapture)));
  }
  co_return std::move(*ledger).release();
}

// Asks the ledger about the run when the container is missing or no longer matches. Only a run
// recorded as not running, with the same container and start time, is Settled. Everything else
// that is not a firm error stays open.
ombrel::Async<ActionResult<CaptureVerdict>> check_capture_generation(const DockerContext& context,
                                                                     const core::Uuid& instance_id,
                                                                     const core::Uuid& run_id,
                                                                     const RunTerminalState& target) {
  using Result = ActionResult<CaptureVerdict>;
  auto ledger = LedgerTransaction::take_lock(context.paths);
  if (!ledger) {
    if (unsure(ledger.error())) co_return CaptureVerdict{};
    co_return Result(std::unexpected(std::move(ledger.error())));
  }
  auto state = co_await check_run_terminal_state(instance_id, run_id, context, *ledger);
  // Assigning an error destroys the transaction and releases the lock early. `state` does not need
  // it any more.
  ledger = std::unexpected(ActionError{});  // released
  if (!state) {
    if (unsure(state.error())) co_return CaptureVerdict{};
    co_return Result(std::unexpected(std::move(state.error())));
  }
  // A ledger that still says running contradicts what the engine has shown, so no end is derived
  // from it.
  if (state->running || state->container_id != target.container_id || state->started_at != target.started_at) {
    co_return CaptureVerdict{};
  }
  // A bare Run carries the exit code into end_status_of, so the rule for a missing code stays in
  // one place.
  Run record;
  record.exit_code = state->exit_code;
  co_return CaptureVerdict{Kind::Settled, end_status_of(record)};
}

// Combines the state taken at the opening with a fresh inspection. Only an Attachable verdict
// permits an attach, and Exited and Settled carry the status that ends the journal.
ombrel::Async<ActionResult<CaptureVerdict>> check_capture_target(const RunTerminalState& target,
                                                                 const engine::EngineClient& client,
                                                                 const core::Uuid& instance_id,
                                                                 const core::Uuid& run_id,
                                                                 const DockerContext& context) {
  // The ledger had already recorded the end when the session opened, so the engine is not asked
  // and no attach takes place.
  if (!target.running) {
    Run record;
    record.exit_code = target.exit_code;
    co_return CaptureVerdict{Kind::Exited, end_status_of(record)};
  }
  auto inspected = co_await engine::inspect_container(client, target.container_id);
  if (!inspected) {
    // A 404 means the container is gone, and only the ledger can tell how the run ended. Other
    // inspection errors may pass and give the default verdict.
    if (inspected.error().kind() == engine::DockerErrorKind::Http && inspected.error().status() == 404) {
      auto generation = co_await check_capture_generation(context, instance_id, run_id, target);
      co_return generation;
    }
    co_return CaptureVerdict{};
  }
  auto started = parse_started_at(inspected->state.started_at);
  // The id alone is not enough, since a restart keeps it. The start time ties the container to
  // this one run.
  const bool same = inspected->id == target.container_id && started && *started && **started == target.started_at;
  if (!same) {
    auto generation = co_await check_capture_generation(context, instance_id, run_id, target);
    co_return generation;
  }
  const auto& s = inspected->state;
  const CaptureVerdict transient{Kind::Transient, {}};
  if (s.restarting || s.paused) co_return transient;
  if (!s.running) {
    if (s.status == "dead" || s.status == "exited") co_return CaptureVerdict{Kind::Exited, end_status_of(*inspected)};
    // Neither running nor ended, for example a container that was only created. Look again later.
    co_return transient;
  }
  if (s.dead || !inspected->tty || !inspected->open_stdin || inspected->stdin_once) co_return transient;
  co_return CaptureVerdict{Kind::Attachable, {}};
}

// First becomes the journal's only writer, then attaches and copies output into it until the run
// has ended. A return means failure. On success it parks, because a return would decide the
// session's race before forward has sent the end entry.
ombrel::Async<ombrel::StreamError> attach_and_capture(core::Uuid instance_id, core::Uuid run_id,
                                                     const DockerContext& context, RunTerminalState target,
                                                     std::filesystem::path journal_dir) {
  const engine::EngineClient client = target.client;
  const std::string_view writer_lock = "writer.lock";
  std::optional<JournalWriter> w;
  // Take the journal over once nobody writes it.
  while (!w) {
    // The probe looks at the writer lock before the ledger is opened, so a session waiting behind
    // another writer does not lock the ledger in each round.
    auto probing = [journal_dir, writer_lock]() { return probe_journal_lock(journal_dir, writer_lock); };
    auto held = co_await run_journal_work(std::move(probing));
    if (!held) co_return held.error();
    if (*held) {
      co_await pause(kCaptureShortPause);
      continue;
    }
    auto allowed = co_await check_capture_allowed(context.paths, instance_id, run_id);
    if (!allowed) {
      // An Unavailable ledger is retried. Other errors, such as a run that has been removed, end
      // the session.
      if (allowed.error().kind != ActionErrorKind::Unavailable) co_return stream_error_of_action(allowed.error());
      co_await pause(kCaptureShortPause);
      continue;
    }
    auto lock = std::make_shared<OperationsLock>(std::move(*allowed));
    // The job shares the operations lock, so the run stays in the ledger until the journal has
    // been opened.
    auto open = [journal_dir, lock]() mutable {
      auto writer = open_journal_writer(journal_dir);
      lock.reset();
      return writer;
    };
    auto opened = co_await run_journal_work(std::move(open));
    if (!opened) co_return opened.error();
    // Another writer can take the journal between the probe and this opening. Go back and wait for
    // that one.
    if (!*opened) {
      co_await pause(kCaptureShortPause);
      continue;
    }
    w.emplace(std::move(**opened));
  }
  // The previous writer has already ended the journal. Nothing is left to capture, and forward
  // delivers what is stored.
  if (!w->status.is_live()) {
    co_await park_forever();
    co_return ombrel::StreamError{};
  }
  // Output between the previous writer and this one may be lost.
  {
    auto marked = co_await append_gap(std::move(*w));
    w.reset();
    if (!marked) co_return marked.error();
    w.emplace(std::move(*marked));
  }

  JournalStatus end = JournalStatus::live();
  // Held only while attached to a container that is confirmed as running.
  std::optional<core::UniqueFd> live_lock;
  std::optional<engine::RawStream> stream;
  std::array<char, kMaxJournalRecord> buffer{};
  bool ended = false;  // go to the end of the journal
  // Each round makes one connection. A lost connection leaves a gap marker and starts a new round,
  // while a known end leaves the loop with `end` set.
  while (!ended) {
    auto verdict = co_await check_capture_target(target, client, instance_id, run_id, context);
    if (!verdict) co_return stream_error_of_action(verdict.error());
    if (verdict->kind == Kind::Transient || verdict->kind == Kind::Unconfirmed) {
      co_await pause(kCaptureLongPause);
      continue;
    }
    if (verdict->kind == Kind::Exited || verdict->kind == Kind::Settled) {
      end = verdict->end;
      break;
    }
    auto attached = co_await engine::attach_container(client, target.container_id, false);
    if (!attached) {
      const auto& e = attached.error();
      // The container may just have vanished or the answer may be unclear. The check at the top of
      // the next round decides what that means.
      if (e.kind() == engine::DockerErrorKind::Uncertain ||
          (e.kind() == engine::DockerErrorKind::Http && e.status() == 404)) {
        co_await pause(kCaptureLongPause);
        continue;
      }
      co_return ombrel::StreamError{ombrel::StreamErrorCode::Unavailable,
                                    fmt::format("附着原 Docker 容器失败：{}", engine::to_string(e))};
    }
    stream.emplace(std::move(*attached));
    // The container may have ended or restarted between the first check and the attach, so the new
    // stream is read only after a second check.
    auto again = co_await check_capture_target(target, client, instance_id, run_id, context);
    if (!again) co_return stream_error_of_action(again.error());
    std::optional<Clock::time_point> end_grace;
    if (again->kind == Kind::Transient || again->kind == Kind::Unconfirmed) {
      stream.reset();
      co_await pause(kCaptureLongPause);
      continue;
    }
    if (again->kind == Kind::Settled) {
      end = again->end;
      break;
    }
    if (again->kind == Kind::Exited) {
      end = again->end;
      // The run ended after the attach, so its last output may still be on the stream. Read on,
      // but only for the grace period.
      end_grace = Clock::now() + kCaptureEndGrace;
    } else {
      auto dir = journal_dir;
      auto taking = [dir]() { return hold_live_lock(dir); };
      auto held = co_await run_journal_work(std::move(taking));
      if (!held) co_return held.error();
      live_lock.emplace(std::move(*held));
    }

    auto next_check = Clock::now() + kCaptureInspectPeriod;
    bool lose = false;
    bool gap_then_end = false;
    for (;;) {
      // Whenever `end` is not live at this point, end_grace has been set along with it, so the
      // dereference is valid.
      const auto deadline = end.is_live() ? next_check : *end_grace;
      // Checked before each read because a read that brings bytes does not count as a time-out.
      // Without this, steady output would put off the inspection and the end of the grace without
      // limit.
      bool timed_out = Clock::now() >= deadline;
      TimedRead got;
      if (!timed_out) {
        got = co_await read_before(*stream, buffer, deadline);
        timed_out = got.timed_out;
      }
      if (!timed_out && got.read && *got.read > 0) {
        std::string bytes(buffer.data(), *got.read);
        auto appending = append_capture_chunk(std::move(*w), std::move(bytes));
        auto appended = co_await std::move(appending);
        w.reset();
        if (!appended) co_return appended.error();
        w.emplace(std::move(*appended));
        continue;
      }
      if (!timed_out && got.read) {  // end of stream
        if (!end.is_live()) {
          ended = true;
          break;
        }
        // The stream ended while the run counted as running. If the container has exited,
        // everything was read and the journal can end without a gap. Otherwise the connection was
        // lost.
        auto seen = co_await check_capture_target(target, client, instance_id, run_id, context);
        if (!seen) co_return stream_error_of_action(seen.error());
        if (seen->kind == Kind::Exited) {
          end = seen->end;
          ended = true;
          break;
        }
        lose = true;
        break;
      }
      if (!timed_out) {  // read error
        if (!end.is_live()) {
          gap_then_end = true;
          break;
        }
        lose = true;
        break;
      }
      // The grace has run out with the stream still open. The rest is given up and marked as a
      // gap.
      if (!end.is_live()) {
        gap_then_end = true;
        break;
      }
      auto seen = co_await check_capture_target(target, client, instance_id, run_id, context);
      if (!seen) co_return stream_error_of_action(seen.error());
      if (seen->kind == Kind::Attachable || seen->kind == Kind::Transient) {
        next_check = Clock::now() + kCaptureInspectPeriod;
        continue;
      }
      if (seen->kind == Kind::Unconfirmed) {
        lose = true;
        break;
      }
      if (seen->kind == Kind::Exited) {
        // The run is over, so the live lock goes at once, while reading continues until the stream
        // ends or the grace is over.
        live_lock.reset();
        end = seen->end;
        end_grace = Clock::now() + kCaptureEndGrace;
        next_check = Clock::now() + kCaptureInspectPeriod;
        continue;
      }
      // The container is gone or replaced, so the rest of the stream cannot be tied to this run.
      // The end comes from the ledger, with a gap before it.
      end = seen->end;  // Settled
      gap_then_end = true;
      break;
    }
    if (gap_then_end || lose) {
      if (lose) {
        // Drop the lock and the stream before the gap is written, since nothing is captured until
        // the next attach.
        live_lock.reset();
        stream.reset();
      }
      // Marks what may be missed, either up to the next attach or for good before the end.
      auto marked = co_await append_gap(std::move(*w));
      w.reset();
      if (!marked) co_return marked.error();
      w.emplace(std::move(*marked));
      if (gap_then_end) break;
      co_await pause(kCaptureLongPause);
      continue;
    }
  }
  live_lock.reset();
  stream.reset();
  // Both the live lock and the stream are gone by now, and `end` is no longer live on any path
  // that leads here.
  auto ending = end_capture_journal(std::move(*w), end);
  w.reset();
  auto finished = co_await std::move(ending);
  if (!finished) co_return finished.error();
  // The end is published, and forward finishes the session once it has sent it.
  co_await park_forever();
  co_return ombrel::StreamError{};
}

}  // namespace vantreel::terminal
