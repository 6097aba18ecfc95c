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

TEST_F(BridgeDispatcher, EveryExportedOperationHasItsRow) {
  for (const auto& c : kContracts) {
    for (const auto& op : c.operations) EXPECT_NE(vantreel::worker::find_bridge_row(op), nullptr) << c.name << " " << op;
  }
}

TEST_F(BridgeDispatcher, RefusalsOnSeveralStreamsAtOnce) {
  // Requests every service refuses before any helper step, each on its own
  // stream, all open at once, with a call answered in between.
  struct Open {
    std::string contract, operation;
    BridgeCall call;
    std::string message;
  };
  std::vector<Open> open;
  open.push_back({"steam.deployment.helper", "accountIdle",
                  provider_.open_bridge("steam.deployment.helper", "accountIdle", Value{{"accountId", 5}}),
                  "Steam 账号标识无效"});
  open.push_back({"steam.deployment.helper", "taskReconcile",
                  provider_.open_bridge("steam.deployment.helper", "taskReconcile", Value::object()),
                  "原 Steam 任务标识无效"});
  open.push_back({"steam.deployment.maintenance", "check",
                  provider_.open_bridge("steam.deployment.maintenance", "check", Value{{"directoryLayout", "Root"}}),
                  "Steam 目录布局无效"});
  const Value listed = provider_.call("instance.list", "{}");
  EXPECT_EQ(listed.value("type", ""), "result") << listed.dump();
  // Streams answered last to first: each close waits for its own caller.
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    SCOPED_TRACE(it->contract + " " + it->operation);
    const auto got = it->call.finish(10s);
    ASSERT_TRUE(got.close) << "no close";
    EXPECT_EQ(got.close->code, "invalidArgument");
    EXPECT_EQ(got.close->message, it->message);
    EXPECT_TRUE(got.events.empty());
    EXPECT_TRUE(got.data.empty());
    EXPECT_FALSE(got.eof);
  }
  // A caller that goes away before the answer leaves the program serving.
  auto gone = provider_.open_bridge("steam.deployment.helper", "accountIdle", Value{{"accountId", 5}});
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
