// The provider program killed while a command stop waits: the saved intent
// with its deadline is what remains, and instance.operation after a restart
// judges it against the container without writing to the terminal or
// sending a kill.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "process_fixture.hpp"

namespace {

using namespace vantreel::testing;

int kill_events(const std::string& id, long since) {
  const std::string text = capture(docker() + "events --since " + std::to_string(since) + " --until " +
                                   std::to_string(::time(nullptr) + 1) + " --filter container=" + id +
                                   " --filter event=kill --format '{{.Action}}'");
  int n = 0;
  for (std::size_t i = text.find("kill"); i != std::string::npos; i = text.find("kill", i + 1)) ++n;
  return n;
}

class KilledCommandStop : public ProviderProcessTest {
 protected:
  KilledCommandStop() : ProviderProcessTest("stop-process") {}

  void shut_down() { provider_.shut_down(); }

  // Saves and starts an instance that ignores what is typed into it, sends
  // a command stop and kills the program once the intent is saved. The
  // container id.
  std::string stop_and_kill_provider() {
    launch();
    const Value saved = call("instance.save", R"({"createId":")" + id_ + R"(","name":"stop","config":{"mode":"docker",)"
                                              R"("image":")" + vantreel::testing::test_image() +
                                                  R"(","args":["sh","-c","trap '' TERM INT; while true; do read -r line && echo \"$line\" >> /typed || sleep 1; done"],)"
                                                  R"("networkMode":"host"}})");
    EXPECT_EQ(saved.value("type", ""), "result") << saved.dump();
    const Value started = call("instance.start", R"({"instanceId":")" + id_ + R"("})", "start-task");
    EXPECT_EQ(started.value("type", ""), "result") << started.dump();
    const std::string run = started["output"]["run"].value("runId", "");
    provider_.host().send_call("instance.stop",
                               Value::parse(R"({"instanceId":")" + id_ + R"(","runId":")" + run +
                                            R"(","stopInput":"exit\n"})"),
                               "stop-task");
    bool saved_intent = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (read_file(state_file()).find("\"deadline_ms\"") != std::string::npos) {
        saved_intent = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(saved_intent) << read_file(state_file());
    // The command has reached the run, which keeps it and goes on: the
    // stop now waits for an exit that does not come.
    const std::string ids = capture(docker() + "ps -aq --no-trunc --filter label=io.zelk.node=" + provider_.node().str());
    const std::string container = ids.substr(0, 64);
    bool typed = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !typed && std::chrono::steady_clock::now() < until;) {
      typed = capture(docker() + "exec " + container + " cat /typed 2>/dev/null").find("exit") != std::string::npos;
      if (!typed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(typed) << "the stop command never reached the run";
    EXPECT_EQ(::kill(provider_.process().pid(), SIGKILL), 0);
    provider_.kill();
    return container;
  }

  std::string id_ = core::Uuid::v4().str();
};

TEST_F(KilledCommandStop, AnExitedRunIsSettledAsTheStopResult) {
  const std::string container = stop_and_kill_provider();
  ASSERT_EQ(container.size(), 64u);
  capture(docker() + "kill " + container);
  for (int i = 0; i < 100 && vantreel::testing::inspect_json(container)["State"]["Running"] == true; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  launch();
  const Value answer = call("instance.operation", R"({"taskId":"stop-task"})");
  ASSERT_EQ(answer.value("type", ""), "result") << answer.dump();
  EXPECT_EQ(answer["output"].value("stopMode", ""), "exited") << answer.dump();
  EXPECT_EQ(answer["output"].value("state", ""), "exited") << answer.dump();
}

TEST_F(KilledCommandStop, ARunStillUpIsPendingUntilTheDeadlineThenFailed) {
  const long since = ::time(nullptr) - 1;
  const std::string container = stop_and_kill_provider();
  ASSERT_EQ(container.size(), 64u);
  launch();
  const Value pending = call("instance.operation", R"({"taskId":"stop-task"})");
  EXPECT_EQ(pending.value("code", ""), "outcome_unknown") << pending.dump();
  EXPECT_EQ(pending.value("message", ""), "原任务结果尚未确认；没有重新派发");
  shut_down();

  // Move the saved deadline into the past rather than waiting it out.
  const std::string text = read_file(state_file());
  const std::string moved = std::regex_replace(text, std::regex("\"deadline_ms\":[0-9]+"), "\"deadline_ms\":1");
  ASSERT_NE(moved, text);
  vantreel::testing::machine::write_private(state_file(), moved);
  launch();
  const Value failed = call("instance.operation", R"({"taskId":"stop-task"})");
  EXPECT_EQ(failed.value("code", ""), "unavailable") << failed.dump();
  EXPECT_EQ(failed.value("message", ""),
            "等待原 Docker 运行代次退出超时；未重发停止命令或自动强停，请核对原任务及实例状态："
            "Worker 中断后只核对原代次，停止命令写入未确认");
  EXPECT_EQ(vantreel::testing::inspect_json(container)["State"]["Running"], true);
  // The answer came after whatever the program sent; the Engine's events
  // are read up to a second past now.
  EXPECT_EQ(kill_events(container, since), 0);
}

}  // namespace
