// Bridge streams: driven from outside against the test plugin's bridge
// service (see bridge_handler() in test_plugin.cpp), and the registry's
// scheduling and receiving in process where the order of events matters.
#include <string>
#include <vector>

#include "ombrel/bridge.hpp"
#include "stream_host.hpp"

namespace {

using namespace stream_host;

Value mode(std::string_view m) { return Value{{"mode", m}}; }

// The frame a test expects from the plugin. Its side is "provider" because the plugin serves the
// stream, whichever way the packet travels.
Value out_packet(std::uint64_t id, Value packet) {
  return Value{{"type", "bridgePacket"}, {"streamId", id}, {"side", "provider"}, {"packet", std::move(packet)}};
}
Value out_credit(std::uint64_t id) { return out_packet(id, credit_packet()); }
Value out_close(std::uint64_t id) { return out_packet(id, close_packet()); }
Value out_close(std::uint64_t id, std::string_view code, std::string_view message) {
  return out_packet(id, close_packet(code, message));
}

// The text for a malformed packet from the host, which ends the run. The same message with its
// code kept apart appears in close packets below, where a handler's own mistake ends only its
// stream.
const char* const kMessageError = "invalidArgument: 桥接消息格式或大小超出约定";

// ---- Admission ---------------------------------------------------------------------

TEST(Bridge, ProviderIdsMustRise) {
  // Each new id must be greater than the last one, and 0 is refused even as the first. It makes no
  // difference whether the earlier stream is still open.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ids;  // the last one ends the run
  };
  const Case cases[] = {
      {"0 first", {0}},
      {"1, 2, 2", {1, 2, 2}},
      {"1 then 0", {1, 0}},
      {"3 then 2", {3, 2}},
      {"the id of an open stream", {4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    // Opens every id but the last with a handler that stays open: {1, 2, 2} sends 1 and 2 here,
    // {0} sends nothing.
    for (std::size_t i = 0; i + 1 < c.ids.size(); ++i) plugin.send(bridge_incoming(c.ids[i], mode("hold")));
    plugin.send(bridge_incoming(c.ids.back(), mode("hold")));
    plugin.expect_end(1, "桥接提供端流 ID 重复或回退");
  }
}

// Sixteen streams may be open at once. One more is answered with a close on its own id and the run
// goes on, unlike a repeated id, which ends it.
TEST(Bridge, SixteenStreamsThenRefusals) {
  Plugin plugin;
  for (std::uint64_t id = 1; id <= 16; ++id) plugin.send(bridge_incoming(id, mode("hold")));
  plugin.send(bridge_incoming(17, mode("hold")));
  // The first frame read is the refusal, so the sixteen accepted streams wrote nothing before it.
  EXPECT_EQ(plugin.next(), out_close(17, "resourceExhausted", "Worker 桥接流已达上限"));
  // The host's close frees a place at once.
  plugin.send(bridge_packet(1, close_packet()));
  // The "end" handler finishes at once, so a plain close shows that 18 was admitted; without the
  // freed place it would be resourceExhausted.
  plugin.send(bridge_incoming(18, mode("end")));
  EXPECT_EQ(plugin.next(), out_close(18));
  // The refused id counts as used.
  plugin.send(bridge_incoming(17, mode("end")));
  plugin.expect_end(1, "桥接提供端流 ID 重复或回退");
}

// ---- Traffic ---------------------------------------------------------------------------

TEST(Bridge, EchoOfDataEventsAndEof) {
  Plugin plugin;
  plugin.send(bridge_incoming(1, mode("echo")));
  // The largest data packet allowed. Bytes of 0xff are not valid UTF-8, so the echo also shows
  // that data passes through JSON unchanged as Base64.
  const std::string largest(65'536, '\xff');
  plugin.send(bridge_packet(1, data_packet("hello")));
  // The credit comes before the echo: receiving a packet frees its place in the window before the
  // handler has sent anything.
  EXPECT_EQ(plugin.next(), out_credit(1));
  EXPECT_EQ(plugin.next(), out_packet(1, data_packet("hello")));
  plugin.send(bridge_packet(1, event_packet(Value{{"b", 2}, {"a", Value::array({1, "x"})}})));
  EXPECT_EQ(plugin.next(), out_credit(1));
  // Compared as text to pin the key order too: the frame's own keys keep their fixed order, while
  // those of the event value come out sorted, a before b.
  const auto event = plugin.p.read_frame();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":{"kind":"event","value":{"a":[1,"x"],"b":2}}})");
  plugin.send(bridge_packet(1, data_packet(largest)));
  EXPECT_EQ(plugin.next(), out_credit(1));
  EXPECT_EQ(plugin.next(), out_packet(1, data_packet(largest)));
  // The three sends used three of the handler's four credits; give them back.
  for (int i = 0; i < 3; ++i) plugin.send(bridge_packet(1, credit_packet()));
  plugin.send(bridge_packet(1, eof_packet()));
  // The eof comes back with no credit before it, since an eof takes no place in the window.
  EXPECT_EQ(plugin.next(), out_packet(1, eof_packet()));
  EXPECT_EQ(plugin.next(), out_close(1));
  plugin.expect_nothing_written();
}

// Without a handler that receives, no credit goes back, so the host may send four data or event
// packets in all. Breaking this rule ends the whole run, not just the stream.
TEST(Bridge, InboundWindowAndEofAreFatalWhenBroken) {
  struct Case {
    const char* name;
    std::vector<Value> packets;  // to stream 1, whose handler never receives
    std::string error;           // empty: the run goes on
  };
  const Value d = data_packet("d");
  const Value e = event_packet(Value{{"k", 1}});
  // Data and events share one count, so d, e, d, e fills the window and the next event is fatal.
  // An eof is not counted and may follow four events. The last case concerns the other direction:
  // the plugin already holds its four send credits, and one more exceeds the limit.
  const Case cases[] = {
      {"four data packets", {d, d, d, d}, ""},
      {"four events and an eof", {e, e, e, e, eof_packet()}, ""},
      {"a fifth data packet", {d, d, d, d, d}, "桥接流数据超出信用或已 EOF"},
      {"a fifth packet, an event", {d, e, d, e, e}, "桥接流数据超出信用或已 EOF"},
      {"data after eof", {d, eof_packet(), d}, "桥接流数据超出信用或已 EOF"},
      {"an event after eof", {eof_packet(), e}, "桥接流数据超出信用或已 EOF"},
      {"a second eof", {eof_packet(), eof_packet()}, "桥接流重复发送 EOF"},
      {"credit while the window is full", {credit_packet()}, "桥接信用超限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    plugin.send(bridge_incoming(1, mode("hold")));
    for (const auto& p : c.packets) plugin.send(bridge_packet(1, p));
    // Cases within the rules must stay silent and then end with status 0 on a normal shutdown.
    if (c.error.empty()) {
      plugin.expect_nothing_written();
      plugin.send(t::shutdown());
      plugin.expect_end(0);
    } else {
      plugin.expect_end(1, c.error);
    }
  }
}

// Each receive gives one place back. Four packets use up the window, the first receive reopens one
// place, and packet "4" takes it.
TEST(Bridge, InboundWindowReopensWithEachCredit) {
  Plugin plugin;
  plugin.send(bridge_incoming(1, Value{{"mode", "slow"}, {"ms", 300}}));
  for (int i = 0; i < 4; ++i) plugin.send(bridge_packet(1, data_packet(std::to_string(i))));
  // The handler receives the first packet: its credit comes back first.
  EXPECT_EQ(plugin.next(), out_credit(1));
  // Sent only after the credit was read; earlier it would be a fifth packet in a window of four
  // and end the run.
  plugin.send(bridge_packet(1, data_packet("4")));
  std::vector<Value> echoes;
  // Starts at 1 for the credit already read above.
  int credits = 1;
  while (echoes.size() < 5) {
    const Value frame = plugin.next();
    ASSERT_EQ(frame["type"], "bridgePacket") << frame.dump();
    // Credits and echoes are sorted apart, so the test does not depend on how they interleave.
    if (frame["packet"]["kind"] == "credit") {
      ++credits;
      continue;
    }
    echoes.push_back(frame["packet"]);
    // The fifth echo needs a credit from the host.
    if (echoes.size() == 4) plugin.send(bridge_packet(1, credit_packet()));
  }
  // Five packets received, five credits returned.
  EXPECT_EQ(credits, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(echoes[i], data_packet(std::to_string(i)));
}

// The plugin starts with four send credits, so events 0 to 3 go out at once and 4 and 5 wait. Each
// credit from the host releases exactly one.
TEST(Bridge, OutboundWindowWaitsForTheHostsCredit) {
  Plugin plugin;
  plugin.send(bridge_incoming(1, Value{{"mode", "events"}, {"count", 6}}));
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(plugin.next(), out_packet(1, event_packet(Value{{"i", i}})));
  plugin.expect_silence();
  plugin.send(bridge_packet(1, credit_packet()));
  EXPECT_EQ(plugin.next(), out_packet(1, event_packet(Value{{"i", 4}})));
  plugin.expect_silence();
  plugin.send(bridge_packet(1, credit_packet()));
  EXPECT_EQ(plugin.next(), out_packet(1, event_packet(Value{{"i", 5}})));
  // The last event used the last credit, so the close goes out without one.
  EXPECT_EQ(plugin.next(), out_close(1));
}

TEST(Bridge, HandlerSideLimits) {
  struct Case {
    const char* name;
    Value params;
    std::vector<Value> packets;  // written by the plugin, the close included
  };
  // The error as the handler reports it inside an event, after one of its sends was refused.
  const Value refused{{"code", "invalidArgument"}, {"message", "桥接消息格式或大小超出约定"}};
  // Refused sends use no credit: in the sizes case two error events and two data packets make
  // exactly four, so the host need not grant more. An event's size is that of its JSON text:
  // {"p":""} is 8 bytes, so 65,528 letters make 65,536.
  const Case cases[] = {
      {"eof needs no credit; data after it fails",
       Value{{"mode", "after-eof"}},
       {eof_packet(), close_packet("invalidArgument", "桥接消息格式或大小超出约定")}},
      {"data packets of 0 and 65,537 bytes are refused",
       Value{{"mode", "data-sizes"}, {"sizes", Value::array({0, 65'537, 65'536, 1})}},
       {event_packet(Value{{"size", 0}, {"error", refused}}), event_packet(Value{{"size", 65'537}, {"error", refused}}),
        data_packet(std::string(65'536, 'd')), data_packet("d"), close_packet()}},
      {"an event of 65,536 bytes is sent", Value{{"mode", "big-event"}, {"bytes", 65'536}},
       {event_packet(Value{{"p", std::string(65'528, 'e')}}), event_packet(Value{{"sent", true}}), close_packet()}},
      {"an event of 65,537 bytes is refused", Value{{"mode", "big-event"}, {"bytes", 65'537}},
       {event_packet(Value{{"error", refused}}), close_packet()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    plugin.send(bridge_incoming(1, c.params));
    for (const auto& p : c.packets) EXPECT_EQ(plugin.next(), out_packet(1, p));
    // Nothing may follow the close.
    plugin.expect_nothing_written();
  }
}

// A handler's error reaches the host as it is when its code has 1 to 64 bytes and its message at
// most 2,048; an empty message is allowed.
TEST(Bridge, HandlerErrorsEndTheStreamWithinTheirLimits) {
  struct Case {
    const char* name;
    std::string code;
    unsigned message_bytes;
    bool kept;
  };
  const Case cases[] = {
      {"a plain error", "helperFailed", 10, true},
      {"a message of 2,048 bytes", "helperFailed", 2'048, true},
      {"a message of 2,049 bytes", "helperFailed", 2'049, false},
      {"a code of 64 bytes", std::string(64, 'c'), 1, true},
      {"a code of 65 bytes", std::string(65, 'c'), 1, false},
      {"an empty code", "", 1, false},
      {"an empty message", "helperUnknown", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    plugin.send(bridge_incoming(1, Value{{"mode", "error"}, {"code", c.code}, {"messageBytes", c.message_bytes}}));
    if (c.kept) {
      EXPECT_EQ(plugin.next(), out_close(1, c.code, std::string(c.message_bytes, 'm')));
    } else {
      // Outside those limits the stream still closes with an error, but both code and message are
      // replaced.
      EXPECT_EQ(plugin.next(), out_close(1, "invalidArgument", "桥接消息格式或大小超出约定"));
    }
  }
}

// An exception ends the run with status 1, while an error the handler returns only closes its
// stream. Stream 1 is still open and does not hold the exit back.
TEST(Bridge, HandlerThatThrowsEndsTheRun) {
  Plugin plugin;
  plugin.send(bridge_incoming(1, mode("hold")));
  plugin.send(bridge_incoming(2, mode("panic")));
  plugin.expect_end(1, "bridge handler exploded");
}

// ---- Inbound validation and removed streams ------------------------------------------------

TEST(Bridge, MalformedPacketsFromTheHostAreFatal) {
  struct Case {
    const char* name;
    Value packet;
    bool fatal;
  };
  // "QQ==" is the one accepted spelling of the byte 0x41. "QR==" differs only in the four bits
  // that carry no data, and is refused for that. "-_8=" uses the URL-safe alphabet. In the events,
  // 65,528 letters plus 8 bytes of JSON reach the limit of 65,536 and 65,529 pass it.
  const Case cases[] = {
      {"canonical data", Value{{"kind", "data"}, {"data", "QQ=="}}, false},
      {"non-zero unused bits", Value{{"kind", "data"}, {"data", "QR=="}}, true},
      {"missing padding", Value{{"kind", "data"}, {"data", "QQ"}}, true},
      {"padding inside", Value{{"kind", "data"}, {"data", "QQ==QQ=="}}, true},
      {"a foreign alphabet", Value{{"kind", "data"}, {"data", "-_8="}}, true},
      {"empty data", Value{{"kind", "data"}, {"data", ""}}, true},
      {"65,536 bytes of data", data_packet(std::string(65'536, 'a')), false},
      {"65,537 bytes of data", data_packet(std::string(65'537, 'a')), true},
      {"an event of 65,536 bytes", event_packet(Value{{"p", std::string(65'528, 'e')}}), false},
      {"an event of 65,537 bytes", event_packet(Value{{"p", std::string(65'529, 'e')}}), true},
      {"a close error with a 2,049-byte message", close_packet("x", std::string(2'049, 'm')), true},
      {"a close error with an empty code", close_packet("", "m"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Packets are checked before their stream is looked up: a malformed one is fatal even for id
    // 9, which was never opened, while a well-formed one for it is ignored. A fresh plugin is
    // needed each time because the fatal cases end the run.
    for (const std::uint64_t id : {1, 9}) {  // an open stream, an unknown one
      Plugin plugin;
      plugin.send(bridge_incoming(1, mode("hold")));
      plugin.send(bridge_packet(id, c.packet));
      if (c.fatal) {
        plugin.expect_end(1, kMessageError);
      } else {
        plugin.expect_nothing_written();
      }
    }
  }
}

// The other protocols keep version 1 and only the bridge is 0. The plugin still answers "ready";
// the first bridge packet ends its run.
TEST(Bridge, PacketsWithoutTheBridgeAreFatal) {
  t::HelloVersions no_bridge;
  no_bridge.bridge = 0;
  t::PluginProcess p(t::ProcessOptions{OMBREL_TEST_PLUGIN, {}, {}, {"ZELK_PLUGIN_CONFIG_PATH"}});
  p.send(t::hello(no_bridge));
  ASSERT_EQ(p.read_json()["type"], "ready");
  p.send(bridge_packet(1, credit_packet()));
  EXPECT_TRUE(p.output_ended());
  EXPECT_EQ(p.wait_exit(), 1);
  // Read after wait_exit(), which is what collects standard error.
  EXPECT_EQ(p.stderr_text(), "Error: unavailable: 桥接流已关闭或尚未协商\n");
}

TEST(Bridge, RemovedAndClosingStreamsIgnorePackets) {
  // On an open stream this list would be fatal: five data packets overrun the window and the
  // second eof repeats the first. Silence therefore shows that the packets are dropped before
  // those rules apply.
  const std::vector<Value> late{data_packet("a"), data_packet("b"), data_packet("c"), data_packet("d"),
                                data_packet("e"), credit_packet(),  credit_packet(),  eof_packet(),
                                eof_packet(),     close_packet()};
  {
    SCOPED_TRACE("the host closed the stream");
    Plugin plugin;
    plugin.send(bridge_incoming(1, mode("echo")));
    plugin.send(bridge_packet(1, close_packet("cancelled", "host gave up")));
    for (const auto& p : late) plugin.send(bridge_packet(1, p));
    // Nothing goes back: no close, no credit, no echo.
    plugin.expect_nothing_written();
  }
  {
    SCOPED_TRACE("this side closed the stream");
    Plugin plugin;
    plugin.send(bridge_incoming(1, mode("end")));
    // Waiting for the plugin's close makes sure the stream has ended before the late packets are
    // sent.
    EXPECT_EQ(plugin.next(), out_close(1));
    for (const auto& p : late) plugin.send(bridge_packet(1, p));
    plugin.expect_nothing_written();
  }
  {
    SCOPED_TRACE("the consumer side of the same id");
    Plugin plugin;
    plugin.send(bridge_incoming(1, mode("hold")));
    // The side is part of a stream's identity, so these packets do not concern provider stream 1
    // although the id is the same.
    for (const auto& p : late) plugin.send(bridge_packet(1, p, "consumer"));
    plugin.expect_nothing_written();
    // The provider stream is untouched: its window is still empty.
    for (int i = 0; i < 4; ++i) plugin.send(bridge_packet(1, data_packet("x")));
    // These four fill the window exactly; a single late data packet counted against stream 1 would
    // have made the last one fatal.
    plugin.expect_nothing_written();
  }
}

// Both handlers are waiting when the shutdown arrives: stream 1 holds, and stream 2 has spent its
// four credits with five events still to send. The run must end with status 0 all the same.
TEST(Bridge, ShutdownAbortsProvidersSilently) {
  Plugin plugin;
  plugin.send(bridge_incoming(1, mode("hold")));
  plugin.send(bridge_incoming(2, Value{{"mode", "events"}, {"count", 9}}));
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(plugin.next(), out_packet(2, event_packet(Value{{"i", i}})));
  plugin.send(t::shutdown());
  plugin.expect_end(0);
}

// ---- The registry in process -------------------------------------------------------------------

using namespace ombrel;

// The bridge registry without a process or pipes. Frames leave it only when drain() asks for them,
// so a test can queue packets on several streams first and then see the order in which they are
// served.
struct Registry {
  Registry() : runtime(1), wake(std::make_shared<Notify>()), layer(new_bridge_registry(true, {runtime.workers(), wake})) {}

  BridgeStream accept(std::uint64_t id) {
    auto accepted = layer->accept_bridge_stream(id);
    // There are two levels: no outer value is an error that ends a run, an empty inner one is a
    // refused stream. Either fails the test here, and an empty stream is returned.
    EXPECT_TRUE(accepted && *accepted);
    return accepted && *accepted ? **accepted : BridgeStream();
  }
  // Runs `body` on the runtime's main routine.
  void run(std::function<Async<void>()> body) {
    auto status = runtime.block_on([&]() -> Async<Status> {
      co_await body();
      co_return Status{};
    });
    ASSERT_TRUE(status) << status.error().alternate();
  }
  // Takes frames one at a time until none is ready. The registry picks a stream on each call, so
  // the order of the result is its scheduling order.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto frame = layer->next_bridge_frame()) out.push_back(*encode_plugin_frame(*frame));
    return out;
  }

  // Declared before layer, which is built from its workers; members are destroyed in reverse, so
  // the layer goes first.
  Runtime runtime;
  std::shared_ptr<Notify> wake;
  std::unique_ptr<BridgeLayer> layer;
};

// The packet is inserted as raw JSON text, so comparisons cover the exact bytes.
std::string frame_text(std::uint64_t id, const std::string& packet) {
  return R"({"type":"bridgePacket","streamId":)" + std::to_string(id) + R"(,"side":"provider","packet":)" + packet + "}";
}

Value numbered(int n) { return Value{{"n", n}}; }

// Everything is queued before the first drain. No send has to wait, as no stream gets more than
// its four credits.
TEST(BridgeRegistry, BusyStreamsTakeTurns) {
  Registry r;
  auto one = r.accept(1);
  auto two = r.accept(2);
  auto three = r.accept(3);
  r.run([&]() -> Async<void> {
    for (int i = 0; i < 3; ++i) {
      Value first = numbered(i);
      Value second = numbered(i);
      auto sent_one = co_await bridge_stream_next(one, std::move(first));
      auto sent_two = co_await bridge_stream_next(two, std::move(second));
      EXPECT_TRUE(sent_one && sent_two);
    }
    Value third = numbered(0);
    auto sent = co_await bridge_stream_next(three, std::move(third));
    EXPECT_TRUE(sent);
  });
  auto event = [](std::uint64_t id, int n) {
    return frame_text(id, R"({"kind":"event","value":{"n":)" + std::to_string(n) + "}}");
  };
  // Three rounds: 1, 2, 3, then 1, 2, then 1, 2. Stream 3 has nothing left after the first round
  // and is skipped.
  EXPECT_EQ(r.drain(), (std::vector<std::string>{event(1, 0), event(2, 0), event(3, 0), event(1, 1), event(2, 1),
                                                 event(1, 2), event(2, 2)}));
  // The cursor stays on the last stream served: 3 comes next, then 1.
  r.run([&]() -> Async<void> {
    // The fourth event of stream 1 and the last its credits allow; another send would wait for a
    // credit that nobody here grants.
    Value first = numbered(3);
    Value third = numbered(1);
    auto sent_one = co_await bridge_stream_next(one, std::move(first));
    auto sent_three = co_await bridge_stream_next(three, std::move(third));
    EXPECT_TRUE(sent_one && sent_three);
  });
  EXPECT_EQ(r.drain(), (std::vector<std::string>{event(3, 1), event(1, 3)}));
}

// A refusal is a close frame waiting in a queue of its own, which holds sixteen. Ids 17 to 32 fill
// it while nothing is drained, and 33 is an error instead of a refusal.
TEST(BridgeRegistry, RefusalsGoFirstAndAreBounded) {
  Registry r;
  std::vector<BridgeStream> open;
  for (std::uint64_t id = 1; id <= 16; ++id) open.push_back(r.accept(id));
  r.run([&]() -> Async<void> {
    // Queued before any refusal, yet it must come out after all of them.
    Value empty = Value::object();
    auto sent = co_await bridge_stream_next(open[0], std::move(empty));
    EXPECT_TRUE(sent);
  });
  for (std::uint64_t id = 17; id <= 32; ++id) {
    auto refused = r.layer->accept_bridge_stream(id);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
  }
  auto overflow = r.layer->accept_bridge_stream(33);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().alternate(), "桥接拒绝回执队列超限");
  const auto frames = r.drain();
  // Sixteen refusals in the order of their ids, then the event of stream 1.
  ASSERT_EQ(frames.size(), 17u);
  for (std::uint64_t i = 0; i < 16; ++i) {
    EXPECT_EQ(frames[i],
              frame_text(17 + i, R"({"kind":"close","error":{"code":"resourceExhausted","message":"Worker 桥接流已达上限"}})"));
  }
  EXPECT_EQ(frames[16], frame_text(1, R"({"kind":"event","value":{}})"));
}

// Three ways for a stream to end: closed by the host with an error, closed by it plainly, or
// removed by the shutdown without a close. The receiver must still be able to tell them apart
// after the registry has let go of the streams.
TEST(BridgeRegistry, ReceiverKeepsTheEndOfTheStream) {
  Registry r;
  auto closed_with_error = r.accept(1);
  auto closed_plainly = r.accept(2);
  auto removed = r.accept(3);
  ASSERT_TRUE(r.layer->handle_bridge_packet(BridgeSide::Provider, 1, bridge_packet::Event{Value{{"k", 1}}}));
  ASSERT_TRUE(r.layer->handle_bridge_packet(BridgeSide::Provider, 1,
                                            bridge_packet::Close{BridgeError{"helperFailed", "损坏"}}));
  ASSERT_TRUE(r.layer->handle_bridge_packet(BridgeSide::Provider, 2, bridge_packet::Close{}));
  r.layer->shutdown_bridge_registry();
  r.run([&]() -> Async<void> {
    // Packets queued before the close are still received.
    auto first = co_await receive_bridge_packet(closed_with_error);
    EXPECT_TRUE(first && std::holds_alternative<bridge_message::Event>(*first));
    // Repeated because the end is not used up by reading it: each further receive gives the same
    // answer.
    for (int i = 0; i < 3; ++i) {
      auto again = co_await receive_bridge_packet(closed_with_error);
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().message, "损坏");
      }
      auto plain = co_await receive_bridge_packet(closed_plainly);
      // A plain close arrives as an EndOfStream message, not as an error.
      EXPECT_TRUE(plain && std::holds_alternative<bridge_message::EndOfStream>(*plain));
    }
    auto gone = co_await receive_bridge_packet(removed);
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_EQ(gone.error().message, "桥接流已关闭或尚未协商");
    }
    Value empty = Value::object();
    // Sending on a removed stream fails at once with an error and does not wait for a credit.
    auto send = co_await bridge_stream_next(removed, std::move(empty));
    EXPECT_FALSE(send);
    if (!send) {
      EXPECT_EQ(send.error().code, "unavailable");
    }
  });
  // The receive of the event credited nothing: its stream was gone.
  EXPECT_TRUE(r.drain().empty());
}

TEST(BridgeRegistry, DataPacketsAreCanonicalBase64) {
  struct Case {
    std::size_t bytes;
    bool made;
  };
  // Sizes 1, 2 and 3 cover two, one and no padding characters; the last two sizes lie on either
  // side of the limit.
  for (const auto& c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, true}, Case{65'536, true},
                        Case{65'537, false}}) {
    SCOPED_TRACE(c.bytes);
    const std::string bytes(c.bytes, '\x80');
    auto packet = make_bridge_data_packet(bytes);
    ASSERT_EQ(packet.has_value(), c.made);
    if (!c.made) {
      EXPECT_EQ(packet.error().message, "桥接消息格式或大小超出约定");
      continue;
    }
    const auto& text = std::get<bridge_packet::Data>(*packet).data;
    // Padding fills the last group of four: 1 byte gives 4 characters, and 65,536 bytes give
    // 87,384.
    EXPECT_EQ(text.size() % 4, 0u);
    auto decoded = decode_bridge_data(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  }
  // 0x41 is 01000001: the first six bits, 010000, give Q, and the remaining 01 filled up with
  // zeros gives 010000, Q again.
  EXPECT_EQ(std::get<bridge_packet::Data>(*make_bridge_data_packet(std::string_view("A"))).data, "QQ==");
}

}  // namespace
