// Drives the real vantreel program: run modes and exit statuses, the ready
// frame against the golden bytes, parameter refusals through the kit, and
// the configuration and start-up refusals.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel_testing/host.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::PluginProcess;
using ombrel::testing::ProcessOptions;
using ombrel::testing::Value;

const char* kBinary = VANTREEL_BINARY;

// The status of -1 remains when the pipes cannot be made. No real exit status is negative, so such
// a run fails its comparison.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end with the given arguments (raw bytes).
Finished run_to_end(const std::vector<std::string>& args, const std::vector<std::string>& unset = {},
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Close-on-exec drops the original pipe ends when the child executes the program. The copies
  // that dup2 places on 1 and 2 do not inherit the flag and stay open.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // With standard input on /dev/null, a mode that reads input meets end of file at once instead
    // of waiting on the test runner's terminal.
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Removals come before additions, so a name given in both lists ends up set.
    for (const auto& name : unset) unsetenv(name.c_str());
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // The program's own path takes the place of argument zero, and the null pointer added last
    // ends the list as execv requires. The cast is needed for execv's signature. Arguments go
    // through as raw bytes, which lets the cases send text that is not UTF-8.
    std::vector<char*> argv{const_cast<char*>(kBinary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kBinary, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process, which would otherwise run or print twice.
    _exit(127);
  }
  // The parent must give up its write ends: while it holds one, the matching read end does not
  // report end of file after the child exits.
  close(out[1]);
  close(err[1]);
  Finished f;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  // Both pipes are polled together so that the child cannot stall on a full error pipe while the
  // parent waits on its output. The loop ends when both are closed, when nothing arrives for ten
  // seconds, or when poll fails.
  while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
    for (auto& p : fds) {
      // POLLHUP counts as readable because a pipe whose writer has gone can report it without
      // POLLIN; the read that follows then returns 0 and closes that side.
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        // poll ignores negative descriptors, so the slot can stay in the array while the other
        // pipe is drained.
        p.fd = -1;
        --open_fds;
        continue;
      }
      (p.fd == out[0] ? f.out : f.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal is reported the way shells do it, as 128 plus the signal number: signal 9
  // gives 137, which cannot be mistaken for the expected 0 or 1.
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

// The cases pin the order of the argument checks. A surplus argument is reported before the
// missing state directory, as "worker x" shows. A single argument that is not UTF-8 gets as far as
// the state directory check, whereas a readable but unknown one such as "-v" is refused as an
// unknown mode.
TEST(RunModes, ArgumentLadder) {
  // Removed from the child's environment so that a value set where the tests run cannot change the
  // expected message.
  const std::vector<std::string> no_state = {"ZELK_NODE_STATE_DIRECTORY"};
  struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"version", {"-V"}, 0, "0.2.18\n", ""},
      {"long version with more", {"--version", "x", "y"}, 0, "0.2.18\n", ""},
      {"lower-case v", {"-v"}, 1, "", "Error: 未知 Docker 插件运行模式\n"},
      {"version with suffix", {"--versionx"}, 1, "", "Error: 未知 Docker 插件运行模式\n"},
      {"capitalised worker", {"Worker"}, 1, "", "Error: 未知 Docker 插件运行模式\n"},
      {"worker with more", {"worker", "x"}, 1, "", "Error: Worker 参数过多\n"},
      {"not utf-8 with more", {"\xff", "x"}, 1, "", "Error: Worker 参数过多\n"},
      {"no state directory", {}, 1, "", "Error: 宿主未传入节点状态目录\n"},
      {"worker, no state directory", {"worker"}, 1, "", "Error: 宿主未传入节点状态目录\n"},
      {"not utf-8, no state directory", {"\xc0\xaf"}, 1, "", "Error: 宿主未传入节点状态目录\n"},
      {"owner alone", {"owner"}, 1, "", "Error: 缺少 owner 子命令\n"},
      {"owner subcommand not utf-8", {"owner", "\xff"}, 1, "", "Error: 缺少 owner 子命令\n"},
      {"owner without state", {"owner", "check"}, 1, "", "Error: owner 需要 --state\n"},
      {"owner capital state", {"owner", "check", "--STATE", "/x"}, 1, "", "Error: owner 需要 --state\n"},
      {"owner state not utf-8", {"owner", "check", "--state\xff", "/x"}, 1, "", "Error: owner 需要 --state\n"},
      {"owner without path", {"owner", "retire", "--state"}, 1, "", "Error: 缺少节点状态路径\n"},
      {"owner with more", {"owner", "run", "--state", "/x", "y"}, 1, "", "Error: owner 参数过多\n"},
      {"owner bad subcommand", {"owner", "run", "--state", "/x"}, 1, "", "Error: owner 需要 check 或 retire\n"},
  };
  // Both streams are compared in full, so a version run must leave the error stream empty and a
  // refusal must print nothing to the output.
  for (const auto& c : cases) {
    const auto f = run_to_end(c.args, no_state);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.out, c.out) << c.name;
    EXPECT_EQ(f.err, c.err) << c.name;
  }
  // An empty value is the same as an absent one.
  const auto empty = run_to_end({}, {}, {{"ZELK_NODE_STATE_DIRECTORY", ""}});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: 宿主未传入节点状态目录\n");
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. Mode 0600 applies only when the file is created; an existing one
// keeps its mode. A failed ASSERT returns from this helper, not from the test that called it.
void write_private(const fs::path& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// A node state directory with the agent's identity file and a configuration
// file location beside it.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantreel-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    state_ = top_ / "state";
    fs::create_directory(state_);
    // Sets 0700 explicitly, since create_directory leaves the mode to the process umask.
    fs::permissions(state_, fs::perms::owner_all);
    write_private(state_ / "node-identity.json", R"({"nodeId":"3a0e9c1b-5d2f-4e6a-8b7c-9d0e1f2a3b4c"})");
    // Only the directory is created. The first start therefore finds no configuration file, which
    // ReadyFrameMatchesTheGolden relies on when it checks the defaults written there.
    config_ = top_ / "config" / "vantreel.json";
    fs::create_directory(top_ / "config");
  }
  void TearDown() override { fs::remove_all(top_); }

  // Launches the program without sending it anything. The start-up refusal tests use this
  // directly, because they expect a failure frame and an exit and have no ready plugin to shut
  // down.
  std::unique_ptr<PluginProcess> start() {
    ProcessOptions options;
    options.program = kBinary;
    options.env = {{"ZELK_NODE_STATE_DIRECTORY", state_.string()}, {"ZELK_PLUGIN_CONFIG_PATH", config_.string()}};
    options.unset = {"ZELK_AGENT_BOOT_ID"};
    return std::make_unique<PluginProcess>(options);
  }

  // Starts the plugin and completes the handshake; the ready frame's bytes.
  std::string start_ready(std::unique_ptr<PluginProcess>& p) {
    // Assigning here destroys the process object p held before, so a test that starts a second
    // plugin should stop the first one beforehand.
    p = start();
    p->send(ombrel::testing::hello());
    auto frame = p->read_frame();
    // Returns the first frame whatever its type, or an empty string if none came. A caller that
    // depends on the plugin being ready has to look at the text.
    return frame.value_or("");
  }

  // Asks for an orderly shutdown and expects status 0. Meant for a plugin that has been through
  // the handshake; on failure its error output is shown.
  void stop(std::unique_ptr<PluginProcess>& p) {
    p->send(ombrel::testing::shutdown());
    EXPECT_EQ(p->wait_exit(), 0) << p->stderr_text();
  }

  // state_ and config_ both lie under top_, so removing top_ clears everything a test wrote.
  fs::path top_, state_, config_;
};

TEST_F(Worker, ReadyFrameMatchesTheGolden) {
  std::unique_ptr<PluginProcess> p;
  const std::string ready = start_ready(p);
  const std::string golden = read_file(fs::path(VANTREEL_GOLDEN_DIR) / "ready.json");
  // Serves the failure message only. It stops at the end of the shorter text, so a frame that is a
  // mere prefix of the golden reports its own length as the position; the equality below decides
  // the test.
  const auto differ = std::mismatch(ready.begin(), ready.end(), golden.begin(), golden.end());
  EXPECT_TRUE(ready == golden) << "first difference at byte " << (differ.first - ready.begin()) << ": "
                               << std::string(differ.first, std::min(differ.first + 80, ready.end()));
  // The program has exited before its configuration file is read, so the write cannot still be
  // under way.
  stop(p);
  // The missing configuration file now holds the pretty defaults.
  EXPECT_EQ(read_file(config_), "{\n  \"socketPath\": \"/var/run/docker.sock\"\n}");
}

// One call and the error expected for it. The code is the text form carried in the reply, and the
// message is compared whole.
struct CallCase {
  const char* name;
  const char* action;
  std::string input;
  std::optional<std::string> task;
  const char* code;
  std::string message;
};

// Sends the calls one at a time and reads each reply before the next call, so a reply can be
// matched to its case. A reply that is not an object ends the helper, but the calling test goes on
// to stop the plugin.
void expect_replies(PluginProcess& p, const std::vector<CallCase>& cases) {
  std::uint64_t sequence = 1;
  for (const auto& c : cases) {
    auto input = Value::parse(c.input);
    p.send(ombrel::testing::call(sequence, c.action, input, c.task));
    const Value reply = p.read_json();
    ASSERT_TRUE(reply.is_object()) << c.name;
    EXPECT_EQ(reply.value("type", ""), "error") << c.name << ": " << reply.dump();
    // The default of 0 stands for a missing member and cannot match, since sequences start at 1.
    EXPECT_EQ(reply.value("sequence", 0u), sequence) << c.name;
    EXPECT_EQ(reply.value("code", ""), c.code) << c.name;
    EXPECT_EQ(reply.value("message", ""), c.message) << c.name;
    ++sequence;
  }
}

// Well-formed UUIDs, so a refusal in a case that uses them comes from another part of the input.
const std::string kId = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kRun = "0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b";
// Opens the messages produced while reading the parameters into their record. Expected messages
// without it come from checks that have their own wording, such as the missing run id of
// instance.forceStop.
const std::string P = "Docker 参数无效：";

// One process serves the whole list, so a refusal must leave it able to answer the next call and
// to exit with 0. Start, stop, kill, pull and remove carry a task because the host task rule is
// checked before parameters; without one they would be refused for that instead.
TEST_F(Worker, ParameterRefusals) {
  std::unique_ptr<PluginProcess> p;
  ASSERT_FALSE(start_ready(p).empty()) << p->stderr_text();
  const std::string task = "3f6d0c1a-task";
  expect_replies(
      *p,
      {
          {"empty with key", "instance.list", R"({"x":1})", std::nullopt, "invalid_argument",
           P + "unknown field `x`, there are no fields"},
          {"key with name", "instance.get", R"({"instanceId":")" + kId + R"(","name":"n"})", std::nullopt,
           "invalid_argument", P + "unknown field `name`, expected `instanceId`"},
          {"key not a uuid", "instance.events.get", R"({"instanceId":"x"})", std::nullopt, "invalid_argument",
           P + "UUID parsing failed: invalid length: expected length 32 for simple format, found 1"},
          {"start with run id", "instance.start", R"({"instanceId":")" + kId + R"(","runId":")" + kRun + "\"}", task,
           "invalid_argument", P + "unknown field `runId`, expected `instanceId`"},
          {"stop without run id", "instance.stop", R"({"instanceId":")" + kId + "\"}", task, "invalid_argument",
           P + "missing field `runId`"},
          {"stop input null", "instance.stop",
           R"({"instanceId":")" + kId + R"(","runId":")" + kRun + R"(","stopInput":null})", task, "invalid_argument",
           P + "invalid type: null, expected a string"},
          {"kill without run", "instance.kill", R"({"instanceId":")" + kId + "\"}", task, "invalid_argument",
           "实例及运行代次参数不匹配"},
          {"force stop without run", "instance.forceStop", R"({"instanceId":")" + kId + "\"}", std::nullopt,
           "invalid_argument", "缺少 runId"},
          {"save both ids", "instance.save",
           R"({"createId":")" + kId + R"(","instanceId":null,"name":"n","config":{"mode":"docker","image":"x"}})",
           std::nullopt, "invalid_argument", "createId 必须为 UUID 字符串且不能与 instanceId 同时提交"},
          {"save expected id", "instance.save", R"({"expectedImageId":5})", std::nullopt, "invalid_argument",
           "预期 Engine 和镜像 ID 必须为字符串"},
          {"save bad port", "instance.save",
           R"({"name":"n","config":{"mode":"docker","image":"x","ports":[{"hostPort":0,"containerPort":1}]}})",
           std::nullopt, "invalid_argument", P + "invalid value: integer `0`, expected 1 到 65535 之间的整数端口"},
          {"events number", "instance.events.save",
           R"({"instanceId":")" + kId + R"(","events":{"crashRestart":{"maxRetries":"3"}}})", std::nullopt,
           "invalid_argument", "事件策略字段 /events/crashRestart/maxRetries 须为非负整数且不超过 4294967295"},
          {"events null policy", "instance.events.save",
           R"({"instanceId":")" + kId + R"(","events":{"crashRestart":null}})", std::nullopt, "invalid_argument",
           P + "invalid type: null, expected struct CrashRestartPolicy"},
          {"operation without task id", "instance.operation", R"({})", std::nullopt, "invalid_argument",
           P + "missing field `taskId`"},
          {"pull null update", "image.pull", R"({"reference":"nginx","update":null})", task, "invalid_argument",
           P + "invalid type: null, expected a boolean"},
          {"remove without image id", "image.remove", R"({"reference":"r","engineId":"e"})", task, "invalid_argument",
           P + "missing field `expectedImageId`"},
          {"resources unknown key", "instance.resources.get", R"({"instanceId":"a","runId":"b","c":1})", std::nullopt,
           "invalid_argument", P + "unknown field `c`, expected `instanceId` or `runId`"},
          {"unknown action", "instance.nothing", "{}", std::nullopt, "not_found", "Docker 动作不存在"},
          {"capitalised action", "Instance.list", "{}", std::nullopt, "not_found", "Docker 动作不存在"},
      });
  stop(p);
}

// The configuration has to be in place before the start. The failure arrives as a startupFailed
// frame, and the program then exits with 1 on its own, without a shutdown message.
TEST_F(Worker, RelativeSocketPathFailsTheStart) {
  write_private(config_, R"({"socketPath":"docker.sock"})");
  auto p = start();
  p->send(ombrel::testing::hello());
  const Value frame = p->read_json();
  EXPECT_EQ(frame.value("type", ""), "startupFailed") << frame.dump();
  EXPECT_EQ(frame.value("message", ""), "插件配置字段校验失败");
  EXPECT_EQ(p->wait_exit(), 1);
}

TEST_F(Worker, MissingNodeIdentityFailsTheStart) {
  // Takes away the file that SetUp wrote; the rest of the state directory stays as in the other
  // tests.
  fs::remove(state_ / "node-identity.json");
  auto p = start();
  p->send(ombrel::testing::hello());
  const Value frame = p->read_json();
  EXPECT_EQ(frame.value("type", ""), "startupFailed") << frame.dump();
  EXPECT_EQ(frame.value("message", ""), "节点身份不存在");
  EXPECT_EQ(p->wait_exit(), 1);
  // The host gets the message in the frame, and the error output carries a report as well. Only
  // its opening is checked here.
  EXPECT_NE(p->stderr_text().find("Error: "), std::string::npos) << p->stderr_text();
}

// An absolute path other than the default is accepted even with a trailing slash. Being ready does
// not depend on an Engine answering at that path.
TEST_F(Worker, AnotherSocketPathLoads) {
  write_private(config_, R"({"socketPath":"/run/other/docker.sock/"})");
  std::unique_ptr<PluginProcess> p;
  const std::string ready = start_ready(p);
  EXPECT_NE(ready.find(R"("type":"ready")"), std::string::npos) << ready << p->stderr_text();
  stop(p);
}

// The first half needs a running Engine at the default socket, because no configuration file has
// been written yet.
TEST_F(Worker, EngineProbeAnswersAStatusObject) {
  // Against the node's Engine: ready, with its identity.
  std::unique_ptr<PluginProcess> p;
  ASSERT_FALSE(start_ready(p).empty()) << p->stderr_text();
  p->send(ombrel::testing::call(1, "engine.probe", Value::object(), std::nullopt));
  Value reply = p->read_json();
  ASSERT_EQ(reply.value("type", ""), "result") << reply.dump();
  // Refers into reply, so it must not be used once reply is assigned again for the second call.
  const Value& ready = reply["output"];
  EXPECT_EQ(ready.value("ready", false), true) << ready.dump();
  EXPECT_EQ(ready.value("status", ""), "ready");
  EXPECT_TRUE(ready.contains("engineId") && ready.contains("version") && ready.contains("linuxAmd64"));
  // As a host task it is refused before anything is probed.
  p->send(ombrel::testing::call(2, "engine.probe", Value::object(), std::string("3f6d0c1a-task")));
  reply = p->read_json();
  EXPECT_EQ(reply.value("type", ""), "error") << reply.dump();
  EXPECT_EQ(reply.value("code", ""), "invalid_argument");
  stop(p);

  // Without an Engine at the configured socket the call still succeeds
  // (dockerd is installed here, so the Engine counts as not running).
  write_private(config_, R"({"socketPath":")" + (top_ / "no-engine.sock").string() + R"("})");
  // The new socket path needs a new process, and its sequence starts again at 1.
  ASSERT_FALSE(start_ready(p).empty()) << p->stderr_text();
  p->send(ombrel::testing::call(1, "engine.probe", Value::object(), std::nullopt));
  reply = p->read_json();
  ASSERT_EQ(reply.value("type", ""), "result") << reply.dump();
  // The default is the opposite of the expected value, so a missing member fails the check. The
  // same holds for the earlier check that expects true and defaults to false.
  EXPECT_EQ(reply["output"].value("ready", true), false) << reply.dump();
  EXPECT_EQ(reply["output"].value("status", ""), "notRunning") << reply.dump();
  EXPECT_TRUE(reply["output"].contains("reason"));
  stop(p);
}

}  // namespace
