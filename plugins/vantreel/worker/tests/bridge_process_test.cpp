// The deployment bridge dispatcher through the real program, called as
// another plugin calls it through the node agent: the contracts the ready
// frame exports, every operation that no area carries out yet answered
// "unavailable" on its own stream while calls go on, and an operation
// outside the contracts ending the run before it reaches the dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantreel/worker/handlers.hpp"
#include "vantreel_testing/provider.hpp"

namespace {

using ombrel::testing::BridgeCall;
using ombrel::testing::Value;
using vantreel::testing::Provider;
using namespace std::chrono_literals;

struct Contract {
  std::string name;
  std::vector<std::string> operations;
};

const std::vector<Contract> kContracts = {
    {"steam.deployment.helper", {"preflight", "run", "reconcile", "accountIdle", "taskReconcile"}},
    {"steam.deployment.maintenance", {"check"}},
    {"minecraft.deployment.helper", {"minecraftPreflight", "minecraftRun"}},
};

class BridgeDispatcher : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.launch()); }
  void TearDown() override {
    if (provider_.running()) {
      EXPECT_EQ(provider_.shut_down(), 0) << provider_.process().stderr_text();
    }
  }
  // No Engine is needed: nothing here reaches it.
  Provider provider_{VANTREEL_BINARY, {.name = "bridge", .engine = false}};
};

TEST_F(BridgeDispatcher, TheThreeContractsAreExported) {
  std::vector<Contract> exported;
  for (const Value& d : provider_.ready().value("exports", Value::array())) {
    EXPECT_EQ(d.value("providerId", ""), "vantreel") << d.dump();
    EXPECT_EQ(d.value("version", 0), 1) << d.dump();
    exported.push_back({d.value("contract", ""), d.value("operations", std::vector<std::string>{})});
  }
  ASSERT_EQ(exported.size(), kContracts.size());
  for (std::size_t i = 0; i < kContracts.size(); ++i) {
    EXPECT_EQ(exported[i].name, kContracts[i].name);
    EXPECT_EQ(exported[i].operations, kContracts[i].operations) << kContracts[i].name;
  }
}

TEST_F(BridgeDispatcher, OperationsWithoutARowAreUnavailable) {
  // Every operation that no area has a row for yet, each on its own stream,
  // all open at once; the operations with a row are their areas' to test.
  struct Open {
    std::string contract, operation;
    BridgeCall call;
  };
  std::vector<Open> open;
  for (const auto& c : kContracts) {
    for (const auto& op : c.operations) {
      if (vantreel::find_bridge_row(op) != nullptr) continue;
      open.push_back({c.name, op, provider_.open_bridge(c.name, op, Value{{"instanceId", "x"}})});
    }
  }
  if (open.empty()) GTEST_SKIP() << "every operation has its row";
  // A call in between is answered as usual.
  const Value listed = provider_.call("instance.list", "{}");
  EXPECT_EQ(listed.value("type", ""), "result") << listed.dump();
  // Streams answered last to first: each close waits for its own caller.
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    SCOPED_TRACE(it->contract + " " + it->operation);
    const auto got = it->call.finish(10s);
    ASSERT_TRUE(got.close) << "no close";
    EXPECT_EQ(got.close->code, "unavailable");
    EXPECT_EQ(got.close->message, "Docker 插件尚未提供此操作");
    EXPECT_TRUE(got.events.empty());
    EXPECT_TRUE(got.data.empty());
    EXPECT_FALSE(got.eof);
  }
  // A caller that goes away before the answer leaves the program serving.
  auto gone = provider_.open_bridge(open.front().contract, open.front().operation);
  gone.close("cancelled", "the calling plugin stopped");
  const Value again = provider_.call("instance.list", "{}");
  EXPECT_EQ(again.value("type", ""), "result") << again.dump();
  const auto stray = provider_.host().next_frame(200ms);
  EXPECT_FALSE(stray) << stray->text;
}

TEST_F(BridgeDispatcher, AnOperationOutsideTheContractsEndsTheRun) {
  for (const char* operation : {"cleanup", "steam.deployment.helper"}) {
    SCOPED_TRACE(operation);
    if (!provider_.running()) {
      ASSERT_TRUE(provider_.launch());
    }
    provider_.process().send(ombrel::testing::bridge_incoming(1, operation, Value::object()));
    EXPECT_TRUE(provider_.process().output_ended());
    EXPECT_EQ(provider_.process().wait_exit(), 1);
    // The supervisor's warnings may come first.
    const std::string err = provider_.process().stderr_text();
    EXPECT_TRUE(err.ends_with("\nError: 桥接调用超出声明\n") || err == "Error: 桥接调用超出声明\n") << err;
    provider_.kill();
  }
}

}  // namespace
