// The configuration and its reload seen from the host: the tests start the
// configuration test plugin, play its host over the frame protocol and read
// its frames, files and exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ombrel_testing/host.hpp"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the configuration test plugin as a separate process and checks what a host can observe of
// it. Each test prepares a Workspace, passes the file path and the reload behaviour to start as
// environment variables, sends hello and reads ready or startupFailed before going on. Replies are
// read in the order they arrive, so a leftover frame would be taken for the next answer. The
// plugin's snapshot is seen through current_socket_path, a call with its reply. The workspace is
// declared before the process, so the process object is destroyed first and the directory after
// it.
class Workspace {
 public:
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "ombrel-config-process-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  // The two directories above the file do not exist at first; write_config makes them, and without
  // it that is left to the plugin.
  fs::path config() const { return dir_ / "etc" / "plugin" / "config.json"; }
  void write_config(std::string_view text) const {
    fs::create_directories(config().parent_path());
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before the test starts the plugin or sends a reload.
    std::ofstream(config(), std::ios::binary) << text;
  }
  std::string read_config() const {
    std::ifstream in(config(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path dir_;
};

struct Start {
  std::optional<std::string> config_path;  // none: ZELK_PLUGIN_CONFIG_PATH unset
  // Selects how the plugin treats a reload: the tests use "accept", "refuse" and "hang", and an
  // empty string for a plugin that announces no reload.
  std::string reload_mode;
  // Path of a file that holds up the plugin's configuration read while it exists; empty where a
  // test does not need this.
  std::string block_file;
};

std::unique_ptr<PluginProcess> start(const Start& s) {
  ProcessOptions options;
  options.program = OMBREL_CONFIG_TEST_PLUGIN;
  if (s.config_path) {
    options.env.emplace_back("ZELK_PLUGIN_CONFIG_PATH", *s.config_path);
  } else {
    // Removed explicitly, so that a value in the environment of the test run cannot reach the
    // plugin and hide the unset case.
    options.unset.push_back("ZELK_PLUGIN_CONFIG_PATH");
  }
  options.env.emplace_back("OMBREL_CONFIG_RELOAD", s.reload_mode);
  options.env.emplace_back("OMBREL_CONFIG_BLOCK", s.block_file);
  return std::make_unique<PluginProcess>(options);
}

Value reload(std::uint64_t sequence) { return Value{{"type", "reload"}, {"sequence", sequence}}; }

// The socketPath the plugin's snapshot holds now.
std::string current_socket_path(PluginProcess& p, std::uint64_t sequence) {
  p.send(call(sequence, "config.get"));
  const Value reply = p.read_json();
  // A wrong frame comes back as text instead of ending the test here, so the caller's EXPECT_EQ
  // prints the frame next to the expected path.
  if (reply.value("type", "") != "result") return "no result: " + reply.dump();
  return reply["output"].value("socketPath", "");
}

// Start-up failures of the configuration: startupFailed with the text, then
// "Error: " and the text on standard error and exit status 1.
TEST(ConfigProcess, StartupFailures) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // written before start
    std::function<std::optional<std::string>(const Workspace&)> path;
    std::string message;
  };
  const Case cases[] = {
      {"unset", std::nullopt, [](const Workspace&) { return std::nullopt; }, "宿主未提供插件配置文件位置"},
      {"bare_name", std::nullopt, [](const Workspace&) { return std::string("config.json"); },
       "宿主未提供有效的绝对配置文件路径"},
      {"root", std::nullopt, [](const Workspace&) { return std::string("/"); }, "宿主未提供有效的绝对配置文件路径"},
      {"directory", std::nullopt, [](const Workspace& w) { return w.dir().string(); },
       "插件配置打开失败：配置必须是常规文件"},
      {"syntax_error", "{\n  \"socketPath\": \"/a\",\n  oops\n}",
       [](const Workspace& w) { return w.config().string(); },
       "插件配置 JSON 格式或字段类型无效（第 3 行，第 3 列）"},
      {"refused_value", "{\"socketPath\": \"relative\"}", [](const Workspace& w) { return w.config().string(); },
       "插件配置字段校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    if (c.file) w.write_config(*c.file);
    auto p = start({c.path(w), "", ""});
    p->send(hello());
    const Value frame = p->read_json();
    EXPECT_EQ(frame.value("type", ""), "startupFailed") << frame.dump();
    EXPECT_EQ(frame.value("message", ""), c.message);
    EXPECT_EQ(p->wait_exit(), 1);
    // The whole of standard error is compared, so any further output from the plugin would fail
    // the test.
    EXPECT_EQ(p->stderr_text(), "Error: " + c.message + "\n");
  }
}

// Like vantreel: a configuration without reload. The missing file is written
// with the defaults, ready announces hasConfig but no reload, and a reload
// frame ends the run.
TEST(ConfigProcess, DefaultFileAndNoReload) {
  Workspace w;
  auto p = start({w.config().string(), "", ""});
  p->send(hello());
  const Value ready = p->read_json();
  ASSERT_EQ(ready.value("type", ""), "ready") << ready.dump();
  EXPECT_EQ(ready.value("hasConfig", false), true);
  // Leaving the field out is how ready says that reload is not available; that is why the reload
  // frame below counts as not negotiated.
  EXPECT_FALSE(ready.contains("reloadProtocol"));
  EXPECT_EQ(w.read_config(), "{\n  \"socketPath\": \"/var/run/docker.sock\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(w.config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(current_socket_path(*p, 1), "/var/run/docker.sock");

  p->send(reload(1));
  // No further frame may come: the plugin ends its output without a reloaded reply and explains
  // itself on standard error.
  EXPECT_TRUE(p->output_ended());
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_EQ(p->stderr_text(), "Error: 收到未协商的重载帧\n");
}

TEST(ConfigProcess, ReloadNotOfferedByTheHost) {
  Workspace w;
  w.write_config("{\"socketPath\": \"/run/a.sock\"}");
  auto p = start({w.config().string(), "accept", ""});
  HelloVersions versions;
  // The plugin supports reload in this run, but a host that gives version 0 does not offer it.
  // Both sides have to agree, so ready must not announce it.
  versions.reload = 0;
  p->send(hello(versions));
  const Value ready = p->read_json();
  ASSERT_EQ(ready.value("type", ""), "ready") << ready.dump();
  EXPECT_FALSE(ready.contains("reloadProtocol"));
  EXPECT_EQ(current_socket_path(*p, 1), "/run/a.sock");
  p->send(reload(3));
  EXPECT_TRUE(p->output_ended());
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_EQ(p->stderr_text(), "Error: 收到未协商的重载帧\n");
}

TEST(ConfigProcess, ReloadReplacesTheSnapshotOnlyOnSuccess) {
  Workspace w;
  w.write_config("{\"socketPath\": \"/run/a.sock\"}");
  auto p = start({w.config().string(), "refuse", ""});
  p->send(hello());
  const Value ready = p->read_json();
  ASSERT_EQ(ready.value("type", ""), "ready") << ready.dump();
  EXPECT_EQ(ready.value("reloadProtocol", 0), 1);
  EXPECT_EQ(current_socket_path(*p, 1), "/run/a.sock");

  struct Step {
    std::string file;
    std::optional<std::string> error;
    std::string after;  // socketPath held afterwards
  };
  // Each refused step must leave the path of the last success in place, so "/run/b.sock" is
  // expected four times. The unknown key "x" ends in column 33. The oversized file is all spaces
  // and no JSON either, so its message shows that the size is judged before the syntax.
  const Step steps[] = {
      {"{\"socketPath\": \"/run/b.sock\"}", std::nullopt, "/run/b.sock"},
      {"{\"socketPath\": \"/run/b.sock\", \"x\": 1}",
       "插件配置 JSON 格式或字段类型无效（第 1 行，第 33 列）", "/run/b.sock"},
      {"{\"socketPath\": \"/run/c.refused\"}", "插件配置重载回调拒绝新配置", "/run/b.sock"},
      {std::string(262'145, ' '), "插件配置超过 256 KiB", "/run/b.sock"},
      {"{\"socketPath\": \"/run/d.sock\"}", std::nullopt, "/run/d.sock"},
  };
  std::uint64_t sequence = 10;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.file.substr(0, 60));
    w.write_config(s.file);
    p->send(reload(sequence));
    const Value reloaded = p->read_json();
    EXPECT_EQ(reloaded.value("type", ""), "reloaded") << reloaded.dump();
    EXPECT_EQ(reloaded.value("sequence", 0u), sequence);
    if (s.error) {
      EXPECT_EQ(reloaded.value("error", ""), *s.error);
    } else {
      EXPECT_FALSE(reloaded.contains("error")) << reloaded.dump();
    }
    // Calls use 110 to 114 here while the reloads use 10 to 14, so no number is shared between the
    // two.
    EXPECT_EQ(current_socket_path(*p, 100 + sequence), s.after);
    ++sequence;
  }
  p->send(shutdown());
  EXPECT_EQ(p->wait_exit(), 0);
}

// A read that blocks past the deadline: "插件重载超时"; while it still runs a
// reload fails at once; a reload after it has ended succeeds.
TEST(ConfigProcess, SlowReadTimesOutAndKeepsThePermit) {
  Workspace w;
  w.write_config("{\"socketPath\": \"/run/a.sock\"}");
  const fs::path block = w.dir() / "block";
  auto p = start({w.config().string(), "accept", block.string()});
  p->send(hello());
  ASSERT_EQ(p->read_json().value("type", ""), "ready");

  // Created only after ready; if it existed earlier, it could hold up the read at start-up as
  // well.
  std::ofstream(block) << "x";
  w.write_config("{\"socketPath\": \"/run/late.sock\"}");
  // Taken before sending, so the measured time includes the plugin's whole wait. Only a lower
  // bound of three seconds is checked, which a slow machine cannot break.
  const auto sent = std::chrono::steady_clock::now();
  p->send(reload(1));
  Value reloaded = p->read_json();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_EQ(reloaded.value("sequence", 0u), 1u);
  EXPECT_EQ(reloaded.value("error", ""), "插件重载超时");

  p->send(reload(2));
  reloaded = p->read_json();
  EXPECT_EQ(reloaded.value("sequence", 0u), 2u);
  EXPECT_EQ(reloaded.value("error", ""), "上一次插件配置读取仍在结束");
  // The file already names "/run/late.sock", but a timed-out reload and a refused one must both
  // leave the old value in the snapshot.
  EXPECT_EQ(current_socket_path(*p, 50), "/run/a.sock");

  fs::remove(block);
  // The late read ends on its own; then a reload goes through.
  std::optional<Value> last;
  // The blocked read ends at a moment the test cannot see, so it keeps asking, with a new number
  // each time and one reply read per request. If the limit is reached, last still holds the busy
  // error and the check after the loop fails.
  for (std::uint64_t seq = 3; seq < 200; ++seq) {
    p->send(reload(seq));
    last = p->read_json();
    if (last->value("error", "") != "上一次插件配置读取仍在结束") break;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->contains("error")) << last->dump();
  EXPECT_EQ(current_socket_path(*p, 51), "/run/late.sock");
  p->send(shutdown());
  EXPECT_EQ(p->wait_exit(), 0);
}

// Frames about the reload in flight, and shutdown during a reload: no
// reloaded frame is sent for it.
TEST(ConfigProcess, ReloadInFlight) {
  Workspace w;
  w.write_config("{\"socketPath\": \"/run/a.sock\"}");
  {
    // In this mode reload 7 stays unanswered, so it is still in flight when 8 arrives. The first
    // frame read must therefore be the refusal of 8, and shutdown must end the output without a
    // reply for 7.
    auto p = start({w.config().string(), "hang", ""});
    p->send(hello());
    ASSERT_EQ(p->read_json().value("type", ""), "ready");
    p->send(reload(7));
    p->send(reload(8));
    const Value busy = p->read_json();
    EXPECT_EQ(busy.value("type", ""), "reloaded");
    EXPECT_EQ(busy.value("sequence", 0u), 8u);
    EXPECT_EQ(busy.value("error", ""), "插件重载正在执行");
    p->send(shutdown());
    EXPECT_TRUE(p->output_ended());
    EXPECT_EQ(p->wait_exit(), 0);
  }
  {
    auto p = start({w.config().string(), "hang", ""});
    p->send(hello());
    ASSERT_EQ(p->read_json().value("type", ""), "ready");
    p->send(reload(7));
    // Repeating the number in flight is a protocol error that ends the run with status 1, unlike
    // the new number 8 above, which is merely refused.
    p->send(reload(7));
    EXPECT_TRUE(p->output_ended());
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_EQ(p->stderr_text(), "Error: 收到重复的重载序号\n");
  }
}

}  // namespace
}  // namespace ombrel::testing
