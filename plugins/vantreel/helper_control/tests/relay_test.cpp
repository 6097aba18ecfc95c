// The relay loop between a stand-in helper stream and an in-process bridge
// stream on which the test plays the caller.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "bridge_fixture.hpp"
#include "vantreel/helper_control/relay.hpp"

namespace vantreel::helper_control {
namespace {

using vantreel::testing::CallerBridge;
using ombrel::Async;
using ombrel::Value;

// The helper's attach stream: scripted output, then the end (at once, after
// the first answer was written, or never); writes are kept or never finish.
class FakeHelper final : public HelperStreamIo {
 public:
  // What a read does once the scripted chunks are used up: report the end, report it only after an
  // answer was written, wait for good, or return a connection reset.
  enum class Then { End, EndAfterWrite, HoldOpen, Fail };

  FakeHelper(std::deque<std::string> chunks, Then then, bool block_writes = false)
      : chunks_(std::move(chunks)), then_(then), block_writes_(block_writes) {}

  Async<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override {
    for (;;) {
      // The epoch is taken before the conditions are tested. A write that notifies between the
      // tests and the wait then still wakes the reader.
      const auto seen = changed_.epoch();
      if (!chunks_.empty()) {
        std::string& front = chunks_.front();
        // One read returns data of one chunk only. A chunk larger than the buffer is handed out in
        // pieces, and its rest stays at the front for the next read.
        const std::size_t n = std::min(buffer.size(), front.size());
        std::copy_n(front.data(), n, buffer.data());
        front.erase(0, n);
        if (front.empty()) chunks_.pop_front();
        co_return n;
      }
      if (then_ == Then::Fail) co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
      // Zero bytes is the end of the stream. With EndAfterWrite the reader goes on waiting until
      // writes_ has been raised.
      if (then_ == Then::End || (then_ == Then::EndAfterWrite && writes_ > 0)) co_return std::size_t{0};
      co_await changed_.wait(seen);
    }
  }

  Async<std::expected<void, std::error_code>> write_all(std::string_view bytes) override {
    // A blocked write never gets as far as written_, so the tests can tell from an empty written()
    // that nothing was delivered.
    if (block_writes_) {
      const auto seen = changed_.epoch();
      co_await changed_.wait(seen);  // never notified: only cancellation ends it
    }
    written_.append(bytes);
    // Counted before the notification, so a reader woken by it sees the write and can report the
    // end.
    ++writes_;
    changed_.notify();
    co_return std::expected<void, std::error_code>{};
  }

  const std::string& written() const { return written_; }

 private:
  std::deque<std::string> chunks_;
  Then then_;
  bool block_writes_;
  std::string written_;
  unsigned writes_ = 0;
  ombrel::Notify changed_;
};

struct Outcome {
  std::optional<RelayEnd> end;
  std::string failure;
};

// Runs the relay to its end on the bridge's runner and returns either the end or the error text.
// The test keeps its own pointer to the helper and can look at written() afterwards.
Outcome relay(CallerBridge& bridge, std::shared_ptr<FakeHelper> helper, bool interactive) {
  return bridge.run<Outcome>([&]() -> Async<Outcome> {
    std::shared_ptr<HelperStreamIo> io = helper;
    auto ended = co_await relay_helper_stream(bridge.stream, io, interactive);
    Outcome out;
    if (ended) {
      out.end = *ended;
    } else {
      out.failure = ended.error().alternate();
    }
    co_return out;
  });
}

TEST(HelperRelay, OutputGoesOutInChunksOfAtMost8192Bytes) {
  std::string large(20'000, '\0');
  // Since 7 is odd, the pattern passes through all 256 byte values before it repeats, zero bytes
  // and invalid UTF-8 among them. Output must get through as raw bytes.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<std::size_t> sizes;
  };
  // The sizes show that a large read is split and small ones are not merged: 20000 bytes go out as
  // 8192, 8192 and 3616, while seven short chunks stay seven packets.
  const Case cases[] = {
      {"one read", {"hello\r\n"}, {7}},
      {"a read larger than the buffer", {large}, {8192, 8192, 3616}},
      {"more packets than the credit window", {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "g"}, {1, 2, 3, 4, 5, 6, 1}},
      {"no output at all", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallerBridge bridge;
    auto helper = std::make_shared<FakeHelper>(c.chunks, FakeHelper::Then::End);
    const Outcome out = relay(bridge, helper, false);
    ASSERT_TRUE(out.end) << out.failure;
    EXPECT_EQ(*out.end, RelayEnd::OutputEnded);
    std::vector<std::size_t> sizes;
    std::string expected;
    for (const auto& chunk : c.chunks) expected += chunk;
    EXPECT_EQ(bridge.data_sent(&sizes), expected);
    EXPECT_EQ(sizes, c.sizes);
    // Output travels as data packets only; its end is reported by the return value and not as an
    // event.
    EXPECT_TRUE(bridge.events_sent().empty());
  }
}

TEST(HelperRelay, ChallengeAnswersInTheLoginStage) {
  struct Case {
    const char* name;
    std::string answer;
    bool accepted;
  };
  // The length limit includes the line feed: 1024 digits plus one, 1025 bytes, pass, and 1026 do
  // not. Some literals are written in two parts because a hex escape would otherwise swallow the
  // digits after it.
  const Case cases[] = {
      {"six digits and a line feed", "123456\n", true},
      {"1024 bytes and a line feed", std::string(1024, '7') + "\n", true},
      {"non-ASCII text", "pässwörd\n", true},
      {"no line feed", "123456", false},
      {"only a line feed", "\n", false},
      {"1026 bytes", std::string(1025, '7') + "\n", false},
      {"a tab", "12\t34\n", false},
      {"a carriage return", "123456\r\n", false},
      {"a C1 control", "12\xc2\x85" "34\n", false},
      {"invalid UTF-8", "12\xff" "34\n", false},
      {"a second line feed", "12\n34\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallerBridge bridge;
    // The output ends only after a write, so an accepted row can finish only if the answer got to
    // the helper. In a refused row the output stays open, and the bad answer itself must end the
    // relay.
    auto helper = std::make_shared<FakeHelper>(std::deque<std::string>{"Steam Guard code:"},
                                               FakeHelper::Then::EndAfterWrite);
    bridge.caller_data(c.answer);
    const Outcome out = relay(bridge, helper, true);
    if (c.accepted) {
      ASSERT_TRUE(out.end) << out.failure;
      EXPECT_EQ(*out.end, RelayEnd::OutputEnded);
      EXPECT_EQ(helper->written(), c.answer);
      // The prompt reached the caller, and no event confirms the answer.
      EXPECT_EQ(bridge.data_sent(), "Steam Guard code:");
      EXPECT_TRUE(bridge.events_sent().empty());
    } else {
      EXPECT_EQ(out.failure, kBadAnswer);
      // The answer is judged as a whole before writing; not even the valid part ahead of a bad
      // byte is passed on.
      EXPECT_EQ(helper->written(), "");
    }
  }
}

TEST(HelperRelay, CallerPacketsThatEndTheRelay) {
  // Without an end the relay must fail with the given text. A text that closes with ": " is only
  // the expected beginning, as the detail after it is left open.
  struct Case {
    const char* name;
    std::function<void(CallerBridge&)> send;
    bool interactive;
    std::optional<RelayEnd> end;
    std::string failure;
  };
  // The interactive flag matters for data: the same "123456" line that is accepted in the login
  // stage counts as a lost caller outside it. A cancel is obeyed in both modes.
  const Case cases[] = {
      {"cancel", [](CallerBridge& b) { b.caller_event(Value{{"type", "cancel"}}); }, false, RelayEnd::CancelRequested,
       ""},
      {"cancel with other keys", [](CallerBridge& b) { b.caller_event(Value{{"type", "cancel"}, {"reason", "x"}}); },
       true, RelayEnd::CancelRequested, ""},
      {"another control type", [](CallerBridge& b) { b.caller_event(Value{{"type", "stop"}}); }, false, std::nullopt,
       std::string(kControlMismatch) + ": "},
      {"an empty object", [](CallerBridge& b) { b.caller_event(Value::object()); }, false, std::nullopt,
       std::string(kControlMismatch) + ": "},
      {"data outside the login stage", [](CallerBridge& b) { b.caller_data("123456\n"); }, false, std::nullopt,
       std::string(kLostCaller)},
      {"eof", [](CallerBridge& b) { b.from_caller(ombrel::bridge_packet::Eof{}); }, true, std::nullopt,
       std::string(kLostCaller)},
      {"close", [](CallerBridge& b) { b.from_caller(ombrel::bridge_packet::Close{}); }, true, std::nullopt,
       std::string(kLostCaller)},
      {"close with an error",
       [](CallerBridge& b) {
         b.from_caller(ombrel::bridge_packet::Close{ombrel::BridgeError{"cancelled", "调用方已取消"}});
       },
       false, std::nullopt, std::string(kLostCaller)},
      {"a stream gone without a close", [](CallerBridge& b) { b.layer->shutdown_bridge_registry(); }, false,
       std::nullopt, "unavailable: 桥接流已关闭或尚未协商"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallerBridge bridge;
    // The helper keeps its output open: only the caller ends the relay.
    auto helper = std::make_shared<FakeHelper>(std::deque<std::string>{}, FakeHelper::Then::HoldOpen);
    // The packet is sent, or the registry shut down, before the relay begins, so the relay meets
    // it at its first look at the caller.
    c.send(bridge);
    const Outcome out = relay(bridge, helper, c.interactive);
    EXPECT_EQ(out.end, c.end);
    if (c.failure.ends_with(": ")) {
      EXPECT_TRUE(out.failure.starts_with(c.failure)) << out.failure;
    } else {
      EXPECT_EQ(out.failure, c.failure);
    }
    EXPECT_EQ(helper->written(), "");
  }
}

TEST(HelperRelay, HelperReadErrorIsAnInterruptedOutput) {
  CallerBridge bridge;
  auto helper = std::make_shared<FakeHelper>(std::deque<std::string>{"partial"}, FakeHelper::Then::Fail);
  const Outcome out = relay(bridge, helper, false);
  // The system's own message for the error code is appended to the fixed text, so it is built here
  // the same way and not spelled out.
  EXPECT_EQ(out.failure, std::string(kOutputBroken) + ": " + std::make_error_code(std::errc::connection_reset).message());
  // Output read before the error is still delivered to the caller.
  EXPECT_EQ(bridge.data_sent(), "partial");
}

TEST(HelperRelay, AnAnswerNotWrittenWithinThreeSecondsFails) {
  CallerBridge bridge;
  // Output stays open and the write never finishes, so neither side can end the relay; only its
  // own time limit on the answer can.
  auto helper = std::make_shared<FakeHelper>(std::deque<std::string>{}, FakeHelper::Then::HoldOpen, true);
  bridge.caller_data("123456\n");
  const auto started = std::chrono::steady_clock::now();
  const Outcome out = relay(bridge, helper, true);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.failure, kAnswerTimeout);
  // The lower bound leaves a tenth of a second for timer inaccuracy, the upper one plenty for a
  // slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(helper->written(), "");
}

}  // namespace
}  // namespace vantreel::helper_control
