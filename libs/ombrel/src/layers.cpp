// The stream and bridge layers of a plugin without stream registry and
// bridge registry: streams are refused as undeclared methods, bridge traffic
// is refused as not negotiated.
#include "ombrel/layers.hpp"

#include "core/digest.hpp"

namespace ombrel {

namespace {

class NoStreams final : public StreamLayer {
 public:
  LayerReply open_stream(std::uint64_t stream_id, StreamMethod, Bytes) override {
    if (stream_id <= last_id_) return LayerReply{std::nullopt, Error("流 ID 必须非零且严格递增")};
    last_id_ = stream_id;
    return LayerReply{
        plugin::StreamClosed{stream_id, StreamError{StreamErrorCode::Unavailable, "未协商此流方法"}}, std::nullopt};
  }
  void push_stream_input(std::uint64_t, Bytes) override {}
  void poll_stream(std::uint64_t) override {}
  void cancel_stream(std::uint64_t) override {}
  std::optional<OutboundFrame> next_stream_frame() override { return std::nullopt; }
  void close_output() override {}
  Async<void> drain_streams() override { co_return; }

 private:
  std::uint64_t last_id_ = 0;
};

class NoBridge final : public BridgeLayer {
 public:
  std::expected<std::optional<BridgeStream>, Error> accept_bridge_stream(std::uint64_t) override {
    return std::unexpected(unavailable());
  }
  void register_bridge_task(std::uint64_t, AbortHandle task) override { task.abort(); }
  Async<Unit> run_bridge_provider_task(BridgeHandler, std::string, Value, BridgeStream, std::uint64_t) override {
    co_return Unit{};
  }
  Status handle_bridge_packet(BridgeSide, std::uint64_t, BridgePacket packet) override {
    if (auto valid = validate_bridge_packet(packet); !valid) return std::unexpected(Error(valid.error().message));
    return std::unexpected(unavailable());
  }
  std::optional<PluginFrame> next_bridge_frame() override { return std::nullopt; }
  BridgeClient new_bridge_client() override { return BridgeClient(); }
  void end_bridge_client(BridgeClient&) override {}
  void shutdown_bridge_registry() override {}

 private:
  static Error unavailable() { return Error(bridge_stream_unavailable_error().message); }
};

}  // namespace

std::unique_ptr<StreamLayer> new_stream_registry(std::optional<StreamDeclaration>, LayerEnv) {
  return std::make_unique<NoStreams>();
}

std::unique_ptr<BridgeLayer> new_bridge_registry(bool, LayerEnv) { return std::make_unique<NoBridge>(); }

bool check_bridge_object_size(const Value& object) { return core::json::dump_compact(object).size() <= 65'536; }

BridgeError bridge_stream_unavailable_error() { return BridgeError{"unavailable", "桥接流已关闭或尚未协商"}; }
BridgeError bridge_message_error() { return BridgeError{"invalidArgument", "桥接消息格式或大小超出约定"}; }

std::expected<void, BridgeError> validate_bridge_packet(const BridgePacket& packet) {
  if (const auto* data = std::get_if<bridge_packet::Data>(&packet)) {
    if (data->data.empty() || data->data.size() > 87'384) return std::unexpected(bridge_message_error());
    auto bytes = core::base64_decode(data->data);
    if (!bytes || bytes->empty() || bytes->size() > 65'536) return std::unexpected(bridge_message_error());
  } else if (const auto* event = std::get_if<bridge_packet::Event>(&packet)) {
    if (!check_bridge_object_size(event->value)) return std::unexpected(bridge_message_error());
  } else if (const auto* close = std::get_if<bridge_packet::Close>(&packet)) {
    if (close->error && (close->error->code.empty() || close->error->code.size() > 64 ||
                         close->error->message.size() > 2048)) {
      return std::unexpected(bridge_message_error());
    }
  }
  return {};
}

}  // namespace ombrel
