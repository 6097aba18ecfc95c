// The start capture: from the start's confirmation to the end of the run's
// journal, reading the start's own read-only attach.
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/time.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/terminal/capture.hpp"

namespace vantreel::terminal {

using reconcile::parse_started_at;

namespace {

using Clock = std::chrono::steady_clock;
using Events = std::vector<engine::ContainerEvent>;

}  // namespace

// An exit code outside the 32-bit range becomes an end without a code instead of being cut down. A
// code of 137 is kept, while 4294967296 would turn into a false 0 if it were narrowed.
JournalStatus end_status_of(const engine::InspectedContainer& container) {
  const std::int64_t code = container.state.exit_code;
  if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max()) {
    return JournalStatus::ended();
  }
  return JournalStatus::exited(static_cast<std::int32_t>(code));
}

// A run record without an exit code gives an end without one, so an unknown code is not reported
// as 0.
JournalStatus end_status_of(const Run& run) {
  return run.exit_code ? JournalStatus::exited(*run.exit_code) : JournalStatus::ended();
}

// Gives nanoseconds since 1970, or nothing for text that does not parse, for times before 1970 and
// for values that do not fit. Two seconds and 5 nanoseconds become 2000000005.
std::optional<std::uint64_t> started_at_nanos(std::string_view started_at) {
  auto t = core::parse_rfc3339(started_at);
  if (!t || t->seconds < 0) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto seconds = static_cast<std::uint64_t>(t->seconds);
  // Tests the limit by division, so the product below cannot overflow. The largest second accepted
  // is 9223372036, and there only with up to 854775807 nanoseconds.
  if (seconds > (kMax - t->nanos) / 1'000'000'000u) return std::nullopt;
  return seconds * 1'000'000'000u + t->nanos;
}

// Accepts exactly the events of one start: our attach, the start, and possibly the death after it.
// One more attach or start in the window makes it fail.
bool check_start_events(const Events& events, std::uint64_t attach_time, std::uint64_t after, std::uint64_t start_time,
                        bool exited) {
  using Kind = engine::ContainerEventKind;
  if (events.size() != 2 && events.size() != 3) return false;
  if (events[0].kind != Kind::Attach || events[0].time_nano != attach_time) return false;
  if (events[1].kind != Kind::Start) return false;
  // The times must be in order, for example attach 100, after 101, start time 150 and start event
  // 151. The start time may equal either of its neighbours, but the attach must lie strictly
  // before `after`.
  if (!(attach_time < after && after <= start_time && start_time <= events[1].time_nano)) return false;
  // With no death event the run must not be recorded as exited. The other way round is fine: a
  // death may follow although the record still says running.
  if (events.size() == 2) return !exited;
  return events[2].kind == Kind::Die;
}

// Returns a writer only if each check succeeds. Any doubt gives an empty result and no error, so
// the caller learns that there is no start capture but not why.
ombrel::Async<std::optional<JournalWriter>> confirm_start_for_capture(const StartAnchor& anchor, const Run& run,
                                                                      const std::filesystem::path& journal_dir,
                                                                      const engine::EngineClient& client,
                                                                      const OperationsLock& lock) {
  // The wall clock must have moved as the monotonic clock did since the anchor.
  const auto now = epoch_nanos_fit();
  if (!now || *now < anchor.since) co_return std::nullopt;
  // The difference is capped at the signed maximum before the cast, so a huge jump of the clock
  // stays a large positive number and fails the tolerance test.
  const auto wall = static_cast<std::int64_t>(std::min<std::uint64_t>(*now - anchor.since, INT64_MAX));
  const auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - anchor.started).count();
  // Subtracts the smaller from the larger, so a jump in either direction counts. 5.2 seconds of
  // wall time against 5.0 of monotonic time is a drift of 0.2 seconds. The event times compared
  // below rely on an unshifted wall clock.
  const auto drift = wall > mono ? wall - mono : mono - wall;
  if (drift > std::chrono::nanoseconds(kStartClockTolerance).count()) co_return std::nullopt;

  auto events = co_await engine::query_container_events(client, run.container_id, anchor.since, *now);
  if (!events) co_return std::nullopt;
  const auto start_time = started_at_nanos(run.started_at);
  if (!start_time) co_return std::nullopt;
  const bool exited = run.state == InstanceState::Exited;
  if (!check_start_events(*events, anchor.attach_time, anchor.after, *start_time, exited)) co_return std::nullopt;

  auto identity = co_await engine::check_engine_identity(client);
  if (!identity) co_return std::nullopt;

  auto held = lock.duplicate();
  if (!held) co_return std::nullopt;
  // The job carries a share of the duplicated lock, so the operations lock stays held at least
  // until the journal has been opened, even if this coroutine is gone by then.
  auto shared_lock = std::make_shared<OperationsLock>(std::move(*held));
  auto open = [journal_dir, shared_lock]() mutable {
    auto writer = open_journal_writer(journal_dir);
    shared_lock.reset();
    return writer;
  };
  auto opened = co_await run_journal_work(std::move(open));
  if (!opened || !*opened) co_return std::nullopt;
  JournalWriter writer = std::move(**opened);
  // A start capture must begin with an empty, live journal. One that has records or has ended
  // belongs to an earlier writer.
  if (!writer.status.is_live() || writer.last_sequence != 0) co_return std::nullopt;
  co_return std::optional<JournalWriter>(std::move(writer));
}

// Consumes the writer and gives it back only on success, so after a failure the caller has none
// left to write with. Callers pass empty bytes to record a gap.
ombrel::Async<JournalWorkResult<JournalWriter>> append_capture_chunk(JournalWriter writer, std::string bytes) {
  auto shared = std::make_shared<JournalWriter>(std::move(writer));
  auto op = [shared, bytes = std::move(bytes)]() {
    // Copied first, because the append moves the writer and its directory away.
    const std::filesystem::path dir = shared->directory;
    auto appended = append_journal_record(std::move(*shared), bytes);
    // Sent from inside the job and only after a successful append, so a reader that wakes finds
    // the record and the signal does not depend on the caller still waiting.
    if (appended) notify_journal_published(dir);
    return appended;
  };
  auto appended = co_await run_journal_work(std::move(op));
  co_return appended;
}

// The writer is consumed for good, so nothing can be appended after the end. Readers are notified
// here as well, otherwise they would see the end only after their pause.
ombrel::Async<JournalWorkResult<void>> end_capture_journal(JournalWriter writer, JournalStatus status) {
  auto shared = std::make_shared<JournalWriter>(std::move(writer));
  auto op = [shared, status]() {
    const std::filesystem::path dir = shared->directory;
    auto ended = end_journal(std::move(*shared), status);
    if (ended) notify_journal_published(dir);
    return ended;
  };
  auto ended = co_await run_journal_work(std::move(op));
  co_return ended;
}

namespace {

ombrel::Async<JournalWorkResult<core::UniqueFd>> take_live_lock(std::filesystem::path dir) {
  auto op = [dir]() { return hold_live_lock(dir); };
  auto held = co_await run_journal_work(std::move(op));
  co_return held;
}

// Failed covers an engine error as well as a container that no longer shows this run. Running also
// covers states of the same run that are neither restarting, dead nor exited.
enum class Inspection { Failed, Exited, Running };

struct Inspected {
  Inspection kind = Inspection::Failed;
  // Has a meaning only when kind is Exited.
  JournalStatus end;
};

// One inspection of the run's container within the inspection limit.
ombrel::Async<Inspected> inspect_run(engine::EngineClient client, std::string container_id, std::string started_at) {
  client.set_request_timeout(kCaptureInspectLimit);
  auto inspected = co_await engine::inspect_container(client, container_id);
  if (!inspected) co_return Inspected{};
  const auto& state = inspected->state;
  if (state.restarting || state.dead) co_return Inspected{};
  auto started = parse_started_at(state.started_at);
  // A restarted container keeps its id but has a new start time. Such a container counts as
  // Failed, so the exit code of another run is not written into this journal.
  if (!started || !*started || **started != started_at) co_return Inspected{};
  if (!state.running && state.status == "exited") co_return Inspected{Inspection::Exited, end_status_of(*inspected)};
  co_return Inspected{Inspection::Running, {}};
}

}  // namespace

// Each round updates what is known about the end, empties the buffer into the journal, and only
// then reads on or finishes. `end` stays live until the exit is known, and end_grace is set once,
// when either the exit is known or the attach is gone.
ombrel::Async<JournalWorkResult<void>> run_startup_capture(Run run, StartupBuffer buffer,
                                                          std::filesystem::path journal_dir, JournalWriter writer,
                                                          engine::EngineClient client) {
  using Result = JournalWorkResult<void>;
  JournalStatus end = run.state == InstanceState::Exited ? end_status_of(run) : JournalStatus::live();
  std::optional<core::UniqueFd> live_lock;
  // The live lock is held only while the run counts as running and its attach is open. The loop
  // drops it as soon as one of the two no longer holds.
  if (end.is_live() && buffer.attach) {
    auto taking = take_live_lock(journal_dir);
    auto held = co_await with_startup_reader(buffer, std::move(taking));
    if (!held) co_return Result(std::unexpected(std::move(held.error())));
    live_lock.emplace(std::move(*held));
  }
  auto next_check = Clock::now() + kCaptureInspectPeriod;
  std::optional<Clock::time_point> end_grace;
  // The writer moves into each append and comes back with its result.
  std::optional<JournalWriter> w(std::move(writer));

  for (;;) {
    bool inspect = true;
    if (!(end.is_live() && buffer.attach)) {
      live_lock.reset();
      if (!end_grace) end_grace = Clock::now() + kCaptureEndGrace;
      // Time is up. An attach that is still open is closed and its unread rest counts as lost. A
      // run whose end is still unknown is marked as failed too, which leads to the return that
      // leaves the journal live.
      if (Clock::now() >= *end_grace) {
        if (buffer.attach) {
          buffer.attach.reset();
          buffer.read_failed = true;
        }
        if (end.is_live()) buffer.read_failed = true;
      }
      if (!end.is_live()) inspect = false;
    }
    if (inspect && buffer.read_failed) inspect = false;
    // While there is something to read or write, inspections keep to their period. With the attach
    // gone and the buffer empty, the exit is the only open question, so it is asked at once.
    if (inspect && Clock::now() < next_check && (buffer.attach || !buffer.empty())) inspect = false;

    if (inspect) {
      auto inspecting = inspect_run(client, run.container_id, run.started_at);
      Inspected seen = co_await with_startup_reader(buffer, std::move(inspecting));
      if (seen.kind == Inspection::Failed) {
        buffer.attach.reset();
        buffer.read_failed = true;
      } else if (seen.kind == Inspection::Exited) {
        end = seen.end;
      } else if (!buffer.attach) {
        // The stream has ended but the container still counts as running, so its exit may be about
        // to show. The short pause keeps the loop from asking without a break until the grace runs
        // out.
        co_await ombrel::sleep_for(kCaptureShortPause);
      }
      next_check = Clock::now() + kCaptureInspectPeriod;
    }

    // Drain. The overflow flag is read and cleared together with taking the
    // next record's bytes: a gap marker (when bytes were dropped) and then
    // that record. Bytes dropped while the two appends run set the flag
    // again and are marked before the record after, so under a flood every
    // other record still carries output.
    if (buffer.overflowed || !buffer.empty()) {
      const bool dropped = std::exchange(buffer.overflowed, false);
      std::string piece = buffer.take_front(kMaxJournalRecord);
      std::vector<std::string> records;
      // The empty record is the gap marker and must come before the bytes that followed the loss.
      // An overflow with 10 bytes left in the buffer gives two records, the marker and then those
      // 10 bytes.
      if (dropped) records.emplace_back();
      if (!piece.empty()) records.push_back(std::move(piece));
      for (auto& record : records) {
        auto appending = append_capture_chunk(std::move(*w), std::move(record));
        // The attach is still read during the append, so a slow disk does not stop the intake.
        auto appended = co_await with_startup_reader(buffer, std::move(appending));
        w.reset();
        if (!appended) co_return Result(std::unexpected(std::move(appended.error())));
        w.emplace(std::move(*appended));
      }
      // Start over until the buffer is empty. The code below may finish the journal and must not
      // do so with bytes left.
      continue;
    }
    if (buffer.attach) {
      const auto deadline = end_grace ? *end_grace : next_check;
      co_await read_startup_until(buffer, deadline);
      continue;
    }
    // The buffer is empty here, so this marker stands after everything that was received.
    if (buffer.read_failed) {
      std::string gap;
      auto marking = append_capture_chunk(std::move(*w), std::move(gap));
      auto marked = co_await std::move(marking);
      w.reset();
      if (!marked) co_return Result(std::unexpected(std::move(marked.error())));
      if (end.is_live()) co_return Result();  // left live for a takeover
      w.emplace(std::move(*marked));
      break;
    }
    // The attach ended without an error but no exit has been seen, so go round and inspect again.
    if (end.is_live()) continue;
    // A run that ended without a single record gets a gap marker before its end, so its journal
    // does not consist of the end alone.
    if (w->last_sequence == 0) {
      std::string gap;
      auto marking = append_capture_chunk(std::move(*w), std::move(gap));
      auto marked = co_await std::move(marking);
      w.reset();
      if (!marked) co_return Result(std::unexpected(std::move(marked.error())));
      w.emplace(std::move(*marked));
    }
    break;
  }
  live_lock.reset();
  auto ending = end_capture_journal(std::move(*w), end);
  auto ended = co_await std::move(ending);
  co_return ended;
}

ombrel::Async<void> startup_capture_task(Run run, StartupBuffer buffer, std::filesystem::path journal_dir,
                                         JournalWriter writer, engine::EngineClient client) {
  // Taken before `run` is moved into the capture, because the warning below needs it.
  const std::string run_id = run.run_id.str();
  auto capture = run_startup_capture(std::move(run), std::move(buffer), std::move(journal_dir), std::move(writer),
                                     std::move(client));
  auto result = co_await std::move(capture);
  if (!result) {
    std::fputs(fmt::format("WARN vantreel 代次 {} 采集终止：{}，请重新订阅核对缺口\n", run_id, result.error().message).c_str(),
               stderr);
  }
}

}  // namespace vantreel::terminal
