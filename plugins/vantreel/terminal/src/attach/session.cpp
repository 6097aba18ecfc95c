// The terminalAttach session: opening, the race of forwarding, control and
// capture, and the input sequence.
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "ombrel/stream.hpp"
#include "vantreel/terminal/attach.hpp"

namespace vantreel::terminal {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;
using Batch = std::vector<JournalEntry>;
using ombrel::StreamError;
using ombrel::StreamOutcome;

StreamError unavailable(std::string_view text) { return {ombrel::StreamErrorCode::Unavailable, std::string(text)}; }
StreamError invalid(std::string_view text) { return {ombrel::StreamErrorCode::InvalidArgument, std::string(text)}; }

// The Notify is local, so nothing else can notify it and the wait ends only by cancellation. The
// bool result exists so that the coroutine can go through with_drain and co_spawn like one that
// returns a value.
ombrel::Async<bool> park_forever() {
  ombrel::Notify never;
  co_await never.wait(never.epoch());
  co_return true;
}

// The values one session holds for its whole life. Its three activities
// run on the session's strand and share them without locks.
struct Session {
  // Members are initialised in the order of their declaration. cursor therefore reads this->open,
  // since the parameter of the same name has been moved from by then, and wake must stay declared
  // before controls, which takes it as an argument.
  Session(std::shared_ptr<DockerContext> context, ombrel::StreamContext stream, TerminalOpen open,
          RunTerminalState target, std::filesystem::path dir, std::shared_ptr<ombrel::Notify> published,
          std::uint64_t published_seen)
      : context(std::move(context)),
        stream(std::move(stream)),
        open(std::move(open)),
        target(std::move(target)),
        dir(std::move(dir)),
        cursor(this->open.after_seq),
        published(std::move(published)),
        published_seen(published_seen),
        wake(std::make_shared<ombrel::Notify>()),
        controls(1, wake),
        drain(kConsoleDrainBytes) {}

  std::shared_ptr<DockerContext> context;
  ombrel::StreamContext stream;
  TerminalOpen open;
  RunTerminalState target;
  std::filesystem::path dir;

  // The last sequence the client is known to have. It starts at the after_seq of the opening frame
  // and moves on only after a send succeeded, and each journal read asks for the entries after it.
  std::uint64_t cursor = 0;
  // True when the last batch was empty, which makes the next read pause first instead of reading
  // the journal in a tight loop.
  bool idle = false;
  // The capture in this process notifies it when it publishes a record of
  // this generation or ends its journal; its epoch as it was before the
  // last journal read started, so that a publish during that read ends the
  // pause after it at once.
  std::shared_ptr<ombrel::Notify> published;
  std::uint64_t published_seen = 0;
  // Notified by a control result and by a finished journal read.
  std::shared_ptr<ombrel::Notify> wake;
  // Holds one result. control reserves the place before it acts on a request, so a result that is
  // ready does not have to wait for room.
  ombrel::BoundedQueue<TerminalEvent> controls;

  std::uint64_t last_control = 0;
  // The connection for Input. It is opened by the first Input, kept for later ones and dropped
  // once its read side has ended. The capture reads through a connection of its own.
  std::optional<engine::RawStream> console;
  bool console_drained = false;  // its read side ended; dropped after the wait
  // Scratch space for bytes that are thrown away. Both drain_then_park and console_write use it,
  // but control awaits them one after the other, so the two uses do not overlap.
  std::vector<char> drain;
};

// The job owns copies of the path and the cursor, so it does not refer to this coroutine's frame
// or to the session while it runs.
ombrel::Async<JournalWorkResult<Batch>> read_batch(std::filesystem::path dir, std::uint64_t cursor) {
  auto reading = [dir, cursor]() { return read_journal_after(dir, cursor); };
  auto batch = co_await run_journal_work(std::move(reading));
  co_return batch;
}

// ---- forwarding

// A journal read started once and left to finish while control results are
// sent.
struct PendingRead {
  // Guards result and published_seen, which read_into stores together and next_batch takes
  // together.
  std::mutex m;
  std::optional<JournalWorkResult<Batch>> result;
  std::uint64_t published_seen = 0;  // the publish epoch before the read started
};

// The idle pause: kFollowPause at most, over as soon as the publish epoch
// differs from `seen`.
ombrel::Async<void> follow_pause(std::shared_ptr<ombrel::Notify> published, std::uint64_t seen) {
  const Clock::duration longest = kFollowPause;
  auto woken = published->wait(seen);
  co_await ombrel::with_deadline(std::move(woken), longest, ombrel::join_on_timeout);
}

// Everything comes in by value or shared pointer, so the reader does not depend on the frame of
// next_batch. The result is left in the slot and announced through wake, the same signal that a
// control result uses.
ombrel::Async<ombrel::Unit> read_into(std::shared_ptr<PendingRead> slot, std::shared_ptr<ombrel::Notify> wake,
                                      std::shared_ptr<ombrel::Notify> published, std::uint64_t seen,
                                      std::filesystem::path dir, std::uint64_t cursor, bool pause) {
  if (pause) {
    auto pausing = follow_pause(published, seen);
    co_await std::move(pausing);
  }
  // The epoch has to be taken before the read. If it is 7 here and a record is published during
  // the read, the epoch becomes 8 while 7 is stored, so the next pause ends at once. Taken after
  // the read, that record could wait for the whole pause.
  const std::uint64_t before = published->epoch();
  auto reading = read_batch(std::move(dir), cursor);
  auto batch = co_await std::move(reading);
  {
    std::lock_guard lock(slot->m);
    slot->result.emplace(std::move(batch));
    slot->published_seen = before;
  }
  // Notify only after the slot is filled and unlocked, because next_batch looks at the slot again
  // as soon as it wakes.
  wake->notify();
  co_return ombrel::Unit{};
}

// Does not wait: with an empty queue it reports success, so forward can call it before each entry
// at little cost.
ombrel::Async<StreamOutcome> send_waiting_control(Session& s) {
  std::optional<TerminalEvent> event = s.controls.try_recv();
  if (!event) co_return StreamOutcome{};
  auto sent = co_await send_terminal_event(*event, s.stream);
  co_return sent;
}

// The next batch; control results that come in meanwhile are sent at once.
ombrel::Async<JournalWorkResult<Batch>> next_batch(Session& s) {
  auto slot = std::make_shared<PendingRead>();
  auto ex = co_await asio::this_coro::executor;
  ombrel::JoinSet<ombrel::Unit> reader(ex);
  reader.spawn(read_into(slot, s.wake, s.published, s.published_seen, s.dir, s.cursor, s.idle));
  for (;;) {
    // Take the epoch before looking at the slot and the queue. A notification that arrives between
    // those looks and the wait below changes the epoch, so the wait returns at once and the
    // wake-up is not lost.
    const auto seen = s.wake->epoch();
    {
      std::lock_guard lock(slot->m);
      if (slot->result) {
        // This epoch belongs to the read being returned, and the pause before the next read
        // compares against it.
        s.published_seen = slot->published_seen;
        co_return std::move(*slot->result);
      }
    }
    std::optional<TerminalEvent> event = s.controls.try_recv();
    if (event) {
      auto sent = co_await send_terminal_event(*event, s.stream);
      // The send error travels in the batch's error type, and forward turns it back into the
      // stream outcome.
      if (!sent) co_return JournalWorkResult<Batch>(std::unexpected(std::move(sent.error())));
      continue;
    }
    co_await s.wake->wait(seen);
  }
}

// Sends the opened event, then batch after batch until the journal's end entry or the first failed
// send or read. `first` was read before the session existed, so a journal that cannot be read is
// reported without an opened event.
ombrel::Async<StreamOutcome> forward(Session& s, Batch first) {
  const TerminalEvent opened = TerminalOpened{s.open.run};
  auto sent = co_await send_terminal_event(opened, s.stream);
  if (!sent) co_return sent;
  Batch batch = std::move(first);
  for (;;) {
    // An empty batch means the client has caught up, so the next read may pause. After a batch
    // with entries the next read starts immediately, as more may be waiting.
    s.idle = batch.empty();
    for (auto& entry : batch) {
      // One waiting control result goes out before each entry, so a long batch of output does not
      // hold it back until the end.
      auto control = co_await send_waiting_control(s);
      if (!control) co_return control;
      if (auto* record = std::get_if<JournalRecord>(&entry)) {
        const TerminalEvent output = TerminalOutput{record->sequence, std::move(record->data)};
        sent = co_await send_terminal_event(output, s.stream);
        if (!sent) co_return sent;
        // Move the cursor only after the send, so that it never names a record that was not handed
        // to the stream.
        s.cursor = record->sequence;
      } else if (auto* gap = std::get_if<JournalGap>(&entry)) {
        // A gap reaches up to the entry before `next`. With next at 12 the marker says 11 and the
        // cursor becomes 11, so the following read asks for what comes after 11.
        const TerminalEvent marker = TerminalGap{gap->next - 1};
        sent = co_await send_terminal_event(marker, s.stream);
        if (!sent) co_return sent;
        s.cursor = gap->next - 1;
      } else {
        const JournalStatus status = std::get<JournalEnd>(entry).status;
        TerminalEnded ended;
        // The exit code is set only for a run that ended with a known one. For other end statuses
        // the field keeps its default.
        if (status.kind == JournalStatus::Kind::Exited) ended.exit_code = status.exit_code;
        const TerminalEvent last = ended;
        sent = co_await send_terminal_event(last, s.stream);
        // The end entry finishes forward, and with it the whole session, because the first
        // activity to finish decides the race.
        co_return sent;
      }
    }
    auto next = co_await next_batch(s);
    if (!next) co_return StreamOutcome(std::unexpected(std::move(next.error())));
    batch = std::move(*next);
  }
}

// ---- control

// Reads what the console connection sends back until it ends, then marks it
// drained and waits for ever. A read cut short because the wait it races
// finished first is no end: the connection stays for the next Input.
ombrel::Async<bool> drain_then_park(Session& s) {
  for (;;) {
    auto got = co_await s.console->read_some(s.drain);
    // The bytes are dropped on purpose. The client gets its output from the journal, and sending
    // these too would show it twice.
    if (got && *got > 0) continue;
    // A cancelled read can look like an ended one, so cancellation is ruled out before the
    // connection is marked as drained. Otherwise each finished wait would cost the session its
    // console.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none ||
        (!got && got.error() == std::errc::operation_canceled)) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    break;  // end of file or a read error
  }
  // Only the flag is set here. with_drain destroys the connection after both of its branches have
  // stopped using it.
  s.console_drained = true;
  // Returning here would win the race in with_drain and cancel `op`, although nothing is wrong
  // with `op` itself.
  auto parked = co_await park_forever();
  co_return parked;
}

// `op` while the console connection (when there is one) is drained; a
// connection whose read side ended is dropped afterwards.
template <class T>
ombrel::Async<T> with_drain(Session& s, ombrel::Async<T> op) {
  if (!s.console) {
    T value = co_await std::move(op);
    co_return value;
  }
  auto ex = co_await asio::this_coro::executor;
  auto running = asio::co_spawn(ex, std::move(op), asio::deferred);
  auto draining = asio::co_spawn(ex, drain_then_park(s), asio::deferred);
  // The first branch to finish cancels the other, and the group completes once both have ended.
  // The console can therefore be reset below without a read still running on it.
  auto results = co_await asio::experimental::make_parallel_group(std::move(running), std::move(draining))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (s.console_drained) {
    s.console.reset();
    s.console_drained = false;
  }
  // Indexes 1 and 2 hold the exception and the value of `op`. The exception of the drain, usually
  // its cancellation, is left unread.
  if (std::get<1>(results)) std::rethrow_exception(std::get<1>(results));
  co_return std::move(std::get<2>(results));
}

// Waits for the capture, takes the ledger lock, confirms the run, attaches if there is no console
// yet, writes, and confirms the run once more. The lock is held from where it is taken to the
// return. An error from here ends the session, since control passes it on.
ombrel::Async<std::expected<void, StreamError>> input_sequence(Session& s, const TerminalInput& input) {
  using Result = std::expected<void, StreamError>;
  const auto deadline = Clock::now() + kCaptureReadyWait;
  // This wait comes before the ledger lock because a takeover capture opens the ledger itself on
  // its way to going live. Waiting with the lock held could keep it from getting there.
  auto waiting = wait_for_capture_live(s.dir, deadline);
  auto ready = co_await with_drain(s, std::move(waiting));
  if (!ready) co_return Result(std::unexpected(std::move(ready.error())));
  if (!*ready) co_return Result(std::unexpected(unavailable(kCaptureNotReady)));
  if (input.data.empty() || input.data.size() > kMaxConsoleInput) co_return Result(std::unexpected(invalid(kInputSize)));

  auto ledger = LedgerTransaction::take_lock(s.context->paths);
  if (!ledger) co_return Result(std::unexpected(stream_error_of_action(ledger.error())));
  auto current = co_await check_run_terminal_state(s.open.instance_id, s.open.run_id, *s.context, *ledger);
  if (!current) co_return Result(std::unexpected(stream_error_of_action(current.error())));
  // Compares the run as it is now with the one the session opened with, so input does not go to a
  // later start of the same container.
  auto identity = check_control_run_identity(s.target, *current);
  if (!identity) co_return Result(std::unexpected(std::move(identity.error())));
  if (!s.console) {
    auto attached = co_await engine::attach_container(current->client, current->container_id, true);
    if (!attached) {
      co_return Result(std::unexpected(
          unavailable(fmt::format(fmt::runtime(kInputAttachFailed), engine::to_string(attached.error())))));
    }
    // The run may have changed while the attach was in progress. The new connection is kept only
    // if the same run is still running, and until then it stays in a local variable that is
    // dropped on each error return.
    auto again = co_await check_run_terminal_state(s.open.instance_id, s.open.run_id, *s.context, *ledger);
    if (!again) co_return Result(std::unexpected(stream_error_of_action(again.error())));
    if (!same_running_run(*current, *again)) co_return Result(std::unexpected(unavailable(kControlRunChanged)));
    s.console.emplace(std::move(*attached));
    s.console_drained = false;
  }
  const Clock::duration limit = kConsoleWriteLimit;
  auto written = co_await console_write(*s.console, input.data, limit, s.drain);
  // Part of the input may have arrived even so. The error therefore says unconfirmed, and nothing
  // here sends the bytes again.
  if (written != ConsoleWrite::Written) co_return Result(std::unexpected(unavailable(kInputUnconfirmed)));
  // A complete write still counts as unconfirmed unless the same run is found running afterwards.
  auto after = co_await check_run_terminal_state(s.open.instance_id, s.open.run_id, *s.context, *ledger);
  if (!after || !same_running_run(*current, *after)) co_return Result(std::unexpected(unavailable(kInputUnconfirmed)));
  co_return Result();
}

// Handles one request at a time, so results leave in the order of the requests. While it waits for
// a frame, a queue place or a resize, with_drain keeps the console connection read.
ombrel::Async<StreamOutcome> control(Session& s) {
  for (;;) {
    auto receiving = ombrel::receive_stream_input(s.stream);
    std::optional<ombrel::Bytes> frame = co_await with_drain(s, std::move(receiving));
    if (!frame) {
      // The host's input side is closed: stay idle, keep draining.
      auto idle = park_forever();
      // Returning here would decide the race and cut off the output, although the client has only
      // stopped sending.
      co_await with_drain(s, std::move(idle));
      continue;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
    auto request = decode_terminal_request(bytes);
    if (!request) co_return StreamOutcome(std::unexpected(std::move(request.error())));
    if (std::holds_alternative<TerminalSubscription>(*request)) {
      co_return StreamOutcome(std::unexpected(invalid(kSecondOpen)));
    }
    // A subscription was refused above, so the request is an Input or a Resize and one of these
    // two gets must fit.
    const std::uint64_t id = std::holds_alternative<TerminalInput>(*request) ? std::get<TerminalInput>(*request).id
                                                                             : std::get<TerminalResize>(*request).id;
    auto order = check_control_id_order(s.last_control, id);
    if (!order) co_return StreamOutcome(std::unexpected(std::move(order.error())));
    s.last_control = *order;
    // Reserve before acting. This waits while an earlier result is still unsent, so the console is
    // not touched for a request whose answer has no place to go.
    auto reserving = s.controls.reserve();
    auto permit = co_await with_drain(s, std::move(reserving));
    if (!permit) co_return StreamOutcome(std::unexpected(unavailable(kOutputClosed)));
    if (auto* resize = std::get_if<TerminalResize>(&*request)) {
      auto resizing = resize_terminal(*resize, s.target, s.open.instance_id, s.open.run_id, *s.context);
      ControlResult result = co_await with_drain(s, std::move(resizing));
      // The outcome of a resize goes to the client as an event and the session goes on, while a
      // failed Input ends the session.
      permit->send(TerminalEvent(std::move(result)));
      continue;
    }
    const TerminalInput& input = std::get<TerminalInput>(*request);
    auto done = co_await input_sequence(s, input);
    if (!done) co_return StreamOutcome(std::unexpected(std::move(done.error())));
    permit->send(TerminalEvent(TerminalWritten{id}));
  }
}

// ---- capture

ombrel::Async<StreamOutcome> capture(Session& s) {
  // Copies are handed over because control still needs the session's own target and dir.
  RunTerminalState target = s.target;
  std::filesystem::path dir = s.dir;
  auto capturing = attach_and_capture(s.open.instance_id, s.open.run_id, *s.context, std::move(target), std::move(dir));
  StreamError failure = co_await std::move(capturing);
  co_return StreamOutcome(std::unexpected(std::move(failure)));
}

// The race: the first activity to finish decides; the others are cancelled.
ombrel::Async<StreamOutcome> run_terminal_session(Session& s, Batch first) {
  auto ex = co_await asio::this_coro::executor;
  auto forwarding = asio::co_spawn(ex, forward(s, std::move(first)), asio::deferred);
  auto controlling = asio::co_spawn(ex, control(s), asio::deferred);
  auto capturing = asio::co_spawn(ex, capture(s), asio::deferred);
  auto results = co_await asio::experimental::make_parallel_group(std::move(forwarding), std::move(controlling),
                                                                  std::move(capturing))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Element 0 lists the activities in the order they finished, followed by an exception and a
  // value for each. If control finished first, the entry is 1 and its pair sits at indexes 3 and
  // 4. The results of the cancelled ones are ignored.
  switch (std::get<0>(results)[0]) {
    case 0:
      if (std::get<1>(results)) std::rethrow_exception(std::get<1>(results));
      co_return std::move(std::get<2>(results));
    case 1:
      if (std::get<3>(results)) std::rethrow_exception(std::get<3>(results));
      co_return std::move(std::get<4>(results));
    default:
      if (std::get<5>(results)) std::rethrow_exception(std::get<5>(results));
      co_return std::move(std::get<6>(results));
  }
}

}  // namespace

ombrel::Async<StreamOutcome> send_terminal_event(const TerminalEvent& event, const ombrel::StreamContext& stream) {
  const std::string bytes = encode_terminal_event(event);
  ombrel::Bytes payload(bytes.begin(), bytes.end());
  auto sent = co_await ombrel::send_stream_event(stream, std::move(payload));
  co_return sent;
}

// Checks the frame, confirms the run under the ledger lock, reads the first batch and then runs
// the race. Failures up to that point are returned before an event has been sent.
ombrel::Async<StreamOutcome> run_terminal_attach(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                                ombrel::StreamContext stream) {
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto open = check_terminal_open_frame(bytes);
  if (!open) co_return StreamOutcome(std::unexpected(std::move(open.error())));
  std::optional<RunTerminalState> target;
  {
    auto ledger = LedgerTransaction::take_lock(context->paths);
    if (!ledger) co_return StreamOutcome(std::unexpected(stream_error_of_action(ledger.error())));
    auto checking = check_run_terminal_state(open->instance_id, open->run_id, *context, *ledger);
    auto state = co_await std::move(checking);
    if (!state) co_return StreamOutcome(std::unexpected(stream_error_of_action(state.error())));
    target.emplace(std::move(*state));
  }  // the lock is released here
  std::filesystem::path dir = journal_generation_dir(context->paths.terminal_dir, open->instance_id, open->run_id);
  std::shared_ptr<ombrel::Notify> published = journal_publish_signal(dir);
  // As in read_into, the epoch is taken before the read, so a record published during this first
  // read shortens the first pause.
  const std::uint64_t published_seen = published->epoch();
  auto reading = read_batch(dir, open->after_seq);
  auto first = co_await std::move(reading);
  if (!first) co_return StreamOutcome(std::unexpected(std::move(first.error())));
  Session session(std::move(context), std::move(stream), std::move(*open), std::move(*target), std::move(dir),
                  std::move(published), published_seen);
  Batch batch = std::move(*first);
  auto racing = run_terminal_session(session, std::move(batch));
  auto outcome = co_await std::move(racing);
  co_return outcome;
}

}  // namespace vantreel::terminal
