// Host-polled streams as a stream handler sees them.
//
// The host opens a stream, feeds it input and grants it one credit per
// streamPoll; the handler reads the input in arrival order and sends events,
// each of which waits for a place in the plugin's shared output queue, then
// for the host's credit, then for its frame to be written. The host therefore
// paces every stream, and a slow host slows the handler, never the run loop.
//
// A handler may read input and send events from two coroutines at once; each
// of the two operations must have one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"
#include "ombrel/layers.hpp"

namespace ombrel {

// Largest payload in either direction.
inline constexpr std::size_t kMaxStreamPayload = 65'536;
// Streams not yet reported closed.
inline constexpr std::size_t kMaxStreams = 16;
inline constexpr std::size_t kStreamInputCapacity = 16;
inline constexpr std::size_t kStreamOutputCapacity = 16;
// Characters of a message in streamClosed.
inline constexpr std::size_t kMaxStreamMessageChars = 2'048;

// The host's id of the stream.
std::uint64_t stream_id(const StreamContext& ctx);

// The next input payload; none once the stream is closing or closed (after
// the payloads queued before).
Async<std::optional<Bytes>> receive_stream_input(const StreamContext& ctx);

// Sends one event and completes when its frame has been written to the host.
// Fails with stream_payload_too_large_error (the stream stays open) or with
// stream_closed_error (the stream is closing or closed, or the event was
// discarded).
Async<StreamOutcome> send_stream_event(const StreamContext& ctx, Bytes payload);

// "resourceExhausted" "流载荷超出大小上限".
StreamError stream_payload_too_large_error();
// "unavailable" "Worker 流已关闭".
StreamError stream_closed_error();

// Builds a StreamHandler from a callable.
template <class F>
StreamHandler make_stream_handler(F f) {
  return std::make_shared<const std::function<Async<StreamOutcome>(StreamMethod, Bytes, StreamContext)>>(
      std::move(f));
}

}  // namespace ombrel
