// Console input and resize of a terminal stream: the checks of a control,
// the console write, the capture readiness wait and the resize.
#include <exception>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vantreel/engine/containers.hpp"
#include "vantreel/terminal/attach.hpp"

namespace vantreel::terminal {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

ombrel::StreamError unavailable(std::string_view text) {
  return {ombrel::StreamErrorCode::Unavailable, std::string(text)};
}

// Reads and discards until end of file or a read error.
ombrel::Async<bool> drain_to_end(engine::RawStream& stream, std::span<char> buffer) {
  for (;;) {
    auto got = co_await stream.read_some(buffer);
    if (!got || *got == 0) break;
  }
  co_return true;
}

ControlResult failed(std::uint64_t id, std::string message) { return ControlResult{id, false, 0, 0, std::move(message)}; }

}  // namespace

// Unknown actions are reported as Unavailable, not as an internal fault. The Internal case leaves
// the switch and shares the final return with any kind value the switch does not list.
ombrel::StreamError stream_error_of_action(const ActionError& error) {
  using C = ombrel::StreamErrorCode;
  switch (error.kind) {
    case ActionErrorKind::Invalid:
      return {C::InvalidArgument, error.message};
    case ActionErrorKind::Missing:
      return {C::NotFound, error.message};
    case ActionErrorKind::Unavailable:
    case ActionErrorKind::Unknown:
      return {C::Unavailable, error.message};
    case ActionErrorKind::Internal:
      break;
  }
  return {C::Internal, error.message};
}

// Both snapshots must be running, so two stopped states never match, even with equal fields. The
// start time is compared as well because a restarted container keeps its id.
bool same_running_run(const RunTerminalState& a, const RunTerminalState& b) {
  return a.running && b.running && a.container_id == b.container_id && a.started_at == b.started_at;
}

// Ids must rise strictly but may skip: after 5, both 6 and 9 pass, while 5 and 4 are refused.
std::expected<std::uint64_t, ombrel::StreamError> check_control_id_order(std::uint64_t last, std::uint64_t id) {
  if (last < id) return id;
  return std::unexpected(ombrel::StreamError{ombrel::StreamErrorCode::InvalidArgument, std::string(kControlIdOrder)});
}

std::expected<void, ombrel::StreamError> check_control_run_identity(const RunTerminalState& session,
                                                                    const RunTerminalState& current) {
  if (same_running_run(session, current)) return {};
  return std::unexpected(unavailable(kControlRunChanged));
}

// Races the write against the drain and the timer. wait_for_one cancels the two losers, but the
// group completes only after all three have finished, so neither the stream nor the two buffers
// are still in use when this returns.
ombrel::Async<ConsoleWrite> console_write(engine::RawStream& stream, std::string_view bytes, Clock::duration limit,
                                          std::span<char> drain) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  // Output is read while the input is written, since a peer blocked on unread output could stop
  // taking input. Being deferred, the operation starts only when the group launches it.
  auto draining = asio::co_spawn(ex, drain_to_end(stream, drain), asio::deferred);
  auto writing = asio::co_spawn(ex, stream.write_all(bytes), asio::deferred);
  auto waiting = timer.async_wait(asio::deferred);
  auto results = co_await asio::experimental::make_parallel_group(std::move(draining), std::move(writing),
                                                                  std::move(waiting))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The completion order decides the result, not the success of each part. If the drain ends
  // first, the answer is DrainEnded even if the bytes went out just afterwards. In the tuple, 1
  // and 2 belong to the drain, 3 and 4 to the write, and 5 to the timer.
  const std::size_t first = std::get<0>(results)[0];
  if (first == 0) {
    if (std::get<1>(results)) std::rethrow_exception(std::get<1>(results));
    co_return ConsoleWrite::DrainEnded;
  }
  if (first == 1) {
    if (std::get<3>(results)) std::rethrow_exception(std::get<3>(results));
    co_return std::get<4>(results) ? ConsoleWrite::Written : ConsoleWrite::WriteFailed;
  }
  // The group aborts the timer only after another operation has won, so an aborted timer in first
  // place means the wait was cancelled from outside. Throwing keeps that apart from a real
  // timeout.
  if (std::get<5>(results) == asio::error::operation_aborted) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return ConsoleWrite::TimedOut;
}

// Polls until some process holds live.lock. It probes at least once, even with a deadline already
// past; false means the time ran out, and a failed probe ends the wait with its error.
ombrel::Async<JournalWorkResult<bool>> wait_for_capture_live(std::filesystem::path generation_dir,
                                                             Clock::time_point deadline) {
  using Result = JournalWorkResult<bool>;
  for (;;) {
    auto probing = [generation_dir]() { return probe_journal_lock(generation_dir, "live.lock"); };
    auto held = co_await run_journal_work(std::move(probing));
    if (!held) co_return Result(std::unexpected(std::move(held.error())));
    if (*held) co_return true;
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    // The pause never runs past the deadline: with 30 ms left it is at most 30 ms. No probe
    // follows a pause that reaches the deadline.
    const Clock::duration pause = std::min<Clock::duration>(kCaptureProbePause, deadline - now);
    co_await ombrel::sleep_for(pause);
    if (Clock::now() >= deadline) co_return false;
  }
}

// The ledger transaction lives across both state checks and the engine request. Failures come back
// as a result carrying the request's id, not as a stream error.
ombrel::Async<ControlResult> resize_terminal(TerminalResize resize, const RunTerminalState& session,
                                             const core::Uuid& instance_id, const core::Uuid& run_id,
                                             const DockerContext& context) {
  const std::uint64_t id = resize.id;
  if (resize.cols < 1 || resize.cols > kMaxTerminalSide || resize.rows < 1 || resize.rows > kMaxTerminalSide) {
    co_return failed(id, std::string(kResizeBounds));
  }
  auto ledger = LedgerTransaction::take_lock(context.paths);
  if (!ledger) co_return failed(id, ledger.error().message);
  auto before = co_await check_run_terminal_state(instance_id, run_id, context, *ledger);
  if (!before) co_return failed(id, before.error().message);
  if (!same_running_run(session, *before)) co_return failed(id, std::string(kControlRunChanged));
  // The engine takes height first: 80 columns by 24 rows gives "/resize?h=24&w=80".
  const std::string suffix = fmt::format("/resize?h={}&w={}", resize.rows, resize.cols);
  const engine::EngineClient client = before->client;
  auto sent = co_await engine::run_container_operation(client, before->container_id, engine::Method::Post, suffix,
                                                       200, client.request_timeout());
  // The state is read again even when the request failed. A run that changed meanwhile makes the
  // outcome unconfirmed, and that answer takes precedence over the engine's refusal, which is
  // reported only for an unchanged run.
  auto after = co_await check_run_terminal_state(instance_id, run_id, context, *ledger);
  if (!after || !same_running_run(*before, *after)) co_return failed(id, std::string(kResizeUnconfirmed));
  if (!sent) co_return failed(id, fmt::format(fmt::runtime(kResizeRefused), engine::to_string(sent.error())));
  co_return ControlResult{id, true, resize.cols, resize.rows, {}};
}

}  // namespace vantreel::terminal
