// The provider program killed between sending a start and settling it: the
// ledger keeps the Starting phase, and the next start of the same task id is
// answered by reconciliation without sending the start again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "process_fixture.hpp"

namespace {

using namespace vantreel::testing;

class KilledStart : public ProviderProcessTest {
 protected:
  KilledStart() : ProviderProcessTest("lifecycle-process") {}
};

TEST_F(KilledStart, TheNextStartIsAnsweredByReconciliationAndNeverSentAgain) {
  const long since = ::time(nullptr) - 1;
  launch();
  const std::string create_id = core::Uuid::v4().str();
  const Value saved = call("instance.save", R"({"createId":")" + create_id + R"(","name":"killed","config":{"mode":"docker",)"
                                            R"("image":")" + vantreel::testing::test_image() +
                                                R"(","args":["sh","-c","exec sleep 120"],"networkMode":"host"}})");
  ASSERT_EQ(saved.value("type", ""), "result") << saved.dump();
  const std::string key = R"({"instanceId":")" + create_id + R"("})";

  // Send the start and kill the program as soon as the ledger says Starting.
  provider_.host().send_call("instance.start", Value::parse(key), "start-task");
  const fs::path state_file = provider_.state_file();
  bool starting = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (read_file(state_file).find("\"Starting\"") != std::string::npos) {
      starting = true;
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  // A moment for the request to leave; the Engine may still drop a start
  // whose client died, and both outcomes are judged below.
  std::this_thread::sleep_for(20ms);
  if (!starting) {
    const auto frame = provider_.host().next_frame(1s);
    ADD_FAILURE() << read_file(state_file) << (frame ? frame->text : "") << provider_.process().stderr_text();
  }
  ASSERT_EQ(::kill(provider_.process().pid(), SIGKILL), 0);
  provider_.kill();
  ASSERT_TRUE(starting) << "the start never reached its Starting phase";
  ASSERT_NE(read_file(state_file).find("\"Starting\""), std::string::npos);

  const std::string id = capture(docker() + "ps -aq --no-trunc --filter label=io.zelk.node=" + provider_.node().str());
  ASSERT_EQ(id.size(), 65u) << id;
  const std::string container = id.substr(0, 64);
  // The start was on its way: give the Engine a moment to have run it.
  bool running = false;
  for (int i = 0; i < 40 && !running; ++i) {
    running = vantreel::testing::inspect_json(container)["State"]["Running"] == true;
    if (!running) std::this_thread::sleep_for(50ms);
  }
  RecordProperty("start_reached_engine", running ? "yes" : "no");
  const int starts_before = vantreel::testing::start_events(container, since);
  EXPECT_EQ(starts_before, running ? 1 : 0);

  launch();
  const Value again = call("instance.start", key, "start-task");
  EXPECT_EQ(again.value("type", ""), "error") << again.dump();
  EXPECT_EQ(again.value("code", ""), "outcome_unknown") << again.dump();
  if (running) {
    EXPECT_EQ(again.value("message", ""), "已对账新的真实代次，不能确认它由原请求启动");
    EXPECT_EQ(read_file(state_file).find("\"Starting\""), std::string::npos);
  } else {
    EXPECT_EQ(again.value("message", ""), "原任务结果尚未确认；没有重新派发");
  }
  const Value queried = call("instance.operation", R"({"taskId":"start-task"})");
  EXPECT_EQ(queried.value("message", ""), again.value("message", "")) << queried.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(vantreel::testing::start_events(container, since), starts_before);
}

}  // namespace
