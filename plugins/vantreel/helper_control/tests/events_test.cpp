// Helper events as the caller sees them, and control messages as read.
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "vantreel/helper_control/events.hpp"

namespace vantreel::helper_control {
namespace {

using vantreel::testing::CallerBridge;
using ombrel::Async;
using ombrel::Value;

// The comparison is on exact text, so key order and spacing count as well as values: an exit is
// expected with "code" ahead of "type" and no blanks between them.
TEST(HelperEvents, EachVariantIsItsTaggedObject) {
  struct Case {
    HelperEvent event;
    const char* json;
  };
  // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int as a
  // literal; the row shows that the full negative range survives the conversion.
  const Case cases[] = {
      {helper_event::Started{}, R"({"type":"started"})"},
      {helper_event::InputAccepted{}, R"({"type":"inputAccepted"})"},
      {helper_event::Exited{0}, R"({"code":0,"type":"exited"})"},
      {helper_event::Exited{-2147483647 - 1}, R"({"code":-2147483648,"type":"exited"})"},
      {helper_event::Exited{137}, R"({"code":137,"type":"exited"})"},
      {helper_event::Cleaned{}, R"({"type":"cleaned"})"},
      {helper_event::Conflict{}, R"({"type":"conflict"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::dump_compact(helper_event_value(c.event)), c.json);
  }
}

TEST(HelperEvents, ControlMessages) {
  struct Case {
    const char* json;
    bool cancel;
  };
  // Extra keys beside the tag are ignored, and an array holding just the tag counts as a cancel
  // too, while the bare string "cancel" does not. An unknown tag, a missing tag or a tag that is
  // no string yields no control.
  const Case cases[] = {
      {R"({"type":"cancel"})", true},
      {R"({"type":"cancel","reason":"x"})", true},
      {R"(["cancel"])", true},
      {R"({"type":"stop"})", false},
      {R"({})", false},
      {R"({"type":5})", false},
      {R"("cancel")", false},
      {R"(7)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_helper_control(Value::parse(c.json));
    EXPECT_EQ(read.has_value(), c.cancel);
  }
}

TEST(HelperEvents, SendsObjectsOnlyAsOneEventEach) {
  CallerBridge bridge;
  auto outcome = bridge.run<std::vector<std::string>>([&]() -> Async<std::vector<std::string>> {
    std::vector<std::string> errors;
    HelperEvent started = helper_event::Started{};
    auto sent_started = co_await send_helper_event(bridge.stream, started);
    // An empty string stands for a successful send, so errors keeps one entry per send, in sending
    // order.
    errors.push_back(sent_started ? "" : sent_started.error().alternate());
    Value answer = Value{{"safe", true}};
    auto sent_answer = co_await send_helper_event(bridge.stream, answer);
    errors.push_back(sent_answer ? "" : sent_answer.error().alternate());
    Value array = Value::array({1, 2});
    auto sent_array = co_await send_helper_event(bridge.stream, array);
    errors.push_back(sent_array ? "" : sent_array.error().alternate());
    co_return errors;
  });
  EXPECT_EQ(outcome, (std::vector<std::string>{"", "", std::string(kEventNotObject)}));
  // Two events for three sends: the refused array put nothing on the stream.
  EXPECT_EQ(bridge.events_sent(), (std::vector<Value>{Value{{"type", "started"}}, Value{{"safe", true}}}));
}

TEST(HelperEvents, AClosedStreamIsTheBridgeError) {
  CallerBridge bridge;
  // The close is queued before the coroutine runs, so the send meets a stream that has already
  // ended.
  bridge.from_caller(ombrel::bridge_packet::Close{});
  auto outcome = bridge.run<std::string>([&]() -> Async<std::string> {
    HelperEvent cleaned = helper_event::Cleaned{};
    auto sent = co_await send_helper_event(bridge.stream, cleaned);
    co_return sent ? std::string() : sent.error().alternate();
  });
  EXPECT_EQ(outcome, "unavailable: 桥接流已关闭或尚未协商");
}

}  // namespace
}  // namespace vantreel::helper_control
