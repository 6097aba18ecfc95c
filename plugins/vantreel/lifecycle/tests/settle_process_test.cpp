// The provider program killed while the Engine proxy keeps one lifecycle
// request back, so that the request never reaches the Engine and the ledger
// keeps its phase with nothing to settle it. Until the settle interval has
// passed every new task of the instance is refused; once it has (the
// recorded phase time is moved back rather than waited out) the original
// task settles as outcome unknown, the instance takes new tasks again, and
// the Engine has seen the original request at most once. A create the
// proxy keeps back and hands to the Engine only after its operation was
// settled leaves a container no binding records: the next start removes it
// and the instance stays manageable.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "process_fixture.hpp"
#include "vantreel_testing/engine_proxy.hpp"

namespace {

using namespace vantreel::testing;

constexpr std::string_view kEarlierOpen = "原操作尚未核实；请查询原任务，不要重新提交";
constexpr std::string_view kUnconfirmed = "原任务结果尚未确认；没有重新派发";
constexpr std::string_view kSettled = "原操作在 60 秒内未能确认结果；未重发，按结果未知结案";

std::string refusal(const std::string& container) {
  return "实例名下存在无状态记录的 Docker 容器 " + container + "，插件不会启动或删除它；未改动该容器，请人工删除后重试";
}

class KeptBackRequest : public ProviderProcessTest {
 protected:
  KeptBackRequest() : ProviderProcessTest("settle-process") {}
  void SetUp() override {
    machine::write_private(provider_.config_file(), R"({"socketPath":")" + proxy_.path().string() + R"("})");
  }
  // The program ends while the proxy it talks through is still there.
  void TearDown() override {
    if (provider_.running()) provider_.shut_down();
  }
  std::string key() const { return R"({"instanceId":")" + id_ + R"("})"; }
  std::string target(const std::string& run) const {
    return R"({"instanceId":")" + id_ + R"(","runId":")" + run + R"("})";
  }

  // An instance that ends at once on SIGTERM.
  void save_instance() {
    const Value saved = call("instance.save", R"({"createId":")" + id_ + R"(","name":"settle","config":{"mode":"docker",)"
                                              R"("image":")" + machine::test_image() +
                                                  R"(","args":["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"],)"
                                                  R"("networkMode":"host"}})");
    ASSERT_EQ(saved.value("type", ""), "result") << saved.dump();
  }

  // Sends the call, waits until the proxy keeps its request back and kills the program.
  void kill_while_kept_back(const std::string& action, const std::string& input, const std::string& task) {
    provider_.host().send_call(action, Value::parse(input), task);
    const auto held = proxy_.wait_held(20s);
    ASSERT_TRUE(held) << read_file(provider_.state_file());
    provider_.kill();
    proxy_.hold("");
    proxy_.hold_container_starts(false);
  }

  // Before the interval: a new task of the instance is refused, the original
  // stays unconfirmed. Then the program is stopped and the recorded phase
  // time moved back past the interval.
  void expect_blocked_then_age(const std::string& action, const std::string& input, const std::string& original) {
    launch();
    const Value refused = call(action, input, "refused-task");
    EXPECT_EQ(refused.value("code", ""), "outcome_unknown") << refused.dump();
    EXPECT_EQ(refused.value("message", ""), kEarlierOpen);
    const Value pending = call("instance.operation", R"({"taskId":")" + original + R"("})");
    EXPECT_EQ(pending.value("message", ""), kUnconfirmed) << pending.dump();
    EXPECT_EQ(provider_.shut_down(), 0);
    const std::string text = read_file(provider_.state_file());
    const std::string aged =
        std::regex_replace(text, std::regex("\"phase_entered_ms\":[0-9]+"), "\"phase_entered_ms\":1");
    ASSERT_NE(aged, text) << text;
    machine::write_private(provider_.state_file(), aged);
    launch();
  }

  void expect_settled(const std::string& original) {
    const Value settled = call("instance.operation", R"({"taskId":")" + original + R"("})");
    EXPECT_EQ(settled.value("code", ""), "outcome_unknown") << settled.dump();
    EXPECT_EQ(settled.value("message", ""), kSettled);
  }

  // `vantreel owner check` on the node state directory: its output and exit status.
  std::string owner_check() {
    fs::create_directories(provider_.state() / "plugin-config");
    machine::write_private(
        provider_.state() / "plugin-config" / "ba627af4cce66dadd01f38875e5297116e0a163735ab45d5b9784874e44a8460.json",
        R"({"socketPath":")" + proxy_.path().string() + R"("})");
    return capture(std::string(VANTREEL_BINARY) + " owner check --state " + provider_.state().string() +
                   " 2>&1; echo $?");
  }

  std::string old_nonce() const {
    std::smatch nonce;
    const std::string text = read_file(provider_.state_file());
    if (!std::regex_search(text, nonce, std::regex("\"nonce\":\"([0-9a-f-]{36})\""))) return "";
    return nonce[1];
  }

  std::string container_of_node() const {
    return capture(docker() + "ps -aq --no-trunc --filter label=io.zelk.node=" + provider_.node().str()).substr(0, 64);
  }

  EngineProxy proxy_{machine::engine_socket()};
  std::string id_ = core::Uuid::v4().str();
  long since_ = ::time(nullptr) - 1;
};

TEST_F(KeptBackRequest, AStopThatNeverReachedTheEngine) {
  launch();
  save_instance();
  const Value started = call("instance.start", key(), "start-task");
  ASSERT_EQ(started.value("type", ""), "result") << started.dump();
  const std::string run = started["output"]["run"].value("runId", "");
  const std::string container = container_of_node();

  proxy_.hold(R"(^POST /v[0-9.]+/containers/[0-9a-f]{64}/stop)");
  kill_while_kept_back("instance.stop", target(run), "stop-task");
  ASSERT_NE(read_file(provider_.state_file()).find("\"StopUnconfirmed\""), std::string::npos);
  expect_blocked_then_age("instance.stop", target(run), "stop-task");
  EXPECT_EQ(vantreel::testing::inspect_json(container)["State"]["Running"], true);

  const Value stopped = call("instance.stop", target(run), "second-stop");
  ASSERT_EQ(stopped.value("type", ""), "result") << stopped.dump();
  EXPECT_EQ(stopped["output"].value("stopMode", ""), "exited");
  expect_settled("stop-task");
  const Value deleted = call("instance.delete", key(), "delete-task");
  EXPECT_EQ(deleted.value("type", ""), "result") << deleted.dump();
  EXPECT_EQ(container_of_node(), "");
  EXPECT_EQ(engine_events("container=" + container, "stop", since_), 1);
}

TEST_F(KeptBackRequest, ACreateThatNeverReachedTheEngine) {
  launch();
  save_instance();
  proxy_.hold(R"(^POST /v[0-9.]+/containers/create)");
  kill_while_kept_back("instance.start", key(), "start-task");
  ASSERT_NE(read_file(provider_.state_file()).find("\"Creating\""), std::string::npos);
  const std::string old_nonce = this->old_nonce();
  ASSERT_FALSE(old_nonce.empty());
  expect_blocked_then_age("instance.start", key(), "start-task");

  // The view reconciles: the create is settled and the binding released.
  const Value view = call("instance.get", key());
  EXPECT_EQ(view.value("type", ""), "result") << view.dump();
  expect_settled("start-task");
  EXPECT_NE(read_file(provider_.state_file()).find("\"binding\":null"), std::string::npos);

  // A container made by hand under the name with the old create label but
  // without the terminal settings of a create body fails the ownership
  // check: it is neither removed nor started, and it is reported.
  const std::string node = provider_.node().str();
  const std::string late = capture(docker() + "create --name zelk-" + node + "-" + id_ +
                                   " --label io.zelk.provider=vantreel --label io.zelk.node=" + node +
                                   " --label io.zelk.instance=" + id_ + " --label io.zelk.create=" + old_nonce +
                                   " --network host " + machine::test_image() + " sh")
                               .substr(0, 64);
  ASSERT_EQ(late.size(), 64u);
  const Value conflict = call("instance.start", key(), "start-after-late-create");
  EXPECT_EQ(conflict.value("code", ""), "unavailable") << conflict.dump();
  EXPECT_EQ(conflict.value("message", ""), refusal(late)) << conflict.dump();
  const Value kept = call("instance.delete", key(), "delete-after-late-create");
  EXPECT_EQ(kept.value("message", ""), refusal(late)) << kept.dump();
  EXPECT_EQ(vantreel::testing::inspect_json(late)["State"]["Status"], "created");
  EXPECT_NE(read_file(provider_.state_file()).find("\"binding\":null"), std::string::npos);
  EXPECT_EQ(provider_.shut_down(), 0);
  EXPECT_EQ(owner_check(), "Error: 存在无状态记录的 Docker 容器\n1\n");

  // Once it is removed by hand, the instance starts.
  capture(docker() + "rm " + late);
  launch();
  const Value started = call("instance.start", key(), "start-after-removal");
  ASSERT_EQ(started.value("type", ""), "result") << started.dump();
  EXPECT_EQ(started["output"].value("state", ""), "running");
  EXPECT_EQ(engine_events("label=io.zelk.create=" + old_nonce, "create", since_), 1);  // the one made by hand
}

TEST_F(KeptBackRequest, AStartKeptBackWhileTheProgramIsKilled) {
  launch();
  save_instance();
  proxy_.hold_container_starts(true);
  kill_while_kept_back("instance.start", key(), "start-task");
  ASSERT_NE(read_file(provider_.state_file()).find("\"Starting\""), std::string::npos);
  const std::string container = container_of_node();
  ASSERT_EQ(container.size(), 64u);
  expect_blocked_then_age("instance.start", key(), "start-task");
  EXPECT_EQ(vantreel::testing::inspect_json(container)["State"]["Status"], "created");

  const Value started = call("instance.start", key(), "second-start");
  ASSERT_EQ(started.value("type", ""), "result") << started.dump();
  EXPECT_EQ(started["output"].value("state", ""), "running");
  expect_settled("start-task");
  EXPECT_EQ(vantreel::testing::start_events(container, since_), 1);
}

TEST_F(KeptBackRequest, ACreateThatLandsAfterItsOperationWasSettled) {
  launch();
  save_instance();
  proxy_.delay(R"(^POST /v[0-9.]+/containers/create)");
  const Value unknown = call("instance.start", key(), "start-task");
  EXPECT_EQ(unknown.value("code", ""), "outcome_unknown") << unknown.dump();
  ASSERT_TRUE(proxy_.wait_delayed(1s));
  proxy_.delay("");
  const std::string old_nonce = this->old_nonce();
  ASSERT_FALSE(old_nonce.empty());
  EXPECT_EQ(provider_.shut_down(), 0);
  expect_blocked_then_age("instance.start", key(), "start-task");
  expect_settled("start-task");
  EXPECT_NE(read_file(provider_.state_file()).find("\"binding\":null"), std::string::npos);

  // The Engine catches up: the original create lands, recorded by no binding.
  ASSERT_EQ(proxy_.release_delayed(15s), 1);
  const std::string late = container_of_node();
  ASSERT_EQ(late.size(), 64u);
  EXPECT_EQ(vantreel::testing::inspect_json(late)["Config"]["Labels"]["io.zelk.create"], old_nonce);

  const Value started = call("instance.start", key(), "start-after-landing");
  ASSERT_EQ(started.value("type", ""), "result") << started.dump();
  EXPECT_EQ(started["output"].value("state", ""), "running");
  EXPECT_EQ(capture(docker() + "ps -aq --no-trunc --filter id=" + late), "");
  const std::string run = started["output"]["run"].value("runId", "");
  const Value stopped = call("instance.stop", target(run), "stop-task");
  ASSERT_EQ(stopped.value("type", ""), "result") << stopped.dump();
  const Value deleted = call("instance.delete", key(), "delete-task");
  ASSERT_EQ(deleted.value("type", ""), "result") << deleted.dump();
  EXPECT_EQ(container_of_node(), "");
  EXPECT_EQ(engine_events("label=io.zelk.create=" + old_nonce, "create", since_), 1);
  EXPECT_EQ(engine_events("label=io.zelk.create=" + old_nonce, "destroy", since_), 1);
  EXPECT_EQ(provider_.shut_down(), 0);
  EXPECT_EQ(owner_check(), "0\n");
}

}  // namespace
