// Host-polled streams driven from outside: the tests play the host of the
// test plugin's stream methods (see stream_handler() in test_plugin.cpp).
#include <string>
#include <vector>

#include "stream_host.hpp"

namespace {

using namespace stream_host;

// Checks the plugin's stream protocol by exact frames: ids, limits, credit, and how streams close.
// Tests start a plugin with the stream declarations, open streams whose payload is a command
// choosing the handler's behaviour, then send input and polls, one poll paying for one event. Two
// kinds of fault are kept apart: a bad stream id ends the whole run with exit status 1, while
// other host faults close or refuse just one stream. Answers are read in order, so a missing or
// extra frame shows up at the next read.
Env streams() { return Env{{"OMBREL_TEST_DECL", "streams"}}; }

// `n` counts repetitions, not bytes: "错" takes three bytes in UTF-8, so chars(2048, "错") is 6,144
// bytes long. The fill constructor of std::string repeats a single char and could not build it.
std::string chars(std::size_t n, std::string_view one) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += one;
  return s;
}

// ---- Opening ---------------------------------------------------------------

TEST(Streams, IdsMustRiseOverTheWholeRun) {
  struct Open {
    std::uint64_t id;
    std::string payload;
    std::string method;
    Value answer;  // null: nothing written
  };
  const std::string too_big(65'537, 'x');
  const Value undeclared = stream_closed(5, "unavailable", "未协商此流方法");
  const Value oversized = stream_closed(5, "resourceExhausted", "流载荷超出大小上限");
  struct Case {
    const char* name;
    std::vector<Open> opens;  // the last one ends the run
  };
  // An id is spent even when its open is refused: after the undeclared method or the oversized
  // payload, 5 again is fatal. Ending a stream does not free lower ids either, as 4 after the
  // finished 5 shows.
  const Case cases[] = {
      {"id 0 first", {{0, "hold", "terminalAttach", {}}}},
      {"the same id twice", {{5, "hold", "terminalAttach", {}}, {5, "hold", "terminalAttach", {}}}},
      {"a lower id", {{5, "hold", "terminalAttach", {}}, {3, "hold", "resourceWatch", {}}}},
      {"id 0 after others", {{5, "hold", "terminalAttach", {}}, {0, "hold", "terminalAttach", {}}}},
      {"after an undeclared method",
       {{5, "hold", "fileTransfer", undeclared}, {5, "hold", "terminalAttach", {}}}},
      {"after an oversized payload",
       {{5, too_big, "terminalAttach", oversized}, {5, "hold", "terminalAttach", {}}}},
      {"after a stream that ended",
       {{5, "end", "terminalAttach", stream_closed(5)}, {4, "hold", "terminalAttach", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own process, since its last open ends the run.
    Plugin plugin(streams());
    for (std::size_t i = 0; i + 1 < c.opens.size(); ++i) {
      const auto& o = c.opens[i];
      plugin.send(stream_open(o.id, o.payload, o.method));
      if (!o.answer.is_null()) {
        // Taken before the next open, so that in the "end" case stream 5 is already closed when 4
        // arrives, and no answer is left over to trip expect_end().
        EXPECT_EQ(plugin.next(), o.answer);
      }
    }
    const auto& last = c.opens.back();
    plugin.send(stream_open(last.id, last.payload, last.method));
    // Streams still held open get no streamClosed when the run dies this way; expect_end() would
    // report one as further output.
    plugin.expect_end(1, "流 ID 必须非零且严格递增");
  }
}

TEST(Streams, OpenRefusalsAndPayloadBound) {
  struct Case {
    const char* name;
    std::string method;
    std::size_t payload_bytes;  // "echo" padded with spaces
    Value refusal;              // null: accepted
  };
  // The two sizes sit on either side of the bound: 65,536 bytes pass, one more is refused. The
  // last case breaks both rules and expects the method's error, so the method is judged before the
  // size.
  const Case cases[] = {
      {"declared method", "terminalAttach", 4, {}},
      {"second declared method", "resourceWatch", 4, {}},
      {"undeclared method", "fileTransfer", 4, stream_closed(1, "unavailable", "未协商此流方法")},
      {"payload of 65,536 bytes", "terminalAttach", 65'536, {}},
      {"payload of 65,537 bytes", "terminalAttach", 65'537,
       stream_closed(1, "resourceExhausted", "流载荷超出大小上限")},
      {"undeclared method with an oversized payload", "fileTransfer", 65'537,
       stream_closed(1, "unavailable", "未协商此流方法")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin(streams());
    std::string payload = "echo";
    // At 4 bytes this leaves "echo" as it is; larger sizes append spaces up to the exact length.
    payload.resize(c.payload_bytes, ' ');
    plugin.send(stream_open(1, payload, c.method));
    if (!c.refusal.is_null()) {
      EXPECT_EQ(plugin.next(), c.refusal);
      // No task: input and credit for the id write nothing.
      plugin.send(stream_input(1, "a"));
      plugin.send(stream_poll(1));
      plugin.expect_nothing_written();
      continue;
    }
    plugin.send(stream_input(1, "a"));
    plugin.send(stream_poll(1));
    // The event proves that the stream was accepted and that the padded payload still selects the
    // echo behaviour.
    EXPECT_EQ(plugin.next(), stream_event(1, "a"));
  }
}

TEST(Streams, SixteenStreamsAtOnceCountingClosingOnes) {
  Plugin plugin(streams());
  // The handler keeps its thread 500 ms after the abort, so the cancelled
  // stream is still closing when the 17th arrives.
  plugin.send(stream_open(1, "stubborn"));
  // With stream 1 this makes sixteen, the full allowance.
  for (std::uint64_t id = 2; id <= 16; ++id) plugin.send(stream_open(id, "hold"));
  plugin.send(stream_cancel(1));
  plugin.send(stream_open(17, "stubborn"));
  // The refusal has to come before the close of stream 1: that order shows the cancelled stream
  // still held its place when 17 was judged.
  EXPECT_EQ(plugin.next(), stream_closed(17, "resourceExhausted", "Worker 并发流已达上限"));
  EXPECT_EQ(plugin.next(), stream_closed(1));
  // Once the streamClosed is written there is room again.
  plugin.send(stream_open(18, "echo"));
  // Streams 2 to 16 are still open, so 18 takes the sixteenth place; its echo shows that it really
  // runs.
  plugin.send(stream_input(18, "x"));
  plugin.send(stream_poll(18));
  EXPECT_EQ(plugin.next(), stream_event(18, "x"));
  // A refused id counts as used.
  plugin.send(stream_open(17, "echo"));
  plugin.expect_end(1, "流 ID 必须非零且严格递增");
}

// ---- Input and credit ------------------------------------------------------------

TEST(Streams, EchoIsPacedByTheHost) {
  Plugin plugin(streams());
  plugin.send(stream_open(1, "echo"));
  plugin.send(stream_input(1, "a"));
  plugin.send(stream_input(1, "bc"));
  // The largest input accepted; one byte more would close the stream.
  plugin.send(stream_input(1, std::string(65'536, 'z')));
  // No event without credit.
  plugin.expect_silence();
  plugin.send(stream_poll(1));
  EXPECT_EQ(plugin.next(), stream_event(1, "a"));
  plugin.expect_silence();
  plugin.send(stream_poll(1));
  // "bc" was queued behind "a" and needs a poll of its own: inputs are neither merged nor sent on
  // leftover credit.
  EXPECT_EQ(plugin.next(), stream_event(1, "bc"));
  plugin.send(stream_poll(1));
  EXPECT_EQ(plugin.next(), stream_event(1, std::string(65'536, 'z')));
  // A credit with nothing to send waits for the next input.
  plugin.send(stream_poll(1));
  plugin.expect_silence();
  // An empty input is still an input: it uses the waiting credit and comes back as an event with
  // an empty payload.
  plugin.send(stream_input(1, ""));
  EXPECT_EQ(plugin.next(), stream_event(1, ""));
  plugin.send(stream_cancel(1));
  EXPECT_EQ(plugin.next(), stream_closed(1));
}

TEST(Streams, SlowConsumerGetsOneEventPerPollThenTheClose) {
  Plugin plugin(streams());
  plugin.send(stream_open(1, "count 3 65536"));
  plugin.send(stream_open(2, "count 2 1"));
  for (int round = 0; round < 3; ++round) {
    // Neither stream has credit at this point, so the silence covers stream 2 as well, which was
    // opened before the first round.
    plugin.expect_silence(100ms);
    plugin.send(stream_poll(1));
    // The fill letter follows the round: 'a', 'b', then 'c'.
    EXPECT_EQ(plugin.next(), stream_event(1, std::string(65'536, static_cast<char>('a' + round))));
  }
  // The close needs no credit: it follows the third event without another poll.
  EXPECT_EQ(plugin.next(), stream_closed(1));
  plugin.send(stream_poll(2));
  EXPECT_EQ(plugin.next(), stream_event(2, "a"));
  plugin.send(stream_poll(2));
  EXPECT_EQ(plugin.next(), stream_event(2, "b"));
  EXPECT_EQ(plugin.next(), stream_closed(2));
}

TEST(Streams, HostFaultsCloseTheStream) {
  struct Case {
    const char* name;
    std::vector<Value> frames;  // after opening stream 1
    Value closed;
  };
  // Sixteen inputs fill the queue of a stream opened with "hold", and the next one overflows it.
  // The last case below sends the same sixteen and then a cancel; its close without an error shows
  // that sixteen still fit.
  std::vector<Value> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(stream_input(1, std::to_string(i)));
  std::vector<Value> seventeen = sixteen;
  seventeen.push_back(stream_input(1, "17"));
  const Case cases[] = {
      {"a second poll before the event", {stream_poll(1), stream_poll(1)},
       stream_closed(1, "invalidArgument", "前一个流输出额度尚未完成")},
      {"the 17th unread input", seventeen, stream_closed(1, "resourceExhausted", "流输入队列已满")},
      {"an input of 65,537 bytes", {stream_input(1, std::string(65'537, 'i'))},
       stream_closed(1, "resourceExhausted", "流载荷超出大小上限")},
      {"the first reason wins",
       {stream_poll(1), stream_poll(1), stream_input(1, std::string(65'537, 'i')), stream_poll(1)},
       stream_closed(1, "invalidArgument", "前一个流输出额度尚未完成")},
      {"16 unread inputs, then a cancel", [&] {
         auto f = sixteen;
         f.push_back(stream_cancel(1));
         return f;
       }(),
       stream_closed(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin(streams());
    plugin.send(stream_open(1, "hold"));
    for (const auto& f : c.frames) plugin.send(f);
    // Only one close is read here, so a second one, say for the later faults of the "first reason
    // wins" case, would make expect_nothing_written() fail.
    EXPECT_EQ(plugin.next(), c.closed);
    // The stream is gone: more frames for it write nothing.
    plugin.send(stream_input(1, "late"));
    plugin.send(stream_poll(1));
    plugin.send(stream_cancel(1));
    plugin.expect_nothing_written();
  }
}

TEST(Streams, FramesForUnknownIdsWriteNothing) {
  Plugin plugin(streams());
  plugin.send(stream_input(3, "a"));
  plugin.send(stream_poll(3));
  plugin.send(stream_cancel(3));
  plugin.expect_nothing_written();
  // Frames for a stream that is closing are ignored as well.
  plugin.send(stream_open(4, "stubborn"));
  plugin.send(stream_cancel(4));
  // On an open stream this input, or the two polls after it, would be a fault with an error of its
  // own; the plain close expected below shows that the cancel had already settled the outcome.
  plugin.send(stream_input(4, std::string(65'537, 'i')));
  plugin.send(stream_poll(4));
  plugin.send(stream_poll(4));
  plugin.send(stream_cancel(4));
  EXPECT_EQ(plugin.next(), stream_closed(4));
  plugin.expect_nothing_written();
}

// ---- How streams end ------------------------------------------------------------------

TEST(Streams, OneCloseWithTheHandlersOutcome) {
  struct Case {
    const char* name;
    std::string command;
    bool poll_first;
    Value closed;
  };
  // The bound on messages counts characters, not bytes: 2,048 of "错" pass whole although they take
  // 6,144 bytes, and 2,049 arrive as 2,048. With `poll_first` a credit is outstanding when the
  // handler ends, and the close comes without an event before it.
  const Case cases[] = {
      {"early end", "end", false, stream_closed(1)},
      {"early end loses an unused credit", "end", true, stream_closed(1)},
      {"error end", "error notFound 3", false, stream_closed(1, "notFound", "错错错")},
      {"another code", "error invalidArgument 1", false, stream_closed(1, "invalidArgument", "错")},
      {"a message of 2,048 characters", "error internal 2048", false,
       stream_closed(1, "internal", chars(2048, "错"))},
      {"a message of 2,049 characters is cut", "error unavailable 2049", false,
       stream_closed(1, "unavailable", chars(2048, "错"))},
      {"panic", "panic", true, stream_closed(1, "internal", "插件流处理器意外退出")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin(streams());
    plugin.send(stream_open(1, c.command));
    if (c.poll_first) plugin.send(stream_poll(1));
    EXPECT_EQ(plugin.next(), c.closed);
    plugin.expect_nothing_written();
  }
}

TEST(Streams, CancelReportsNoErrorWhateverTheHandlerReturns) {
  Plugin plugin(streams());
  // The handler would end with an error once its input ends.
  plugin.send(stream_open(1, "fail-after-input"));
  plugin.send(stream_input(1, "a"));
  plugin.send(stream_cancel(1));
  EXPECT_EQ(plugin.next(), stream_closed(1));
  // A host fault reports its own reason, not the handler's.
  plugin.send(stream_open(2, "fail-after-input"));
  // One byte over the bound, so the plugin closes the stream for the host's fault; the expected
  // code and text are that fault's.
  plugin.send(stream_input(2, std::string(65'537, 'i')));
  EXPECT_EQ(plugin.next(), stream_closed(2, "resourceExhausted", "流载荷超出大小上限"));
  plugin.expect_nothing_written();
}

TEST(Streams, OversizedEventFailsAndTheStreamStaysOpen) {
  Plugin plugin(streams());
  plugin.send(stream_open(1, "oversized"));
  plugin.send(stream_poll(1));
  // The refused send reaches the host only as this text inside an ordinary event. One poll was
  // enough for it, so the failed send did not use up the credit.
  EXPECT_EQ(plugin.next(), stream_event(1, R"({"code":"resourceExhausted","message":"流载荷超出大小上限"})"));
  plugin.send(stream_poll(1));
  // A payload of exactly the bound still goes through on the same stream.
  EXPECT_EQ(plugin.next(), stream_event(1, std::string(65'536, 'y')));
  EXPECT_EQ(plugin.next(), stream_closed(1));
}

TEST(Streams, ShutdownAbortsOpenStreamsSilently) {
  for (const bool end_of_input : {false, true}) {
    SCOPED_TRACE(end_of_input ? "end of input" : "shutdown");
    Plugin plugin(streams());
    plugin.send(stream_open(1, "hold"));
    plugin.send(stream_open(2, "echo"));
    plugin.send(stream_poll(2));  // a send waits for input
    // No poll follows for stream 3, so its first event stays without credit. The four streams thus
    // meet the end in different states: held, waiting for input, waiting for credit, and closing.
    plugin.send(stream_open(3, "count 2 8"));
    plugin.send(stream_open(4, "stubborn"));
    plugin.send(stream_cancel(4));
    // Makes sure that the opens and the cancel have been handled before the run is ended, and that
    // stream 4 has not yet written its close.
    plugin.expect_nothing_written();
    if (end_of_input) {
      plugin.p.close_input();
    } else {
      plugin.send(t::shutdown());
    }
    // Both ways of ending exit with 0, and none of the four streams may write a streamClosed, not
    // even the cancelled one.
    plugin.expect_end(0);
  }
}

}  // namespace
