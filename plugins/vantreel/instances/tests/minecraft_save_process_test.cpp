// The Minecraft deployment creation of instance.save through the real
// program on the real Engine, with the project image reference of the build
// (the fixture image of tests/fixtures/images carries it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ombrel_testing/host.hpp"
#include "vantreel/engine/images/pull.hpp"
#include "vantreel/instances/save.hpp"
#include "vantreel_testing/provider.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::PluginProcess;
using ombrel::testing::ProcessOptions;
using ombrel::testing::Value;

// Runs the built program as a child process and sends it instance.save calls against a running
// Engine. For each test the fixture makes a private directory with a node identity and a plugin
// configuration, starts the program on them, and exchanges hello for ready before the first call.
// creation() builds a valid request from the Engine and image IDs read with docker, and the tests
// alter one part of it at a time. TearDown asks the program to shut down and expects exit code 0
// before it deletes the directory. This helper writes the two files with mode 0600.
void write_private(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

using vantreel::testing::machine::engine_socket;

class MinecraftSave : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reference(vantreel::minecraft_image::kMinecraftProjectImage);
    // Docker's own error text is dropped, so a missing image leaves an empty line and the length
    // check below reports it with a hint.
    image_id_ = vantreel::testing::machine::capture_line("docker image inspect --format '{{.Id}}' " + reference + " 2>/dev/null");
    ASSERT_EQ(image_id_.size(), 71u) << reference << " is missing: run scripts/engine start";
    engine_id_ = vantreel::testing::machine::capture_line("docker info --format '{{.ID}}'");
    ASSERT_FALSE(engine_id_.empty());

    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantreel-mcsave-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    state_ = top_ / "state";
    fs::create_directory(state_);
    fs::permissions(state_, fs::perms::owner_all);
    write_private(state_ / "node-identity.json", R"({"nodeId":"3a0e9c1b-5d2f-4e6a-8b7c-9d0e1f2a3b4c"})");
    // The socket path is pasted into the JSON unescaped, so it must not contain quotes or
    // backslashes.
    write_private(top_ / "vantreel.json", std::string(R"({"socketPath":")") + engine_socket() + R"("})");
    ProcessOptions options;
    options.program = VANTREEL_BINARY;
    options.env = {{"ZELK_NODE_STATE_DIRECTORY", state_.string()},
                   {"ZELK_PLUGIN_CONFIG_PATH", (top_ / "vantreel.json").string()}};
    // Keeps a value set in the environment of the test run from reaching the program.
    options.unset = {"ZELK_AGENT_BOOT_ID"};
    plugin_ = std::make_unique<PluginProcess>(options);
    plugin_->send(ombrel::testing::hello());
    // The ready frame must be read here, otherwise the first call() would take it for its reply.
    const Value ready = plugin_->read_json();
    ASSERT_EQ(ready.value("type", ""), "ready") << ready.dump() << plugin_->stderr_text();
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped early, so the process may not exist yet and top_
    // may still be empty.
    if (plugin_) {
      plugin_->send(ombrel::testing::shutdown());
      EXPECT_EQ(plugin_->wait_exit(), 0) << plugin_->stderr_text();
    }
    if (!top_.empty()) fs::remove_all(top_);
  }

  // The reply; sent again while the worker's start-up passes hold the lock.
  Value call(const Value& input) {
    for (int tries = 0;; ++tries) {
      plugin_->send(ombrel::testing::call(++sequence_, "instance.save", input));
      Value reply = plugin_->read_json();
      // A reply without a message, such as a result, returns at once. With tries from 0 to 100 the
      // 101st reply is returned whatever it says, after 100 pauses of 20 ms, about 2 s, so a lock
      // that stays held fails the test and does not hang it.
      if (reply.value("message", "") != "容器插件正在核对另一项操作，请稍后查询" || tries == 100) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The mount source is only a path under top_; the fixture does not create the directory, and the
  // save succeeds without it.
  Value creation(const std::string& create_id) const {
    Value config = {{"mode", "docker"},
                    {"image", std::string(vantreel::minecraft_image::kMinecraftProjectImage)},
                    {"args", {"/usr/local/bin/java21", "-jar", "server.jar"}},
                    {"workingDir", "/data"},
                    {"mounts", {{{"source", (top_ / "deploy").string()}, {"target", "/data"}}}}};
    return {{"createId", create_id},
            {"name", "mc"},
            {"config", config},
            {"expectedEngineId", engine_id_},
            {"expectedImageId", image_id_}};
  }

  static void expect_error(const Value& reply, const std::string& code, std::string_view message) {
    // The empty defaults turn a missing key into a failed comparison that prints the whole frame.
    EXPECT_EQ(reply.value("type", ""), "error") << reply.dump();
    EXPECT_EQ(reply.value("code", ""), code) << reply.dump();
    EXPECT_EQ(reply.value("message", ""), message) << reply.dump();
  }

  fs::path top_, state_;
  std::unique_ptr<PluginProcess> plugin_;
  // Incremented before use, so calls are numbered from 1, and a repeated call gets a new number
  // too.
  std::uint64_t sequence_ = 0;
  std::string image_id_, engine_id_;
};

TEST_F(MinecraftSave, CreatedOnceOnTheVerifiedEngineAndImage) {
  const std::string id = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
  const Value saved = call(creation(id));
  ASSERT_EQ(saved.value("type", ""), "result") << saved.dump();
  EXPECT_EQ(saved["output"]["instanceId"], id);
  EXPECT_EQ(saved["output"]["revision"], 1);
  EXPECT_EQ(saved["output"]["config"]["image"], vantreel::minecraft_image::kMinecraftProjectImage);
  EXPECT_EQ(saved["output"]["config"]["mounts"][0]["target"], "/data");

  Value again = creation(id);
  again["name"] = "other";
  expect_error(call(again), "invalid_argument", vantreel::instances::kMinecraftCreateIdExists);
}

// The requests share one createId on purpose: if a refusal had stored the instance, the closing
// creation would be refused as already existing.
TEST_F(MinecraftSave, ChangedImageOrEngineAndRefusedShapes) {
  Value changed = creation("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");
  changed["expectedImageId"] = "sha256:" + std::string(64, '0');
  expect_error(call(changed), "invalid_argument", vantreel::minecraft_image::kMinecraftImageChanged);
  Value other_engine = creation("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");
  other_engine["expectedEngineId"] = engine_id_ + "X";
  expect_error(call(other_engine), "invalid_argument", vantreel::minecraft_image::kMinecraftImageChanged);

  Value slash = creation("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");
  // The target is compared as written, so a trailing slash is enough to miss "/data".
  slash["config"]["mounts"][0]["target"] = "/data/";
  expect_error(call(slash), "invalid_argument", vantreel::instances::kMinecraftCreationShape);
  Value read_only = creation("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");
  read_only["config"]["mounts"][0]["readOnly"] = true;
  expect_error(call(read_only), "invalid_argument", vantreel::instances::kMinecraftCreationShape);
  Value image_only = creation("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");
  // Leaves the image ID without its Engine ID; the two are accepted only as a pair.
  image_only.erase("expectedEngineId");
  const Value unpaired = call(image_only);
  EXPECT_EQ(unpaired.value("code", ""), "invalid_argument") << unpaired.dump();

  {
    // A pull of the project image holds its tag lock in this node's state.
    auto tag = vantreel::engine::acquire_pull_lock(state_, vantreel::minecraft_image::kMinecraftProjectImage);
    // This process holds the lock and the child process meets it, because both use state_. The end
    // of the block releases it before the last call.
    ASSERT_TRUE(tag);
    expect_error(call(creation("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b")), "invalid_argument",
                 vantreel::minecraft_image::kMinecraftImageUnavailable);
  }
  // Nothing was saved by the refusals; the same createId still creates.
  const Value saved = call(creation("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b"));
  EXPECT_EQ(saved.value("type", ""), "result") << saved.dump();
}

}  // namespace
