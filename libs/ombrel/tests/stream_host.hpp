// The host's side of streams and bridge streams, for the tests that drive
// the test plugin.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "ombrel_testing/host.hpp"

namespace stream_host {

namespace t = ombrel::testing;
using t::Value;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// Starts the test plugin as a process, completes the handshake in the constructor and then trades
// JSON frames with it. The builders below make values that serve both ways: tests send some and
// compare others for equality with what next() returns. Frames are read in the order they were
// written, so a test has to take the answers it expects before it checks for silence. expect_end()
// comes last, because it waits for the process to exit.
struct Plugin {
  explicit Plugin(Env env = {}) : p(t::ProcessOptions{OMBREL_TEST_PLUGIN, {}, std::move(env), {"ZELK_PLUGIN_CONFIG_PATH"}}) {
    p.send(t::hello());
    const Value ready = p.read_json();
    // Taking ready here keeps it from being the first frame next() returns. ASSERT_EQ cannot be
    // used in a constructor, so a failed handshake is recorded and the test goes on.
    EXPECT_EQ(ready.value("type", std::string()), "ready") << ready.dump();
  }

  void send(const Value& frame) { p.send(frame); }
  Value next(std::chrono::milliseconds timeout = 10s) { return p.read_json(timeout); }
  // Nothing arrives within `wait`.
  void expect_silence(std::chrono::milliseconds wait = 200ms) {
    auto frame = p.read_frame(wait);
    EXPECT_FALSE(frame) << "unexpected frame " << *frame;
  }
  // Everything sent before has been handled without writing a frame: an echo
  // call is answered next.
  void expect_nothing_written() {
    p.send(t::call(900, "echo"));
    const Value reply = p.read_json();
    // A stray frame written before the echo's reply is read in its place and fails on its type, so
    // no fixed wait is needed.
    EXPECT_EQ(reply.value("type", std::string()), "result") << reply.dump();
  }
  // The run ended with `status` and this error, and wrote nothing more.
  void expect_end(int status, const std::string& error = "") {
    EXPECT_TRUE(p.output_ended()) << "unexpected further output";
    EXPECT_EQ(p.wait_exit(), status);
    if (!error.empty()) {
      // The whole text has to match, so one extra line on stderr fails; with an empty `error`
      // stderr is not checked.
      EXPECT_EQ(p.stderr_text(), "Error: " + error + "\n");
    }
  }

  t::PluginProcess p;
};

inline Value bytes_json(std::string_view bytes) {
  Value a = Value::array();
  // The unsigned loop variable keeps bytes above 127 positive: the first byte of "错" becomes 233,
  // not -23. An empty payload gives [], not null.
  for (unsigned char c : bytes) a.push_back(static_cast<unsigned>(c));
  return a;
}

// ---- Stream frames

inline Value stream_open(std::uint64_t id, std::string_view payload, std::string_view method = "terminalAttach") {
  return Value{{"type", "streamOpen"}, {"streamId", id}, {"method", method}, {"payload", bytes_json(payload)}};
}
inline Value stream_input(std::uint64_t id, std::string_view payload) {
  return Value{{"type", "streamInput"}, {"streamId", id}, {"payload", bytes_json(payload)}};
}
inline Value stream_poll(std::uint64_t id) { return Value{{"type", "streamPoll"}, {"streamId", id}}; }
inline Value stream_cancel(std::uint64_t id) { return Value{{"type", "streamCancel"}, {"streamId", id}}; }

inline Value stream_event(std::uint64_t id, std::string_view payload) {
  return Value{{"type", "streamEvent"}, {"streamId", id}, {"payload", bytes_json(payload)}};
}
inline Value stream_closed(std::uint64_t id) { return Value{{"type", "streamClosed"}, {"streamId", id}}; }
// An error adds a key that the overload above leaves out, so comparing for equality also tells a
// plain close from a failed one.
inline Value stream_closed(std::uint64_t id, std::string_view code, std::string_view message) {
  return Value{{"type", "streamClosed"}, {"streamId", id}, {"error", {{"code", code}, {"message", message}}}};
}

// ---- Bridge frames

inline Value bridge_incoming(std::uint64_t id, Value params, std::string_view operation = "run") {
  return Value{{"type", "bridgeIncoming"}, {"streamId", id}, {"operation", operation}, {"params", std::move(params)}};
}
inline Value bridge_packet(std::uint64_t id, Value packet, std::string_view side = "provider") {
  return Value{{"type", "bridgePacket"}, {"streamId", id}, {"side", side}, {"packet", std::move(packet)}};
}
inline Value data_packet(std::string_view bytes) {
  // Bytes travel as base64 text here, unlike the number arrays of stream payloads.
  return Value{{"kind", "data"}, {"data", core::base64_encode(bytes)}};
}
inline Value event_packet(Value value) { return Value{{"kind", "event"}, {"value", std::move(value)}}; }
inline Value credit_packet() { return Value{{"kind", "credit"}}; }
inline Value eof_packet() { return Value{{"kind", "eof"}}; }
inline Value close_packet() { return Value{{"kind", "close"}}; }
inline Value close_packet(std::string_view code, std::string_view message) {
  return Value{{"kind", "close"}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace stream_host
