// The bridge registry: admission of incoming bridge streams, routing of the
// host's packets, the handler's send and receive, the outbound scheduler and
// the per-call holders.
//
// The registry is shared by the run loop, every provider task and every
// call's client; one lock guards the table, the refusal queue, the cursor and
// the counters, and is never held across a wait. Senders that wait for credit
// wait on their stream's own notification; the run loop's wake-up is the
// outbound notification. The run loop never waits here: inbound packets go
// onto a queue of 6, which the credit window (4), one "eof" and one "close"
// cannot overflow.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/digest.hpp"
#include "ombrel/bridge.hpp"

namespace ombrel {

namespace {

// Ordered by side first, then by ID. The map of streams and the cursor in take_frame both rely on
// this order for the sending turn.
struct BridgeName {
  BridgeSide side = BridgeSide::Provider;
  std::uint64_t id = 0;
  auto operator<=>(const BridgeName&) const = default;
};

// The streams registered to one owner (a call); gone once the owner ended.
struct BridgeHolder {
  // Lock order: remove takes this mutex while it holds the registry's, so code that holds this one
  // must let it go before it locks the registry.
  std::mutex m;
  std::optional<std::vector<BridgeName>> names = std::vector<BridgeName>{};
};

using InboundQueue = BoundedQueue<BridgePacket>;

struct BridgeEntry {
  explicit BridgeEntry(InboundQueue in) : inbound(std::move(in)) {}
  std::deque<plugin::BridgePacketFrame> outbound;
  InboundQueue inbound;  // the sending end
  // Shared, so a sender that waits on it keeps it alive after remove has erased the entry.
  std::shared_ptr<Notify> credit = std::make_shared<Notify>();
  // Data and event packets taken from the host whose credit frame has not yet left. It rises in
  // handle_bridge_packet and falls in take_frame, not when the handler reads the packet.
  unsigned inbound_outstanding = 0;
  // How many data or event packets may still be queued for the host. It starts at the full window,
  // each send takes one and each credit packet from the host gives one back.
  unsigned send_credits = kBridgeCreditWindow;
  std::optional<AbortHandle> task;
  std::shared_ptr<BridgeHolder> holder;
  bool eof_received = false;
  // Set by close_side when this side's "close" is queued. The entry stays in the table until
  // take_frame hands that frame out; meanwhile sends fail and inbound packets are dropped.
  bool closed = false;
};

// Joins code and message into one text: code "cancelled" with message "x" gives "cancelled: x".
Error fatal(const BridgeError& e) { return Error(e.code + ": " + e.message); }

// The sizes are in bytes, so non-ASCII text reaches the limit with fewer characters. An empty
// message is accepted, an empty code is not.
bool error_within_limits(const BridgeError& e) {
  return !e.code.empty() && e.code.size() <= kMaxBridgeErrorCode && e.message.size() <= kMaxBridgeErrorMessage;
}

// The state every holder of the registry shares.
struct BridgeShared {
  explicit BridgeShared(std::shared_ptr<Notify> wake) : wake(std::move(wake)) {}

  std::mutex m;
  const std::shared_ptr<Notify> wake;  // the outbound notification
  std::deque<plugin::BridgePacketFrame> refusals;
  // The stream that sent last. It may already have left the table, which is why take_frame looks
  // for the next greater name and not for this one.
  std::optional<BridgeName> cursor;
  std::uint64_t last_provider_id = 0;
  std::map<BridgeName, BridgeEntry> streams;

  // Under the lock.
  BridgeEntry* find(const BridgeName& name) {
    auto it = streams.find(name);
    return it == streams.end() ? nullptr : &it->second;
  }

  // Under the lock. Waiting senders fail, the provider task is aborted, and
  // the receiver gets what is queued, then the end.
  void remove(const BridgeName& name) {
    // The entry leaves the table before anyone is woken, so a sender that resumes finds no stream
    // and fails instead of waiting again. Notify only posts its waiters, so none of them runs
    // under the registry's lock. Frames still in the outbound queue are dropped with the entry.
    auto it = streams.find(name);
    if (it == streams.end()) return;
    BridgeEntry entry = std::move(it->second);
    streams.erase(it);
    entry.credit->notify();
    if (entry.task) entry.task->abort();
    if (entry.holder) {
      std::lock_guard lock(entry.holder->m);
      if (entry.holder->names) std::erase(*entry.holder->names, name);
    }
    entry.inbound.close();
  }

  // Under the lock; the caller wakes the outbound notification.
  void close_side(const BridgeName& name, std::optional<BridgeError> error) {
    BridgeEntry* e = find(name);
    // The first close wins: a later one, or one for a stream already gone, does nothing. With the
    // closed checks in the send and credit paths, this keeps "close" the last frame in the
    // stream's queue.
    if (e == nullptr || e->closed) return;
    e->closed = true;
    e->credit->notify();
    e->outbound.push_back(plugin::BridgePacketFrame{name.id, name.side, bridge_packet::Close{std::move(error)}});
  }

  void close_stream(const BridgeName& name, std::optional<BridgeError> error) {
    // An error beyond the limits is replaced as a whole, not cut short, so the host still gets a
    // "close" with an error.
    if (error && !error_within_limits(*error)) error = bridge_message_error();
    {
      std::lock_guard lock(m);
      close_side(name, std::move(error));
    }
    wake->notify();
  }

  // Under the lock: the oldest refusal, else the next stream after the
  // cursor (wrapping round) that has a frame to send.
  std::optional<plugin::BridgePacketFrame> take_frame() {
    if (!refusals.empty()) {
      auto frame = std::move(refusals.front());
      refusals.pop_front();
      return frame;
    }
    // With streams 1, 2 and 3 of one side and the cursor at 2, the search tries 3, then 1, then 2.
    // A stream with many frames thus gives one per turn. Without a cursor the first search covers
    // the whole table and the second range is empty.
    const auto after = cursor ? streams.upper_bound(*cursor) : streams.begin();
    auto it = std::find_if(after, streams.end(), [](const auto& kv) { return !kv.second.outbound.empty(); });
    if (it == streams.end()) {
      it = std::find_if(streams.begin(), after, [](const auto& kv) { return !kv.second.outbound.empty(); });
      if (it == after) return std::nullopt;
    }
    // A copy, because remove erases the node that holds the key.
    const BridgeName name = it->first;
    BridgeEntry& e = it->second;
    cursor = name;
    auto frame = std::move(e.outbound.front());
    e.outbound.pop_front();
    if (std::holds_alternative<bridge_packet::Credit>(frame.packet)) {
      // Only now may the host send one more packet. The receiver took the matching packet off the
      // inbound queue earlier, so that queue never holds more data and event packets than this
      // count.
      if (e.inbound_outstanding > 0) --e.inbound_outstanding;
    } else if (std::holds_alternative<bridge_packet::Close>(frame.packet)) {
      // The frame was moved out beforehand; the reference to the entry must not be used after this
      // call.
      remove(name);
    }
    return frame;
  }
};

}  // namespace

struct BridgeStream::Impl {
  Impl(std::shared_ptr<BridgeShared> registry, BridgeName name, InboundQueue inbound)
      : registry(std::move(registry)), name(name), inbound(std::move(inbound)) {}
  ~Impl() { inbound.close_receiver(); }

  const std::shared_ptr<BridgeShared> registry;
  const BridgeName name;
  InboundQueue inbound;  // the receiving end
  std::mutex m;
  // Once a "close" was received: what it carried.
  std::optional<std::optional<BridgeError>> end;
  std::atomic<bool> eof_sent{false};
};

struct BridgeClient::Impl {
  std::shared_ptr<BridgeShared> registry;  // none when the bridge is not enabled
  std::shared_ptr<BridgeHolder> holder = std::make_shared<BridgeHolder>();
};

// ---- Handler side ---------------------------------------------------------------

BridgeError new_bridge_error(std::string code, std::string message) {
  return BridgeError{std::move(code), std::move(message)};
}

// The limit applies to the raw bytes, before base64 makes them longer. Empty data is refused here
// as it is in decode_bridge_data.
std::expected<BridgePacket, BridgeError> make_bridge_data_packet(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxBridgeData) return std::unexpected(bridge_message_error());
  return bridge_packet::Data{core::base64_encode(bytes)};
}

std::expected<BridgePacket, BridgeError> make_bridge_data_packet(const Bytes& bytes) {
  return make_bridge_data_packet(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<Bytes, BridgeError> decode_bridge_data(std::string_view text) {
  // The length of the text is checked first, so an oversized one is never decoded; the decoded
  // size is then checked on its own.
  if (text.empty() || text.size() > kMaxBridgeDataText) return std::unexpected(bridge_message_error());
  auto decoded = core::base64_decode(text);
  if (!decoded || decoded->empty() || decoded->size() > kMaxBridgeData) return std::unexpected(bridge_message_error());
  return Bytes(decoded->begin(), decoded->end());
}

// Waits for the next packet and turns it into a message. A "close" is remembered, so later calls
// repeat its answer without touching the queue. A queue that ends without a "close", as after a
// shutdown, gives the unavailable error.
Async<std::expected<BridgeMessage, BridgeError>> receive_bridge_packet(const BridgeStream& stream) {
  using Result = std::expected<BridgeMessage, BridgeError>;
  const auto s = stream.impl();
  auto ended = [](const std::optional<BridgeError>& error) -> Result {
    if (error) return std::unexpected(*error);
    return bridge_message::EndOfStream{};
  };
  {
    std::lock_guard lock(s->m);
    if (s->end) co_return ended(*s->end);
  }
  auto packet = co_await s->inbound.recv();
  if (!packet) co_return std::unexpected(bridge_stream_unavailable_error());
  // Queues a credit for a packet the handler has taken, which ties the host's pace to the
  // handler's. Data that fails to decode returns before this and gives no credit. On a closed
  // stream nothing is added, as "close" must stay last.
  auto credit_back = [&s] {
    {
      std::lock_guard lock(s->registry->m);
      BridgeEntry* e = s->registry->find(s->name);
      if (e == nullptr || e->closed) return;
      e->outbound.push_back(plugin::BridgePacketFrame{s->name.id, s->name.side, bridge_packet::Credit{}});
    }
    s->registry->wake->notify();
  };
  if (auto* data = std::get_if<bridge_packet::Data>(&*packet)) {
    auto bytes = decode_bridge_data(data->data);
    if (!bytes) co_return std::unexpected(bytes.error());
    credit_back();
    co_return bridge_message::Data{std::move(*bytes)};
  }
  if (auto* event = std::get_if<bridge_packet::Event>(&*packet)) {
    credit_back();
    co_return bridge_message::Event{std::move(event->value)};
  }
  if (std::holds_alternative<bridge_packet::Eof>(*packet)) co_return bridge_message::EndOfFile{};
  if (auto* close = std::get_if<bridge_packet::Close>(&*packet)) {
    std::lock_guard lock(s->m);
    s->end = close->error;
    co_return ended(close->error);
  }
  co_return std::unexpected(bridge_stream_unavailable_error());  // a credit never reaches the receiver
}

// Returns once the packet is in the stream's outbound queue, not once it is written. An "eof"
// needs no credit; any other packet takes one. With 4 credits, four sends pass at once and a fifth
// waits until the host's next credit.
Async<BridgeOutcome> bridge_stream_wait(const BridgeStream& stream, BridgePacket packet) {
  const auto s = stream.impl();
  if (s->eof_sent.load()) co_return std::unexpected(bridge_message_error());
  if (auto valid = validate_bridge_packet(packet); !valid) co_return std::unexpected(valid.error());
  const bool is_eof = std::holds_alternative<bridge_packet::Eof>(packet);
  BridgeShared& r = *s->registry;
  for (;;) {
    std::shared_ptr<Notify> credit;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(r.m);
      BridgeEntry* e = r.find(s->name);
      if (e == nullptr || e->closed) co_return std::unexpected(bridge_stream_unavailable_error());
      if (is_eof || e->send_credits > 0) {
        if (!is_eof) --e->send_credits;
        if (is_eof) s->eof_sent.store(true);
        // The packet is moved only on the path that leaves the loop, so a sender that has to wait
        // still holds it whole for the next round.
        e->outbound.push_back(plugin::BridgePacketFrame{s->name.id, s->name.side, std::move(packet)});
        break;
      }
      credit = e->credit;
      // The epoch is read under the lock that handle_bridge_packet holds when it adds a credit. A
      // credit that comes between the unlock and the wait changes the epoch, and the wait returns
      // at once. One notification wakes every waiting sender, hence the new check in each round.
      seen = credit->epoch();
    }
    co_await credit->wait(seen);
  }
  r.wake->notify();
  co_return BridgeOutcome{};
}

Async<BridgeOutcome> bridge_stream_next(const BridgeStream& stream, Value value) {
  // (GCC 12 destroys an aggregate temporary of a co_await expression twice.)
  BridgePacket packet = bridge_packet::Event{std::move(value)};
  co_return co_await bridge_stream_wait(stream, std::move(packet));
}

// ---- Run loop side -----------------------------------------------------------------

namespace {

class BridgeRegistry final : public BridgeLayer {
 public:
  explicit BridgeRegistry(std::shared_ptr<BridgeShared> shared) : r_(std::move(shared)) {}

  // Three results: a stream to hand to a handler, an empty optional when the stream was refused
  // with a queued "close", or an error.
  std::expected<std::optional<BridgeStream>, Error> accept_bridge_stream(std::uint64_t id) override {
    if (!r_) return std::unexpected(fatal(bridge_stream_unavailable_error()));
    {
      std::lock_guard lock(r_->m);
      // IDs must rise, but may skip: after 7, both 7 and 5 are errors and 9 is accepted. As the
      // count starts at 0, ID 0 is an error too.
      if (id <= r_->last_provider_id) return std::unexpected(Error("桥接提供端流 ID 重复或回退"));
      // Recorded before the room check, so the ID of a refused stream is used up as well.
      r_->last_provider_id = id;
      const BridgeName name{BridgeSide::Provider, id};
      // The size covers streams of both sides, including closed ones whose "close" has not been
      // taken yet.
      if (r_->streams.size() < kMaxBridgeStreams) {
        InboundQueue inbound(kBridgeInboundCapacity);
        r_->streams.emplace(name, BridgeEntry(inbound));
        return BridgeStream(std::make_shared<BridgeStream::Impl>(r_, name, std::move(inbound)));
      }
      if (r_->refusals.size() >= kMaxBridgeRefusals) return std::unexpected(Error("桥接拒绝回执队列超限"));
      r_->refusals.push_back(plugin::BridgePacketFrame{
          id, BridgeSide::Provider,
          bridge_packet::Close{new_bridge_error("resourceExhausted", "Worker 桥接流已达上限")}});
    }
    r_->wake->notify();
    return std::optional<BridgeStream>();
  }

  // Comes after accept_bridge_stream, once the task exists. The stream may have been removed in
  // between, for instance by a "close" from the host; no later remove would then reach the task,
  // so it is aborted here.
  void register_bridge_task(std::uint64_t id, AbortHandle task) override {
    if (r_) {
      std::lock_guard lock(r_->m);
      if (BridgeEntry* e = r_->find(BridgeName{BridgeSide::Provider, id})) {
        e->task = std::move(task);
        return;
      }
    }
    task.abort();
  }

  Async<Unit> run_bridge_provider_task(BridgeHandler handler, std::string operation, Value params,
                                       BridgeStream stream, std::uint64_t id) override {
    // After the handler's wait only this copy is used, not the registry object itself.
    const std::shared_ptr<BridgeShared> registry = r_;
    BridgeOutcome outcome = co_await (*handler)(std::move(operation), std::move(params), std::move(stream));
    if (registry) {
      std::optional<BridgeError> error;
      // A failed outcome travels to the host in the "close"; a successful one sends a "close"
      // without error.
      if (!outcome) error = std::move(outcome.error());
      registry->close_stream(BridgeName{BridgeSide::Provider, id}, std::move(error));
    }
    co_return Unit{};
  }

  Status handle_bridge_packet(BridgeSide side, std::uint64_t id, BridgePacket packet) override {
    if (auto valid = validate_bridge_packet(packet); !valid) return std::unexpected(fatal(valid.error()));
    if (!r_) return std::unexpected(fatal(bridge_stream_unavailable_error()));
    std::lock_guard lock(r_->m);
    const BridgeName name{side, id};
    BridgeEntry* e = r_->find(name);
    // Not an error: the host may have sent the packet before it saw this side's "close".
    if (e == nullptr || e->closed) return {};
    if (std::holds_alternative<bridge_packet::Data>(packet) || std::holds_alternative<bridge_packet::Event>(packet)) {
      if (e->eof_received || e->inbound_outstanding >= kBridgeCreditWindow) {
        return std::unexpected(Error("桥接流数据超出信用或已 EOF"));
      }
      ++e->inbound_outstanding;
      (void)e->inbound.try_send(std::move(packet));
    } else if (std::holds_alternative<bridge_packet::Credit>(packet)) {
      // The host may only return credits that were spent. After one send the count is 3; one
      // credit makes it 4, and a second is an error.
      if (e->send_credits >= kBridgeCreditWindow) return std::unexpected(Error("桥接信用超限"));
      ++e->send_credits;
      e->credit->notify();
    } else if (std::holds_alternative<bridge_packet::Eof>(packet)) {
      if (e->eof_received) return std::unexpected(Error("桥接流重复发送 EOF"));
      e->eof_received = true;
      (void)e->inbound.try_send(std::move(packet));
    } else {
      (void)e->inbound.try_send(std::move(packet));
      // The "close" is queued first, because remove closes the queue; the receiver still reads it
      // and learns how the stream ended. No "close" goes back to the host.
      r_->remove(name);
    }
    return {};
  }

  std::optional<PluginFrame> next_bridge_frame() override {
    if (!r_) return std::nullopt;
    std::lock_guard lock(r_->m);
    auto frame = r_->take_frame();
    if (!frame) return std::nullopt;
    return PluginFrame(std::move(*frame));
  }

  BridgeClient new_bridge_client() override {
    auto impl = std::make_shared<BridgeClient::Impl>();
    impl->registry = r_;
    return BridgeClient(std::move(impl));
  }

  void end_bridge_client(BridgeClient& client) override {
    const auto& c = client.impl();
    if (!c) return;
    std::optional<std::vector<BridgeName>> names;
    {
      std::lock_guard hold(c->holder->m);
      // Taking the list marks the owner as ended, and a second call finds none and returns. The
      // holder's lock is released before the registry's is taken, since remove locks them in the
      // opposite order.
      names.swap(c->holder->names);
    }
    if (!c->registry || !names || names->empty()) return;
    {
      std::lock_guard lock(c->registry->m);
      for (const auto& name : *names) {
        c->registry->close_side(name, new_bridge_error("cancelled", "桥接流持有者已结束"));
      }
    }
    c->registry->wake->notify();
  }

  void shutdown_bridge_registry() override {
    if (!r_) return;
    std::lock_guard lock(r_->m);
    std::vector<BridgeName> names;
    // Names are copied first because remove erases from the map being walked. No "close" frames
    // are queued here: senders fail, and receivers get what is queued, then the end.
    for (const auto& [name, e] : r_->streams) names.push_back(name);
    for (const auto& name : names) r_->remove(name);
  }

 private:
  std::shared_ptr<BridgeShared> r_;  // none when the bridge is not enabled
};

}  // namespace

std::unique_ptr<BridgeLayer> new_bridge_registry(bool enabled, LayerEnv env) {
  // A disabled bridge still gets a registry object, with no shared state; its methods then refuse,
  // abort the task or do nothing.
  return std::make_unique<BridgeRegistry>(enabled ? std::make_shared<BridgeShared>(std::move(env.wake)) : nullptr);
}

}  // namespace ombrel
