// The calling plugin's side of bridge streams, for tests that host a real
// plugin process: open a stream to one of the plugin's exported contracts,
// exchange packets with its provider task, and read the close.
//
//   PluginProcess process(options);
//   process.send(hello());
//   Host host(process);
//   host.expect_ready();                        // reads "ready", keeps its exports
//   BridgeCall call = host.open_bridge("steam.deployment.helper", "preflight", params);
//   call.send_event({{"type", "cancel"}});      // waits for a credit if needed
//   auto got = call.next(5s);                   // Data, Event, Eof, Closed or Nothing
//   if (auto* e = std::get_if<from_provider::Event>(&got)) ...
//   const BridgeTranscript all = call.finish(); // everything up to the close
//   EXPECT_EQ(all.close->code, "unavailable");
//
// The Host reads every frame the plugin writes and sorts it: packets of the
// streams it opened go to their BridgeCall, everything else (call replies,
// task progress, task requests, stream events) waits in arrival order for
// reply() or next_frame(). Calls can therefore be sent while bridge streams
// are open, and the other way round.
//
// Flow control is kept for the test: a BridgeCall starts with the 4 send
// credits the provider grants and waits for the provider's credit before a
// data or event packet beyond them; every data or event packet that next()
// hands out is credited back at once unless auto_credit is off (then grant()
// does it). A provider that breaks the protocol (a packet beyond the credits
// it was given, a credit beyond 4, anything after its close, undecodable
// data) makes next() throw std::runtime_error, which fails the test.
//
// close() is the caller going away: it sends the host's close (optionally
// with an error); the provider's packets that were already on their way are
// dropped. Destroying a BridgeCall sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrel_testing/host.hpp"

namespace ombrel::testing {

// A frame as the plugin wrote it: its bytes and their JSON.
struct Frame {
  std::string text;
  Value json;
};

// What a BridgeCall receives from the provider.
namespace from_provider {
struct Data {
  std::string bytes;
};
struct Event {
  Value value;
};
struct Eof {};
// The provider closed the stream: without error (ok), or with code and message.
struct Closed {
  std::optional<std::string> code;
  std::string message;
  bool ok() const { return !code.has_value(); }
};
// Nothing arrived in time, or the plugin's output ended.
struct Nothing {};
}  // namespace from_provider
using ProviderPacket =
    std::variant<from_provider::Data, from_provider::Event, from_provider::Eof, from_provider::Closed, from_provider::Nothing>;

// Everything the provider sent on one stream, as finish() collected it.
struct BridgeTranscript {
  std::string data;           // the data packets' bytes, joined
  std::vector<Value> events;  // the event packets' values, in order
  bool eof = false;
  std::optional<from_provider::Closed> close;  // none: no close in time
};

struct BridgeOptions {
  // Credit every data or event packet back as next() hands it out.
  bool auto_credit = true;
};

class Host;

class BridgeCall {
 public:
  BridgeCall(BridgeCall&& other) noexcept;
  BridgeCall& operator=(BridgeCall&&) = delete;
  BridgeCall(const BridgeCall&) = delete;
  ~BridgeCall();

  std::uint64_t stream_id() const { return id_; }

  // The provider's next data, event, eof or close; credits it sends are
  // counted, not handed out. After the close, the close again.
  ProviderPacket next(std::chrono::milliseconds timeout = 30s);
  // Everything up to the provider's close (or until `timeout` has passed).
  BridgeTranscript finish(std::chrono::milliseconds timeout = 30s);

  // Send one packet to the provider; data and events first wait up to
  // `timeout` for a send credit. False when no credit came, the stream is
  // closed, or the plugin's input is closed.
  bool send_data(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  bool send_event(Value value, std::chrono::milliseconds timeout = 10s);
  bool send_eof();
  // Gives the provider `n` more send credits (with auto_credit off).
  bool grant(unsigned n = 1);
  // The caller goes away: the host's close, with an error when `code` is given.
  bool close();
  bool close(std::string_view code, std::string_view message);
  // A packet as it is, without any bookkeeping (for tests of broken callers).
  bool send_packet(const Value& packet);

  // Packets this side may still send without waiting.
  unsigned send_credits() const { return send_credits_; }
  // The provider's close has been received, or this side closed.
  bool ended() const { return closed_.has_value() || caller_closed_; }

 private:
  friend class Host;
  BridgeCall(Host& host, std::uint64_t id, BridgeOptions options);
  // Handles one packet of the provider's; the packet to hand out, if any.
  std::optional<ProviderPacket> take(const Value& frame);
  bool wait_credit(std::chrono::milliseconds timeout);
  [[noreturn]] void fault(const std::string& what) const;

  Host* host_;
  std::uint64_t id_;
  BridgeOptions options_;
  unsigned send_credits_ = 4;      // this side's
  unsigned provider_credits_ = 4;  // the provider's, as granted by this side
  bool eof_received_ = false;
  bool eof_sent_ = false;
  bool caller_closed_ = false;
  std::optional<from_provider::Closed> closed_;
};

// The test's host of one plugin process (after its hello was sent).
class Host {
 public:
  explicit Host(PluginProcess& process) : process_(&process) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  PluginProcess& process() { return *process_; }

  // Reads the next frame, which must be "ready", and keeps the bridge
  // contracts it exports; the frame (null when none came).
  Value expect_ready(std::chrono::milliseconds timeout = 10s);
  // Keeps the exports of a ready frame read elsewhere.
  void set_exports(const Value& ready);

  // Opens a provider stream for `operation` of `contract` (the next stream
  // id). When the exports are known, a contract or operation they do not
  // list throws std::invalid_argument (the plugin would end its run).
  BridgeCall open_bridge(std::string_view contract, std::string_view operation, Value params = Value::object(),
                         BridgeOptions options = {});

  // Sends a call with the next sequence number; the sequence.
  std::uint64_t send_call(std::string_view action, Value input = Value::object(),
                          std::optional<std::string> task_id = std::nullopt,
                          std::optional<std::uint64_t> generation = std::nullopt);
  // The "result" or "error" frame of the call with `sequence`; none in time.
  std::optional<Frame> reply(std::uint64_t sequence, std::chrono::milliseconds timeout = 30s);
  // The next frame that belongs to no stream opened here; none in time.
  std::optional<Frame> next_frame(std::chrono::milliseconds timeout = 10s);
  // Frames waiting for next_frame() or reply().
  const std::deque<Frame>& waiting() const { return frames_; }

 private:
  friend class BridgeCall;
  using Clock = std::chrono::steady_clock;
  // Reads one frame and files it; false when none came before `deadline`.
  bool pump(Clock::time_point deadline);
  // The next packet frame of stream `id`, reading as needed.
  std::optional<Value> packet(std::uint64_t id, Clock::time_point deadline);
  bool send_packet(std::uint64_t id, const Value& packet);

  PluginProcess* process_;
  std::deque<Frame> frames_;
  std::map<std::uint64_t, std::deque<Value>> packets_;  // by stream id, of the streams opened here
  std::uint64_t last_stream_ = 0;
  std::uint64_t sequence_ = 0;
  std::optional<Value> exports_;
};

// Packets as the host writes them.
Value bridge_incoming(std::uint64_t stream_id, std::string_view operation, Value params);
Value bridge_packet(std::uint64_t stream_id, Value packet);
Value data_packet(std::string_view bytes);
Value event_packet(Value value);

}  // namespace ombrel::testing
