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

#include "fixture.hpp"
#include "ombrel_testing/host.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::PluginProcess;
using ombrel::testing::ProcessOptions;
using ombrel::testing::Value;
using namespace std::chrono_literals;
using vantreel::testing::capture;
using vantreel::testing::docker;

void write_private(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int kill_events(const std::string& id, long since) {
  const std::string text = capture(docker() + "events --since " + std::to_string(since) + " --until " +
                                   std::to_string(::time(nullptr) + 1) + " --filter container=" + id +
                                   " --filter event=kill --format '{{.Action}}'");
  int n = 0;
  for (std::size_t i = text.find("kill"); i != std::string::npos; i = text.find("kill", i + 1)) ++n;
  return n;
}

class KilledCommandStop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantreel-stop-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    state_ = top_ / "state";
    fs::create_directory(state_);
    fs::permissions(state_, fs::perms::owner_all);
    write_private(state_ / "node-identity.json", R"({"nodeId":")" + node_.str() + R"("})");
    write_private(top_ / "vantreel.json", R"({"socketPath":")" + vantreel::testing::engine_socket() + R"("})");
  }
  void TearDown() override {
    shut_down();
    vantreel::testing::EngineStateDir::remove_containers(node_);
    fs::remove_all(top_);
  }

  void launch() {
    ProcessOptions options;
    options.program = VANTREEL_BINARY;
    options.env = {{"ZELK_NODE_STATE_DIRECTORY", state_.string()},
                   {"ZELK_PLUGIN_CONFIG_PATH", (top_ / "vantreel.json").string()}};
    options.unset = {"ZELK_AGENT_BOOT_ID"};
    plugin_ = std::make_unique<PluginProcess>(options);
    plugin_->send(ombrel::testing::hello());
    const Value ready = plugin_->read_json();
    ASSERT_EQ(ready.value("type", ""), "ready") << ready.dump() << plugin_->stderr_text();
  }
  void shut_down() {
    if (!plugin_) return;
    plugin_->send(ombrel::testing::shutdown());
    plugin_->wait_exit();
    plugin_.reset();
  }

  // The supervisor's first passes hold the operations lock for a moment
  // right after ready; a call refused for that is sent again.
  Value call(const std::string& action, const std::string& input, std::optional<std::string> task = {}) {
    for (int tries = 0;; ++tries) {
      plugin_->send(ombrel::testing::call(++sequence_, action, Value::parse(input), task));
      Value reply = plugin_->read_json(30s);
      if (reply.value("message", "") != "容器插件正在核对另一项操作，请稍后查询" || tries == 100) return reply;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Saves and starts an instance that ignores what is typed into it, sends
  // a command stop and kills the program once the intent is saved. The
  // container id.
  std::string stop_and_kill_provider() {
    launch();
    const Value saved = call("instance.save", R"({"createId":")" + id_ + R"(","name":"stop","config":{"mode":"docker",)"
                                              R"("image":")" + vantreel::testing::test_image() +
                                                  R"(","args":["sh","-c","trap '' TERM INT; while true; do sleep 1; done"],)"
                                                  R"("networkMode":"host"}})");
    EXPECT_EQ(saved.value("type", ""), "result") << saved.dump();
    const Value started = call("instance.start", R"({"instanceId":")" + id_ + R"("})", "start-task");
    EXPECT_EQ(started.value("type", ""), "result") << started.dump();
    const std::string run = started["output"]["run"].value("runId", "");
    plugin_->send(ombrel::testing::call(++sequence_, "instance.stop",
                                        Value::parse(R"({"instanceId":")" + id_ + R"(","runId":")" + run +
                                                     R"(","stopInput":"exit\n"})"),
                                        "stop-task"));
    bool saved_intent = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (slurp(state_file()).find("\"deadline_ms\"") != std::string::npos) {
        saved_intent = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(saved_intent) << slurp(state_file());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(::kill(plugin_->pid(), SIGKILL), 0);
    plugin_->wait_exit();
    plugin_.reset();
    const std::string ids = capture(docker() + "ps -aq --no-trunc --filter label=io.zelk.node=" + node_.str());
    return ids.substr(0, 64);
  }

  fs::path state_file() const { return state_ / "vantreel-data" / "state.json"; }

  fs::path top_, state_;
  core::Uuid node_ = core::Uuid::v4();
  std::string id_ = core::Uuid::v4().str();
  std::unique_ptr<PluginProcess> plugin_;
  std::uint64_t sequence_ = 0;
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
  const std::string text = slurp(state_file());
  const std::string moved = std::regex_replace(text, std::regex("\"deadline_ms\":[0-9]+"), "\"deadline_ms\":1");
  ASSERT_NE(moved, text);
  write_private(state_file(), moved);
  launch();
  const Value failed = call("instance.operation", R"({"taskId":"stop-task"})");
  EXPECT_EQ(failed.value("code", ""), "unavailable") << failed.dump();
  EXPECT_EQ(failed.value("message", ""),
            "等待原 Docker 运行代次退出超时；未重发停止命令或自动强停，请核对原任务及实例状态："
            "Worker 中断后只核对原代次，停止命令写入未确认");
  EXPECT_EQ(vantreel::testing::inspect_json(container)["State"]["Running"], true);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(kill_events(container, since), 0);
}

}  // namespace
