// The earliest terminal output of a run, from the start to the capture.
//
// Before the start request the start attaches to the container read-only and
// finds that attach in the Engine's events (the StartAnchor). While the start
// request and the confirmation are in flight, the StartupBuffer keeps reading
// from that attach so that the container never blocks on unread output; the
// capture then appends what the buffer holds as the run's first records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ombrel/async.hpp"
#include "vantreel/engine/attach.hpp"

namespace vantreel::terminal {

inline constexpr std::size_t kStartupBufferLimit = 1'048'576;
inline constexpr std::size_t kStartupChunk = 8'192;

struct StartAnchor {
  // The read-only attach (stdin not attached); moves into the StartupBuffer.
  std::optional<engine::RawStream> attach;
  std::uint64_t since = 0;        // wall clock (ns since the epoch) before the attach
  std::uint64_t attach_time = 0;  // timeNano of the one "attach" event
  std::uint64_t after = 0;        // wall clock once every check of the anchor passed
  std::chrono::steady_clock::time_point started;  // when the anchor step began
};

class StartupBuffer {
 public:
  StartupBuffer() = default;
  explicit StartupBuffer(engine::RawStream attach) : attach(std::move(attach)) {}
  StartupBuffer(StartupBuffer&&) noexcept = default;
  StartupBuffer& operator=(StartupBuffer&&) noexcept = default;

  // The read-only attach while it is open; none after end of stream or a
  // read error.
  std::optional<engine::RawStream> attach;
  // Older bytes were dropped to stay within kStartupBufferLimit.
  bool overflowed = false;
  bool read_failed = false;

  std::size_t size() const { return bytes_.size() - front_; }
  bool empty() const { return size() == 0; }
  // Appends, dropping the oldest bytes beyond the limit (sets overflowed).
  void push(std::string_view chunk);
  // Removes and returns at most `n` bytes from the front.
  std::string take_front(std::size_t n);
  std::string_view view() const { return std::string_view(bytes_).substr(front_); }

 private:
  std::string bytes_;
  std::size_t front_ = 0;
};

// The wall clock in nanoseconds since the Unix epoch; none before the epoch
// or beyond 64 bits.
std::optional<std::uint64_t> epoch_nanos_fit();

// Reads one chunk of at most 8,192 bytes from the attach into the buffer;
// completes after the chunk, at end of stream (the attach is dropped) or on
// a read error (dropped, read_failed set). Never completes without an
// attach. Cancelling it leaves the buffer as it was.
ombrel::Async<void> read_attach_startup_chunk(StartupBuffer& buffer);

// Awaits `op` while reading chunks into the buffer; the buffer stays the
// caller's. Exceptions of `op` come out of the call.
ombrel::Async<void> race_with_startup_reader(StartupBuffer& buffer, ombrel::Async<void> op);

// Waits until `deadline` or until one reader step has finished, whichever
// comes first; true when the reader step finished.
ombrel::Async<bool> read_startup_until(StartupBuffer& buffer, std::chrono::steady_clock::time_point deadline);

namespace detail {
template <class T>
ombrel::Async<void> store_result(ombrel::Async<T> op, std::optional<T>& slot) {
  slot.emplace(co_await std::move(op));
}
}  // namespace detail

// The operation's result; while it is not finished the buffer's reader step
// is called again and again.
template <class T>
ombrel::Async<T> with_startup_reader(StartupBuffer& buffer, ombrel::Async<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await race_with_startup_reader(buffer, std::move(op));
  } else {
    std::optional<T> slot;
    ombrel::Async<void> stored = detail::store_result<T>(std::move(op), slot);
    co_await race_with_startup_reader(buffer, std::move(stored));
    co_return std::move(*slot);
  }
}

}  // namespace vantreel::terminal
