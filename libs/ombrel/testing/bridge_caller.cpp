/*
 * Plays the host's side of calls and bridge streams against a plugin process, for tests.
 * Host::pump reads one frame at a time and sorts it: provider packets go to their stream's queue
 * in packets_, other frames to frames_, where reply and next_frame look. Nothing is read in the
 * background, so a wait drives pump itself until its deadline. A BridgeCall works on one stream
 * through its Host, which must outlive it. Its next and finish pass packets through take, which
 * throws when the provider breaks the credit, eof or close rules, while send_data and send_event
 * spend credits gathered by wait_credit.
 */
#include "ombrel_testing/bridge_caller.hpp"

#include <stdexcept>
#include <utility>

#include "core/digest.hpp"

namespace ombrel::testing {

namespace {

// The most unspent credits allowed in either direction: take holds the provider's grants to it,
// and grant the caller's own.
constexpr unsigned kWindow = 4;

// A deadline already passed gives zero, not a negative wait. Fractions are cut off: 1.9 ms left
// becomes 1 ms.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

Value bridge_incoming(std::uint64_t stream_id, std::string_view operation, Value params) {
  return Value{{"type", "bridgeIncoming"}, {"streamId", stream_id}, {"operation", operation}, {"params", std::move(params)}};
}

Value bridge_packet(std::uint64_t stream_id, Value packet) {
  return Value{{"type", "bridgePacket"}, {"streamId", stream_id}, {"side", "provider"}, {"packet", std::move(packet)}};
}

Value data_packet(std::string_view bytes) { return Value{{"kind", "data"}, {"data", core::base64_encode(bytes)}}; }

Value event_packet(Value value) { return Value{{"kind", "event"}, {"value", std::move(value)}}; }

// ---- Host ----------------------------------------------------------------------------

Value Host::expect_ready(std::chrono::milliseconds timeout) {
  // The first frame is returned whatever its type, and a timeout gives a null value, so the caller
  // has to look at the type itself.
  auto frame = next_frame(timeout);
  if (!frame) return Value();
  if (frame->json.value("type", "") == "ready") set_exports(frame->json);
  return frame->json;
}

// A ready frame without exports is stored as an empty list, which makes open_bridge refuse every
// operation; that differs from exports_ being unset, which skips the check.
void Host::set_exports(const Value& ready) { exports_ = ready.value("exports", Value::array()); }

BridgeCall Host::open_bridge(std::string_view contract, std::string_view operation, Value params,
                             BridgeOptions options) {
  if (exports_) {
    bool found = false;
    for (const auto& d : *exports_) {
      if (d.value("contract", "") != contract) continue;
      for (const auto& op : d.value("operations", Value::array())) found = found || op == operation;
    }
    if (!found) {
      throw std::invalid_argument("the plugin exports no operation " + std::string(operation) + " of " +
                                  std::string(contract));
    }
  }
  // Taken only after the export check, so a refused operation uses up no stream id.
  const std::uint64_t id = ++last_stream_;
  // Creates the empty queue before the request goes out; pump files a packet under its stream only
  // if that entry exists.
  packets_[id];
  process_->send(bridge_incoming(id, operation, std::move(params)));
  return BridgeCall(*this, id, options);
}

// Does not wait for the answer; the returned sequence is what reply() looks for.
std::uint64_t Host::send_call(std::string_view action, Value input, std::optional<std::string> task_id,
                              std::optional<std::uint64_t> generation) {
  const std::uint64_t sequence = ++sequence_;
  process_->send(call(sequence, action, std::move(input), std::move(task_id), generation));
  return sequence;
}

std::optional<Frame> Host::reply(std::uint64_t sequence, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Frames before this index are known not to match. pump only appends, so after each read just
  // the new ones are examined, and those passed over stay in order for next_frame.
  std::size_t seen = 0;
  for (;;) {
    for (; seen < frames_.size(); ++seen) {
      const Value& f = frames_[seen].json;
      const std::string type = f.value("type", "");
      if ((type == "result" || type == "error") && f.value("sequence", std::uint64_t{0}) == sequence) {
        Frame out = std::move(frames_[seen]);
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(seen));
        return out;
      }
    }
    if (!pump(deadline)) return std::nullopt;
  }
}

std::optional<Frame> Host::next_frame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (frames_.empty()) {
    if (!pump(deadline)) return std::nullopt;
  }
  Frame out = std::move(frames_.front());
  frames_.pop_front();
  return out;
}

// Handles at most one frame per call. True means that a frame was read, not that the one awaited
// has come, so callers check their queue again; false means that none was read.
bool Host::pump(Clock::time_point deadline) {
  auto text = process_->read_frame(left_until(deadline));
  if (!text) return false;
  Value json = Value::parse(*text, nullptr, false);
  if (json.is_object() && json.value("type", "") == "bridgePacket" && json.value("side", "") == "provider") {
    const auto id = json.value("streamId", std::uint64_t{0});
    if (auto s = packets_.find(id); s != packets_.end()) {
      s->second.push_back(std::move(json));
      return true;
    }
    // Only ids that were really opened are dropped. With last_stream_ at 3, a packet for closed
    // stream 2 vanishes, while one for stream 9 goes to frames_, where a test can see it.
    if (id != 0 && id <= last_stream_) return true;  // a stream whose call is gone
  }
  frames_.push_back(Frame{std::move(*text), std::move(json)});
  return true;
}

std::optional<Value> Host::packet(std::uint64_t id, Clock::time_point deadline) {
  for (;;) {
    auto& queue = packets_[id];
    // The queue is looked at before the deadline, so a packet already here is handed out even with
    // a timeout of zero.
    if (!queue.empty()) {
      Value out = std::move(queue.front());
      queue.pop_front();
      return out;
    }
    if (!pump(deadline)) return std::nullopt;
  }
}

bool Host::send_packet(std::uint64_t id, const Value& packet) { return process_->send(bridge_packet(id, packet)); }

// ---- BridgeCall ---------------------------------------------------------------------------

BridgeCall::BridgeCall(Host& host, std::uint64_t id, BridgeOptions options) : host_(&host), id_(id), options_(options) {}

// The source loses its host pointer, so its destructor leaves the stream's queue to the new
// object.
BridgeCall::BridgeCall(BridgeCall&& other) noexcept
    : host_(std::exchange(other.host_, nullptr)),
      id_(other.id_),
      options_(other.options_),
      send_credits_(other.send_credits_),
      provider_credits_(other.provider_credits_),
      eof_received_(other.eof_received_),
      eof_sent_(other.eof_sent_),
      caller_closed_(other.caller_closed_),
      closed_(std::move(other.closed_)) {}

BridgeCall::~BridgeCall() {
  // Packets still to come for this stream are dropped from now on.
  if (host_ != nullptr) host_->packets_.erase(id_);
}

void BridgeCall::fault(const std::string& what) const {
  throw std::runtime_error("bridge stream " + std::to_string(id_) + ": " + what);
}

// Applies one packet to the stream's state. An empty result means that there is nothing to hand
// out: the packet was a credit, or the caller had already closed. The caller's close is tested
// first, so late packets are not held to the rules below.
std::optional<ProviderPacket> BridgeCall::take(const Value& frame) {
  const Value& packet = frame.contains("packet") ? frame["packet"] : Value();
  const std::string kind = packet.is_object() ? packet.value("kind", "") : "";
  if (caller_closed_) return std::nullopt;  // on its way before the close
  if (closed_) fault("a packet after the provider's close: " + frame.dump());
  if (kind == "credit") {
    if (send_credits_ == kWindow) fault("a credit beyond " + std::to_string(kWindow));
    ++send_credits_;
    return std::nullopt;
  }
  if (kind == "data" || kind == "event") {
    if (eof_received_) fault("a " + kind + " packet after the provider's eof");
    if (provider_credits_ == 0) fault("a " + kind + " packet beyond the credits granted");
    // The credit is spent before the automatic grant gives one back: from 4 the count falls to 3
    // and returns to 4, so that grant cannot exceed the window.
    --provider_credits_;
    ProviderPacket out = from_provider::Nothing{};
    if (kind == "data") {
      auto bytes = core::base64_decode(packet.value("data", ""));
      // The limits apply to the decoded bytes, and an empty data packet is a fault too.
      if (!bytes || bytes->empty() || bytes->size() > 65'536) fault("undecodable data: " + frame.dump());
      out = from_provider::Data{std::move(*bytes)};
    } else {
      out = from_provider::Event{packet.contains("value") ? packet["value"] : Value()};
    }
    if (options_.auto_credit) grant(1);
    return out;
  }
  if (kind == "eof") {
    if (eof_received_) fault("a second eof");
    eof_received_ = true;
    return from_provider::Eof{};
  }
  if (kind == "close") {
    from_provider::Closed c;
    if (packet.contains("error")) {
      c.code = packet["error"].value("code", "");
      c.message = packet["error"].value("message", "");
    }
    // Remembered so that next() can repeat the close on later calls; any further packet reaching
    // take is then a fault.
    closed_ = c;
    return c;
  }
  fault("an unknown packet: " + frame.dump());
}

// Credits are absorbed without ending the wait, and the deadline is fixed once, so they do not
// extend it. Nothing means that the time ran out.
ProviderPacket BridgeCall::next(std::chrono::milliseconds timeout) {
  if (closed_) return *closed_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto frame = host_->packet(id_, deadline);
    if (!frame) return from_provider::Nothing{};
    if (auto out = take(*frame)) return std::move(*out);
  }
}

// One deadline covers the whole stream. An eof does not end the loop; a close does, and so does a
// timeout, which returns what was gathered so far.
BridgeTranscript BridgeCall::finish(std::chrono::milliseconds timeout) {
  BridgeTranscript out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ProviderPacket got = next(left_until(deadline));
    if (auto* d = std::get_if<from_provider::Data>(&got)) {
      out.data += d->bytes;
    } else if (auto* e = std::get_if<from_provider::Event>(&got)) {
      out.events.push_back(std::move(e->value));
    } else if (std::holds_alternative<from_provider::Eof>(got)) {
      out.eof = true;
    } else if (auto* c = std::get_if<from_provider::Closed>(&got)) {
      out.close = *c;
      return out;
    } else {
      return out;
    }
  }
}

bool BridgeCall::wait_credit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (send_credits_ == 0 && !ended()) {
    // Only the provider's credits are taken here; its other packets wait
    // for next().
    auto& queue = host_->packets_[id_];
    bool took = false;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      // A credit may be taken from behind waiting data, which keeps its place and order. The count
      // is zero here, so it becomes 1 and needs no check against the window.
      if ((*it)["packet"].value("kind", "") == "credit") {
        queue.erase(it);
        ++send_credits_;
        took = true;
        break;
      }
    }
    // Read more only when the queue held no credit.
    if (!took && !host_->pump(deadline)) return false;
  }
  return send_credits_ > 0 && !ended();
}

bool BridgeCall::send_data(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (!wait_credit(timeout)) return false;
  // The credit is spent before the write and is not given back if the write fails.
  --send_credits_;
  return host_->send_packet(id_, data_packet(bytes));
}

bool BridgeCall::send_event(Value value, std::chrono::milliseconds timeout) {
  if (!wait_credit(timeout)) return false;
  --send_credits_;
  return host_->send_packet(id_, event_packet(std::move(value)));
}

// Needs no credit, and goes out at most once per call object.
bool BridgeCall::send_eof() {
  if (ended() || eof_sent_) return false;
  eof_sent_ = true;
  return host_->send_packet(id_, Value{{"kind", "eof"}});
}

// With 3 credits outstanding, grant(2) sends one and then throws on the second. The count rises
// even if a write fails, and one failed write makes the result false.
bool BridgeCall::grant(unsigned n) {
  bool sent = true;
  for (unsigned i = 0; i < n; ++i) {
    if (provider_credits_ == kWindow) throw std::logic_error("a credit beyond the provider's window");
    ++provider_credits_;
    sent = host_->send_packet(id_, Value{{"kind", "credit"}}) && sent;
  }
  return sent;
}

bool BridgeCall::close() {
  if (ended()) return false;
  // From here on take discards what still arrives, the provider's own close included, so next()
  // runs to its timeout and returns Nothing.
  caller_closed_ = true;
  return host_->send_packet(id_, Value{{"kind", "close"}});
}

bool BridgeCall::close(std::string_view code, std::string_view message) {
  if (ended()) return false;
  caller_closed_ = true;
  return host_->send_packet(id_, Value{{"kind", "close"}, {"error", {{"code", code}, {"message", message}}}});
}

// Sends the packet as given, leaving credits and the eof and close flags unchanged, so a test can
// also send what the other methods would refuse.
bool BridgeCall::send_packet(const Value& packet) { return host_->send_packet(id_, packet); }

}  // namespace ombrel::testing
