// The frame transport: 4-byte big-endian length and a JSON body, in both
// directions. A plain thread reads standard input into HostFrameQueue; the run
// loop alone writes standard output, whole frames only, several in one write
// when more than one is ready.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"

namespace ombrel {

// A parsed frame or the reader's error (its last item).
using HostFrameItem = std::expected<HostFrame, Error>;
using HostFrameQueue = BoundedQueue<HostFrameItem>;
inline constexpr std::size_t kHostFrameQueueCapacity = 64;

// Body of the reader thread: reads frames from `fd` until the end of input,
// the first error, or the receiver's disappearance; closes the queue when it
// leaves.
void read_host_frames(int fd, std::shared_ptr<HostFrameQueue> queue);

// Starts the detached reader thread on `fd`.
void start_host_frame_reader(int fd, std::shared_ptr<HostFrameQueue> queue);

// The plugin's standard output. Writes run on the thread of the run loop,
// which is never one of the runtime's workers, and each frame is written
// whole before the call returns.
class FrameWriter {
 public:
  explicit FrameWriter(int fd = 1) : fd_(fd) {}
  // Writes the length prefix and the body.
  Status write_frame(std::string_view body);
  // Writes frames already framed by append_frame, all of them, continuing
  // after a short write.
  Status write_bytes(std::string_view frames);
  Status send_plugin_frame(const PluginFrame& frame);

 private:
  int fd_;
};

// Appends the length prefix and `body` to `out`.
void append_frame(std::string& out, std::string_view body);

// The body of a call's reply; a reply that cannot be encoded becomes a small
// "resource_exhausted" error for the same call.
std::expected<std::string, Error> encode_call_reply(const PluginFrame& frame);

}  // namespace ombrel
