// The stream and bridge layers as the run loop sees them.
//
// The run loop routes stream and bridge frames to these interfaces and takes
// the frames they want written from them without waiting: a layer that has
// something to send notifies the run loop's wake-up (LayerEnv::wake). The
// registries behind them are built on the types declared here; until a
// registry is built, the layers answer as for a plugin that declares no
// stream method and has no bridge registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"

namespace ombrel {

// ---- Plugin-facing types -------------------------------------------------------

// What a stream handler receives for one stream: its input and its sink.
class StreamContext {
 public:
  struct Impl;
  StreamContext() = default;
  explicit StreamContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using StreamOutcome = std::expected<void, StreamError>;
// Called once per accepted stream, inside the stream's task.
using StreamHandler =
    std::shared_ptr<const std::function<Async<StreamOutcome>(StreamMethod method, Bytes payload, StreamContext ctx)>>;

struct StreamDeclaration {
  std::vector<StreamMethod> methods;
  StreamHandler handler;
};

// One bridge stream as its handler sees it (receiver and sender halves).
class BridgeStream {
 public:
  struct Impl;
  BridgeStream() = default;
  explicit BridgeStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using BridgeOutcome = std::expected<void, BridgeError>;
// Serves one incoming bridge call; shared by every bridge stream.
using BridgeHandler =
    std::shared_ptr<const std::function<Async<BridgeOutcome>(std::string operation, Value params, BridgeStream stream)>>;

// A call's handle on the bridge registry (empty when the bridge is not
// enabled). end() ends the call's hold on its bridge streams.
class BridgeClient {
 public:
  struct Impl;
  BridgeClient() = default;
  explicit BridgeClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- Run-loop-facing layers -------------------------------------------------------

struct LayerEnv {
  Executor workers;              // where stream and provider tasks run
  std::shared_ptr<Notify> wake;  // the run loop's wake-up
};

// A frame a layer wants written; `delivered` (if set) runs after the write
// succeeded.
struct OutboundFrame {
  PluginFrame frame;
  std::function<void()> delivered;
};

// The answer of a layer to one host frame: nothing, a frame to write at
// once, or a fatal protocol error.
struct LayerReply {
  std::optional<PluginFrame> frame;
  std::optional<Error> fatal;
};

class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  virtual LayerReply open_stream(std::uint64_t stream_id, StreamMethod method, Bytes payload) = 0;
  virtual void push_stream_input(std::uint64_t stream_id, Bytes payload) = 0;
  virtual void poll_stream(std::uint64_t stream_id) = 0;
  virtual void cancel_stream(std::uint64_t stream_id) = 0;
  // The next streamEvent or streamClosed frame, without waiting.
  virtual std::optional<OutboundFrame> next_stream_frame() = 0;
  // The run loop has left its loop: no more output is taken.
  virtual void close_output() = 0;
  virtual Async<void> drain_streams() = 0;
};

std::unique_ptr<StreamLayer> new_stream_registry(std::optional<StreamDeclaration> declaration, LayerEnv env);

class BridgeLayer {
 public:
  virtual ~BridgeLayer() = default;
  // Accepted: the stream for the provider task; none: refused (the refusal
  // frame was queued); an error: fatal.
  virtual std::expected<std::optional<BridgeStream>, Error> accept_bridge_stream(std::uint64_t stream_id) = 0;
  virtual void register_bridge_task(std::uint64_t stream_id, AbortHandle task) = 0;
  // The provider task's body: runs the handler, then closes the stream.
  virtual Async<Unit> run_bridge_provider_task(BridgeHandler handler, std::string operation, Value params,
                                               BridgeStream stream, std::uint64_t stream_id) = 0;
  virtual Status handle_bridge_packet(BridgeSide side, std::uint64_t stream_id, BridgePacket packet) = 0;
  // The next bridgePacket frame, without waiting.
  virtual std::optional<PluginFrame> next_bridge_frame() = 0;
  virtual BridgeClient new_bridge_client() = 0;
  // A call's client is done: its streams are closed.
  virtual void end_bridge_client(BridgeClient& client) = 0;
  virtual void shutdown_bridge_registry() = 0;
};

// `enabled`: the plugin declared a bridge and the host offered bridgeProtocol 1.
std::unique_ptr<BridgeLayer> new_bridge_registry(bool enabled, LayerEnv env);

// The compact JSON of `object` is at most 65,536 bytes.
bool check_bridge_object_size(const Value& object);
// A packet within the limits of its kind, else "invalidArgument"
// "桥接消息格式或大小超出约定".
std::expected<void, BridgeError> validate_bridge_packet(const BridgePacket& packet);
BridgeError bridge_stream_unavailable_error();
BridgeError bridge_message_error();

}  // namespace ombrel
