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

class KilledStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantreel-lifecycle-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    state_ = top_ / "state";
    fs::create_directory(state_);
    fs::permissions(state_, fs::perms::owner_all);
    write_private(state_ / "node-identity.json", R"({"nodeId":")" + node_.str() + R"("})");
    write_private(top_ / "vantreel.json", R"({"socketPath":")" + vantreel::testing::engine_socket() + R"("})");
  }
  void TearDown() override {
    if (plugin_) {
      plugin_->send(ombrel::testing::shutdown());
      plugin_->wait_exit();
    }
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

  // Tried again while the supervisor holds the operations lock.
  Value call(const std::string& action, const std::string& input, std::optional<std::string> task = {}) {
    for (int tries = 0;; ++tries) {
      plugin_->send(ombrel::testing::call(++sequence_, action, Value::parse(input), task));
      Value reply = plugin_->read_json(30s);
      if (reply.value("message", "") != "容器插件正在核对另一项操作，请稍后查询" || tries == 100) return reply;
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path top_, state_;
  core::Uuid node_ = core::Uuid::v4();
  std::unique_ptr<PluginProcess> plugin_;
  std::uint64_t sequence_ = 0;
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
  plugin_->send(ombrel::testing::call(++sequence_, "instance.start", Value::parse(key), "start-task"));
  const fs::path state_file = state_ / "vantreel-data" / "state.json";
  bool starting = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (slurp(state_file).find("\"Starting\"") != std::string::npos) {
      starting = true;
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  // A moment for the request to leave; the Engine may still drop a start
  // whose client died, and both outcomes are judged below.
  std::this_thread::sleep_for(20ms);
  if (!starting) ADD_FAILURE() << slurp(state_file) << plugin_->read_frame(1s).value_or("") << plugin_->stderr_text();
  ASSERT_EQ(::kill(plugin_->pid(), SIGKILL), 0);
  plugin_->wait_exit();
  plugin_.reset();
  ASSERT_TRUE(starting) << "the start never reached its Starting phase";
  ASSERT_NE(slurp(state_file).find("\"Starting\""), std::string::npos);

  const std::string id = capture(docker() + "ps -aq --no-trunc --filter label=io.zelk.node=" + node_.str());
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
    EXPECT_EQ(slurp(state_file).find("\"Starting\""), std::string::npos);
  } else {
    EXPECT_EQ(again.value("message", ""), "原任务结果尚未确认；没有重新派发");
  }
  const Value queried = call("instance.operation", R"({"taskId":"start-task"})");
  EXPECT_EQ(queried.value("message", ""), again.value("message", "")) << queried.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(vantreel::testing::start_events(container, since), starts_before);
}

}  // namespace
