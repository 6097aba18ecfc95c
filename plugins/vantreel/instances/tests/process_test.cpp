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

#include "ombrel_testing/host.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::PluginProcess;
using ombrel::testing::ProcessOptions;
using ombrel::testing::Value;

const std::string kCreateId = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";

void write_private(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class InstanceActions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantreel-instances-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    state_ = top_ / "state";
    fs::create_directory(state_);
    fs::permissions(state_, fs::perms::owner_all);
    write_private(state_ / "node-identity.json", R"({"nodeId":"3a0e9c1b-5d2f-4e6a-8b7c-9d0e1f2a3b4c"})");
    ProcessOptions options;
    options.program = VANTREEL_BINARY;
    // No Engine is needed: the socket is never touched.
    write_private(top_ / "vantreel.json", R"({"socketPath":")" + (top_ / "no-engine.sock").string() + R"("})");
    options.env = {{"ZELK_NODE_STATE_DIRECTORY", state_.string()},
                   {"ZELK_PLUGIN_CONFIG_PATH", (top_ / "vantreel.json").string()}};
    options.unset = {"ZELK_AGENT_BOOT_ID"};
    plugin_ = std::make_unique<PluginProcess>(options);
    plugin_->send(ombrel::testing::hello());
    const Value ready = plugin_->read_json();
    ASSERT_EQ(ready.value("type", ""), "ready") << ready.dump() << plugin_->stderr_text();
  }
  void TearDown() override {
    plugin_->send(ombrel::testing::shutdown());
    EXPECT_EQ(plugin_->wait_exit(), 0) << plugin_->stderr_text();
    fs::remove_all(top_);
  }

  // The reply frame's bytes; tried again while the supervisor holds the lock.
  std::string call(const std::string& action, const std::string& input) {
    for (int tries = 0;; ++tries) {
      plugin_->send(ombrel::testing::call(++sequence_, action, Value::parse(input)));
      std::string reply = plugin_->read_frame().value_or("");
      if (reply.find("容器插件正在核对另一项操作，请稍后查询") == std::string::npos || tries == 100) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path top_, state_;
  std::unique_ptr<PluginProcess> plugin_;
  std::uint64_t sequence_ = 0;
};

TEST_F(InstanceActions, SaveThenEventPolicies) {
  Value saved = Value::parse(call("instance.save", R"({"createId":")" + kCreateId +
                                                       R"(","name":"srv","config":{"mode":"docker","image":"img:1",)"
                                                       R"("networkMode":"bridge","cpuCores":[]}})"));
  ASSERT_EQ(saved.value("type", ""), "result") << saved.dump();
  EXPECT_EQ(saved["output"], Value::parse(R"({"instanceId":")" + kCreateId +
                                          R"(","name":"srv","revision":1,"state":"stopped",)"
                                          R"("config":{"mode":"docker","image":"img:1","args":[],"ports":[],)"
                                          R"("mounts":[]}})"));

  const std::string view_prefix =
      R"("output":{"eventState":{"circuitOpen":false,"circuitReason":null,"crashRetries":0,"lastEvent":null,)"
      R"("pendingRestartAtMs":null},"events":{"autoStart":{"delaySeconds":0,"enabled":false},"crashRestart":)";
  const std::string defaults = view_prefix +
                               R"({"condition":"on_failure","delaySeconds":3,"enabled":false,"maxRetries":3,)"
                               R"("stableWindowSeconds":60}},"instanceId":")" + kCreateId + R"("})";
  const std::string key = R"({"instanceId":")" + kCreateId + R"("})";
  std::string got = call("instance.events.get", key);
  EXPECT_NE(got.find(defaults), std::string::npos) << got;

  // 7.0 is read as 7 before the record is read.
  const std::string changed = view_prefix +
                              R"({"condition":"on_failure","delaySeconds":3,"enabled":true,"maxRetries":7,)"
                              R"("stableWindowSeconds":60}},"instanceId":")" + kCreateId + R"("})";
  std::string set = call("instance.events.save", R"({"instanceId":")" + kCreateId +
                                                     R"(","events":{"crashRestart":{"enabled":true,"maxRetries":7.0}}})");
  EXPECT_NE(set.find(changed), std::string::npos) << set;
  got = call("instance.events.get", key);
  EXPECT_NE(got.find(changed), std::string::npos) << got;

  const Value fraction = Value::parse(call(
      "instance.events.save",
      R"({"instanceId":")" + kCreateId + R"(","events":{"crashRestart":{"maxRetries":7.5}},"resetCircuit":true})"));
  EXPECT_EQ(fraction.value("code", ""), "invalid_argument") << fraction.dump();
  EXPECT_EQ(fraction.value("message", ""),
            "事件策略字段 /events/crashRestart/maxRetries 须为非负整数且不超过 4294967295");
  const Value range = Value::parse(call(
      "instance.events.save", R"({"instanceId":")" + kCreateId + R"(","events":{"crashRestart":{"delaySeconds":0}}})"));
  EXPECT_EQ(range.value("code", ""), "invalid_argument") << range.dump();
  EXPECT_EQ(range.value("message", ""), "crashRestart.delaySeconds 须在 1 到 300 秒之间");
  got = call("instance.events.get", key);
  EXPECT_NE(got.find(changed), std::string::npos) << got;

  const Value unknown = Value::parse(call("instance.events.get", R"({"instanceId":"0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b"})"));
  EXPECT_EQ(unknown.value("code", ""), "not_found") << unknown.dump();
  EXPECT_EQ(unknown.value("message", ""), "实例不存在");

  const Value again = Value::parse(call("instance.save", R"({"createId":")" + kCreateId +
                                                             R"(","name":"other","config":{"mode":"docker","image":"x"}})"));
  EXPECT_EQ(again.value("code", ""), "invalid_argument") << again.dump();
  EXPECT_EQ(again.value("message", ""), "createId 对应的实例已存在，未修改定义；请查询原实例");
}

}  // namespace
