// Bridge streams as a bridge handler sees them.
//
// Another plugin calls one of this plugin's exported contracts through the
// host; the handler gets the operation, its parameters and a BridgeStream on
// which both ends exchange data (bytes), events (JSON objects), an end of
// file, and finally a close. Each direction has a window of 4 data or event
// packets: the handler starts with 4 send credits and gets one back for every
// credit from the host; every packet it receives is credited back to the host
// automatically. The stream is closed when the handler returns (with its
// error, if any); the host's close ends it at once and aborts the handler.
//
// A handler may receive and send from two coroutines at once; each of the two
// operations must have one caller at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"
#include "ombrel/layers.hpp"

namespace ombrel {

inline constexpr std::size_t kMaxBridgeStreams = 16;
inline constexpr std::size_t kMaxBridgeRefusals = 16;
inline constexpr unsigned kBridgeCreditWindow = 4;
inline constexpr std::size_t kBridgeInboundCapacity = 6;
// Bytes of one data packet, and of one event as compact JSON.
inline constexpr std::size_t kMaxBridgeData = 65'536;
inline constexpr std::size_t kMaxBridgeDataText = 87'384;
inline constexpr std::size_t kMaxBridgeErrorCode = 64;
inline constexpr std::size_t kMaxBridgeErrorMessage = 2'048;

namespace bridge_message {
struct Data {
  Bytes bytes;
};
struct Event {
  Value value = Value::object();
};
struct EndOfFile {};
// The other side closed the stream without error.
struct EndOfStream {};
}  // namespace bridge_message
using BridgeMessage =
    std::variant<bridge_message::Data, bridge_message::Event, bridge_message::EndOfFile, bridge_message::EndOfStream>;

// The next message from the other side. A close with an error yields that
// error, on this and on every later receive; a closed or removed stream
// yields bridge_stream_unavailable_error.
Async<std::expected<BridgeMessage, BridgeError>> receive_bridge_packet(const BridgeStream& stream);

// Sends one packet, waiting for send credit unless it is "eof". Fails with
// bridge_message_error after this side's "eof" or for a packet out of its
// limits, and with bridge_stream_unavailable_error once the stream is closed.
Async<BridgeOutcome> bridge_stream_wait(const BridgeStream& stream, BridgePacket packet);
// Sends `value` as an "event" packet.
Async<BridgeOutcome> bridge_stream_next(const BridgeStream& stream, Value value);

// A "data" packet of 1 to 65,536 bytes, else bridge_message_error.
std::expected<BridgePacket, BridgeError> make_bridge_data_packet(std::string_view bytes);
std::expected<BridgePacket, BridgeError> make_bridge_data_packet(const Bytes& bytes);
// The bytes of a "data" text (canonical padded Base64 of 1 to 65,536 bytes),
// else bridge_message_error.
std::expected<Bytes, BridgeError> decode_bridge_data(std::string_view text);

BridgeError new_bridge_error(std::string code, std::string message);

// Builds a BridgeHandler from a callable.
template <class F>
BridgeHandler make_bridge_handler(F f) {
  return std::make_shared<const std::function<Async<BridgeOutcome>(std::string, Value, BridgeStream)>>(
      std::move(f));
}

}  // namespace ombrel
