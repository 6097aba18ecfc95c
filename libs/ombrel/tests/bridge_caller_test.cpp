// The test kit's bridge caller against the test plugin's bridge service: the
// packets both ways under the credit windows, calls answered while streams
// are open, the provider's close with its outcome, and the caller going away.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ombrel_testing/bridge_caller.hpp"

namespace {

namespace t = ombrel::testing;
using t::Value;
using namespace std::chrono_literals;

struct Hosted {
  Hosted() : process(t::ProcessOptions{OMBREL_TEST_PLUGIN, {}, {}, {"ZELK_PLUGIN_CONFIG_PATH"}}), host(process) {
    process.send(t::hello());
    const Value ready = host.expect_ready();
    EXPECT_EQ(ready.value("type", ""), "ready") << ready.dump();
  }
  ~Hosted() {
    process.send(t::shutdown());
    EXPECT_EQ(process.wait_exit(), 0) << process.stderr_text();
  }
  t::PluginProcess process;
  t::Host host;
};

TEST(BridgeCaller, EchoBeyondBothWindowsWithACallInBetween) {
  Hosted h;
  t::BridgeCall call = h.host.open_bridge("test.run", "run", Value{{"mode", "echo"}});
  EXPECT_EQ(call.stream_id(), 1u);
  // Six packets: the last two wait for the provider's credits, which come
  // back as its handler receives; the echoes are read afterwards, so their
  // credits go back only then.
  std::string sent;
  for (int i = 0; i < 6; ++i) {
    const std::string bytes(static_cast<std::size_t>(i + 1) * 1000, static_cast<char>('a' + i));
    if (i % 2 == 0) {
      ASSERT_TRUE(call.send_data(bytes)) << i;
      sent += bytes;
    } else {
      ASSERT_TRUE(call.send_event(Value{{"i", i}})) << i;
    }
    if (i == 2) {
      const std::uint64_t sequence = h.host.send_call("echo", Value{{"x", 1}});
      const auto reply = h.host.reply(sequence);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->json.value("type", ""), "result") << reply->text;
    }
  }
  ASSERT_TRUE(call.send_eof());
  EXPECT_FALSE(call.send_eof());
  const t::BridgeTranscript got = call.finish();
  EXPECT_EQ(got.data, sent);
  EXPECT_EQ(got.events, (std::vector<Value>{Value{{"i", 1}}, Value{{"i", 3}}, Value{{"i", 5}}}));
  EXPECT_TRUE(got.eof);
  ASSERT_TRUE(got.close);
  EXPECT_TRUE(got.close->ok());
  // The close stays the answer.
  EXPECT_TRUE(std::holds_alternative<t::from_provider::Closed>(call.next(10ms)));
  EXPECT_TRUE(h.host.waiting().empty());
}

TEST(BridgeCaller, CreditsGrantedByHand) {
  Hosted h;
  t::BridgeCall call = h.host.open_bridge("test.run", "run", Value{{"mode", "events"}, {"count", 6}}, {.auto_credit = false});
  for (unsigned i = 0; i < 4; ++i) {
    auto got = call.next();
    auto* event = std::get_if<t::from_provider::Event>(&got);
    ASSERT_NE(event, nullptr) << i;
    EXPECT_EQ(event->value, (Value{{"i", i}}));
  }
  EXPECT_TRUE(std::holds_alternative<t::from_provider::Nothing>(call.next(200ms)));
  EXPECT_THROW(call.grant(5), std::logic_error);
  // grant(5) sent four credits before it refused the fifth.
  const t::BridgeTranscript rest = call.finish();
  EXPECT_EQ(rest.events, (std::vector<Value>{Value{{"i", 4}}, Value{{"i", 5}}}));
  ASSERT_TRUE(rest.close);
  EXPECT_TRUE(rest.close->ok());
}

TEST(BridgeCaller, ProviderOutcomes) {
  struct Case {
    const char* name;
    Value params;
    std::optional<std::string> code;
    std::string message;
  };
  const Case cases[] = {
      {"ends at once", Value{{"mode", "end"}}, std::nullopt, ""},
      {"ends with an error", Value{{"mode", "error"}, {"code", "helperFailed"}, {"messageBytes", 3}}, "helperFailed", "mmm"},
      {"an unknown mode", Value{{"mode", "what"}}, "notFound", "unknown mode what"},
  };
  Hosted h;
  // Several streams open at once, each answered on its own.
  std::vector<t::BridgeCall> calls;
  for (const auto& c : cases) calls.push_back(h.host.open_bridge("test.run", "run", c.params));
  for (std::size_t i = std::size(cases); i-- > 0;) {
    SCOPED_TRACE(cases[i].name);
    const t::BridgeTranscript got = calls[i].finish();
    ASSERT_TRUE(got.close);
    EXPECT_EQ(got.close->code, cases[i].code);
    EXPECT_EQ(got.close->message, cases[i].message);
    EXPECT_TRUE(got.events.empty());
  }
}

TEST(BridgeCaller, TheCallerGoesAway) {
  Hosted h;
  {
    t::BridgeCall held = h.host.open_bridge("test.check", "check", Value{{"mode", "hold"}});
    EXPECT_TRUE(held.close("cancelled", "the caller is gone"));
    EXPECT_FALSE(held.send_data("late"));
    EXPECT_TRUE(std::holds_alternative<t::from_provider::Nothing>(held.next(200ms)));
  }
  {
    // Dropped without a close: its events are discarded when they come.
    t::BridgeCall dropped = h.host.open_bridge("test.run", "run", Value{{"mode", "events"}, {"count", 2}});
  }
  t::BridgeCall next = h.host.open_bridge("test.run", "run", Value{{"mode", "end"}});
  EXPECT_EQ(next.stream_id(), 3u);
  const t::BridgeTranscript got = next.finish();
  ASSERT_TRUE(got.close);
  EXPECT_TRUE(got.close->ok());
  const auto stray = h.host.next_frame(200ms);
  EXPECT_FALSE(stray) << stray->text;
  EXPECT_THROW(h.host.open_bridge("test.run", "check"), std::invalid_argument);
  EXPECT_THROW(h.host.open_bridge("peer.svc", "x"), std::invalid_argument);
}

}  // namespace
