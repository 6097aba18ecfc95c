// Limits and errors of bridge packets, shared by the run loop and the bridge
// registry.
#include "ombrel/layers.hpp"

#include "core/digest.hpp"

namespace ombrel {

// Measures the compact JSON text in bytes; exactly 65,536 still passes.
bool check_bridge_object_size(const Value& object) { return core::json::dump_compact(object).size() <= 65'536; }

BridgeError bridge_stream_unavailable_error() { return BridgeError{"unavailable", "桥接流已关闭或尚未协商"}; }
BridgeError bridge_message_error() { return BridgeError{"invalidArgument", "桥接消息格式或大小超出约定"}; }

std::expected<void, BridgeError> validate_bridge_packet(const BridgePacket& packet) {
  if (const auto* data = std::get_if<bridge_packet::Data>(&packet)) {
    // 65,536 bytes encode to 21,846 groups of four, or 87,384 characters, so longer text is
    // refused before decoding.
    if (data->data.empty() || data->data.size() > 87'384) return std::unexpected(bridge_message_error());
    auto bytes = core::base64_decode(data->data);
    // Still needed after the length test, since 87,384 unpadded characters decode to 65,538 bytes.
    if (!bytes || bytes->empty() || bytes->size() > 65'536) return std::unexpected(bridge_message_error());
  } else if (const auto* event = std::get_if<bridge_packet::Event>(&packet)) {
    if (!check_bridge_object_size(event->value)) return std::unexpected(bridge_message_error());
  } else if (const auto* close = std::get_if<bridge_packet::Close>(&packet)) {
    // A close without an error passes; one with an error needs a code of 1 to 64 bytes, while its
    // message may be empty.
    if (close->error && (close->error->code.empty() || close->error->code.size() > 64 ||
                         close->error->message.size() > 2048)) {
      return std::unexpected(bridge_message_error());
    }
  }
  return {};
}

}  // namespace ombrel
