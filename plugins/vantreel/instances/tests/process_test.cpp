// instance.save and the event policy actions through the real program, as
// the host calls them: the saved instance, the events view with its sorted
// keys, and the event policy numbers normalised before the record is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <memory>
#include <string>

#include "vantreel_testing/provider.hpp"

namespace {

using ombrel::testing::Value;

// Takes one instance through the built program in a single scenario: save it, read its event
// policy, change the policy, try two invalid changes and read it again. The steps share this id
// and the stored record, so their order matters: each policy view depends on the last accepted
// save. Replies are parsed where only the content counts and searched as raw text where the order
// of the keys is part of the check. The closing calls cover an id that was not saved and a
// repeated creation.
const std::string kCreateId = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";

class InstanceActions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.launch()); }
  void TearDown() override {
    EXPECT_EQ(provider_.shut_down(), 0) << provider_.last_stderr();
  }

  // The reply frame's bytes; tried again while the supervisor holds the lock.
  std::string call(const std::string& action, const std::string& input) {
    // Returns the text and not a parsed value, since parsing would hide the order in which the
    // keys were written.
    return provider_.call_text(action, input, std::nullopt, {.timeout = std::chrono::seconds(10)});
  }

  // No Engine is needed: the socket is never touched.
  vantreel::testing::Provider provider_{
      VANTREEL_BINARY,
      {.name = "instances-process", .engine = false, .node = *core::Uuid::parse("3a0e9c1b-5d2f-4e6a-8b7c-9d0e1f2a3b4c")}};
};

TEST_F(InstanceActions, SaveThenEventPolicies) {
  Value saved = Value::parse(call("instance.save", R"({"createId":")" + kCreateId +
                                                       R"(","name":"srv","config":{"mode":"docker","image":"img:1",)"
                                                       R"("networkMode":"bridge","cpuCores":[]}})"));
  ASSERT_EQ(saved.value("type", ""), "result") << saved.dump();
  // The request's empty cpuCores and its bridge networkMode are missing from the reply, because
  // neither is stored; args, ports and mounts appear as empty lists although they were not sent.
  EXPECT_EQ(saved["output"], Value::parse(R"({"instanceId":")" + kCreateId +
                                          R"(","name":"srv","revision":1,"state":"stopped",)"
                                          R"("config":{"mode":"docker","image":"img:1","args":[],"ports":[],)"
                                          R"("mounts":[]}})"));

  // Stops right before the crashRestart value, so the two expected views below share it and differ
  // only in enabled and maxRetries.
  const std::string view_prefix =
      R"("output":{"eventState":{"circuitOpen":false,"circuitReason":null,"crashRetries":0,"lastEvent":null,)"
      R"("pendingRestartAtMs":null},"events":{"autoStart":{"delaySeconds":0,"enabled":false},"crashRestart":)";
  const std::string defaults = view_prefix +
                               R"({"condition":"on_failure","delaySeconds":3,"enabled":false,"maxRetries":3,)"
                               R"("stableWindowSeconds":60}},"instanceId":")" + kCreateId + R"("})";
  const std::string key = R"({"instanceId":")" + kCreateId + R"("})";
  std::string got = call("instance.events.get", key);
  // A substring search, because the frame carries other fields around the output.
  EXPECT_NE(got.find(defaults), std::string::npos) << got;

  // 7.0 is read as 7 before the record is read.
  const std::string changed = view_prefix +
                              R"({"condition":"on_failure","delaySeconds":3,"enabled":true,"maxRetries":7,)"
                              R"("stableWindowSeconds":60}},"instanceId":")" + kCreateId + R"("})";
  // Sends two fields only. The expected view still has delaySeconds 3 and stableWindowSeconds 60,
  // so omitted fields keep their values.
  std::string set = call("instance.events.save", R"({"instanceId":")" + kCreateId +
                                                     R"(","events":{"crashRestart":{"enabled":true,"maxRetries":7.0}}})");
  EXPECT_NE(set.find(changed), std::string::npos) << set;
  got = call("instance.events.get", key);
  EXPECT_NE(got.find(changed), std::string::npos) << got;

  // 7.5 has no whole-number form, unlike 7.0, and the message gives the path of the field. The
  // resetCircuit sent along does not rescue the request.
  const Value fraction = Value::parse(call(
      "instance.events.save",
      R"({"instanceId":")" + kCreateId + R"(","events":{"crashRestart":{"maxRetries":7.5}},"resetCircuit":true})"));
  EXPECT_EQ(fraction.value("code", ""), "invalid_argument") << fraction.dump();
  EXPECT_EQ(fraction.value("message", ""),
            "事件策略字段 /events/crashRestart/maxRetries 须为非负整数且不超过 4294967295");
  // 0 passes the whole-number check and is then refused by the range of 1 to 300 seconds, so the
  // message differs from the one above.
  const Value range = Value::parse(call(
      "instance.events.save", R"({"instanceId":")" + kCreateId + R"(","events":{"crashRestart":{"delaySeconds":0}}})"));
  EXPECT_EQ(range.value("code", ""), "invalid_argument") << range.dump();
  EXPECT_EQ(range.value("message", ""), "crashRestart.delaySeconds 须在 1 到 300 秒之间");
  // After both refusals the view is still that of the accepted change, with maxRetries 7.
  got = call("instance.events.get", key);
  EXPECT_NE(got.find(changed), std::string::npos) << got;

  const Value unknown = Value::parse(call("instance.events.get", R"({"instanceId":"0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b"})"));
  EXPECT_EQ(unknown.value("code", ""), "not_found") << unknown.dump();
  EXPECT_EQ(unknown.value("message", ""), "实例不存在");

  // Name and image differ from the first save, yet the createId alone decides the refusal.
  const Value again = Value::parse(call("instance.save", R"({"createId":")" + kCreateId +
                                                             R"(","name":"other","config":{"mode":"docker","image":"x"}})"));
  EXPECT_EQ(again.value("code", ""), "invalid_argument") << again.dump();
  EXPECT_EQ(again.value("message", ""), "createId 对应的实例已存在，未修改定义；请查询原实例");
}

}  // namespace
