/*
 * Keeps the newest kStartupBufferLimit bytes a container writes before its capture takes over. The
 * chunk reader moves bytes from the attach stream into the buffer, and race_with_startup_reader
 * runs it beside another operation so that output is drained meanwhile. Once the stream closes,
 * buffer.attach is empty and the reader only parks.
 */
#include <time.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vantreel/terminal/startup.hpp"

namespace vantreel::terminal {
namespace asio = boost::asio;

void StartupBuffer::push(std::string_view chunk) {
  if (chunk.size() >= kStartupBufferLimit) {
    // A chunk of exactly the limit into an empty buffer loses nothing and is no overflow.
    if (size() + chunk.size() > kStartupBufferLimit) overflowed = true;
    bytes_.assign(chunk.substr(chunk.size() - kStartupBufferLimit));
    front_ = 0;
    return;
  }
  const std::size_t total = size() + chunk.size();
  if (total > kStartupBufferLimit) {
    // Drops the oldest bytes by moving the start. With a limit of 100, 90 held and 30 arriving,
    // front_ moves by 20 and 70 + 30 remain.
    front_ += total - kStartupBufferLimit;
    overflowed = true;
  }
  // Erasing only past half the limit avoids a shift on each push and bounds bytes_ at one and a
  // half limits.
  if (front_ > kStartupBufferLimit / 2) {
    bytes_.erase(0, front_);
    front_ = 0;
  }
  bytes_.append(chunk);
}

std::string StartupBuffer::take_front(std::size_t n) {
  n = std::min(n, size());
  std::string out = bytes_.substr(front_, n);
  front_ += n;
  if (front_ == bytes_.size()) {
    bytes_.clear();
    front_ = 0;
  }
  return out;
}

std::optional<std::uint64_t> epoch_nanos_fit() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // Divides instead of multiplying, so the test itself cannot overflow.
  if (seconds > (kMax - static_cast<std::uint64_t>(ts.tv_nsec)) / 1'000'000'000u) return std::nullopt;
  return seconds * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

ombrel::Async<void> read_attach_startup_chunk(StartupBuffer& buffer) {
  if (!buffer.attach) {
    // Nobody can notify this local signal, so a closed stream never wins a race; only cancellation
    // ends the wait.
    ombrel::Notify never;
    co_await never.wait(never.epoch());
    co_return;
  }
  std::array<char, kStartupChunk> chunk{};
  auto read = co_await buffer.attach->read_some(chunk);
  // Bytes that arrived are kept even when the step was cancelled meanwhile.
  if (read && *read > 0) {
    buffer.push(std::string_view(chunk.data(), *read));
    co_return;
  }
  // Without this check a cancelled read would pass for the end of the stream and drop a live
  // attach.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none ||
      (!read && read.error() == std::errc::operation_canceled)) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // End of stream or a read error: the attach is closed.
  buffer.attach.reset();
  if (!read) buffer.read_failed = true;
}

namespace {

ombrel::Async<void> read_forever(StartupBuffer& buffer) {
  for (;;) co_await read_attach_startup_chunk(buffer);
}

// Runs `op` to its end and keeps what it threw.
ombrel::Async<void> catching(ombrel::Async<void> op, std::exception_ptr& failure) {
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

ombrel::Async<void> race_with_startup_reader(StartupBuffer& buffer, ombrel::Async<void> op) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr failure;
  // Asio's || waits for one side to succeed. A throw from `op` would leave it waiting on the
  // endless reader, so the failure is stored and rethrown after the race.
  ombrel::Async<void> guarded = catching(std::move(op), failure);
  ombrel::Async<void> reader = read_forever(buffer);
  co_await (std::move(guarded) || std::move(reader));
  if (failure) std::rethrow_exception(failure);
}

ombrel::Async<bool> read_startup_until(StartupBuffer& buffer, std::chrono::steady_clock::time_point deadline) {
  ombrel::Async<void> step = read_attach_startup_chunk(buffer);
  // A deadline already past becomes a zero wait, not a negative one.
  const std::chrono::steady_clock::duration limit =
      std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  const bool read = co_await ombrel::with_deadline(std::move(step), limit, ombrel::join_on_timeout);
  co_return read;
}

}  // namespace vantreel::terminal
