// The provider started as the host starts it, on node state directories
// that exercise the start hook's steps on the ledger: a first start, the
// retiring cases, a busy lock and a binding to another socket.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "ombrel_testing/host.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::PluginProcess;
using ombrel::testing::ProcessOptions;
using ombrel::testing::Value;
using vantreel::testing::read_file;
using vantreel::testing::TempDir;
using vantreel::testing::write_file;

// Starts the VANTREEL_BINARY program over a scratch node directory, sends hello and judges it by
// its first frame and exit status: ready and then 0 after a shutdown, or startupFailed with an
// exact message and then 1. The fixture writes a usable node identity, and each test lays out its
// ledger, marker or lock before calling expect_ready or expect_refused, because the process checks
// them while starting. Ledgers are assembled as JSON text, so the tests also pin the format on
// disk.
constexpr const char* kInstance = "11111111-1111-4111-8111-111111111111";

// The string arguments are pasted in as raw JSON, so an absent engine is "null" and an empty map
// is "{}". The member order matters: the test of the cleared flag compares this text byte for byte
// with what the provider saved.
std::string ledger(bool retiring, const std::string& engine, const std::string& instances,
                   const std::string& operations) {
  return std::string(R"({"version":1,"engine":)") + engine + R"(,"retiring":)" + (retiring ? "true" : "false") +
         R"(,"instances":)" + instances + R"(,"operations":)" + operations + "}";
}

// The instance is stopped and its containerId is null, so the binding alone is what makes it an
// owner record.
std::string instance_with_binding() {
  const std::string id = kInstance;
  return R"({")" + id + R"(":{"instance":{"instanceId":")" + id +
         R"(","name":"n","revision":1,"state":"stopped","config":{"mode":"docker","image":"img:1"}},)"
         R"("binding":{"nonce":")" + id + R"(","digest":"d","containerId":null},"history":{}}})";
}

// A null phase with an Err result leaves nothing pending, so this operation does not block the
// clearing of the retiring flag.
std::string settled_operation() {
  return std::string(R"({"t":{"instance_id":")") + kInstance +
         R"(","digest":"d","phase":null,"result":{"Err":{"code":"Internal","message":"m"}}}})";
}

class ProviderStart : public ::testing::Test {
 protected:
  // Modes are set explicitly because those of new directories depend on the umask. The data
  // directory is left out on purpose, so a test can choose whether the provider finds one.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    fs::create_directory(state());
    ::chmod(state().c_str(), 0700);
    write_file(state() / "node-identity.json", R"({"nodeId":"9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f"})");
  }
  fs::path state() const { return dir_ / "state"; }
  fs::path data() const { return state() / "vantreel-data"; }

  void write_ledger(const std::string& text) {
    fs::create_directories(data());
    ::chmod(data().c_str(), 0700);
    write_file(data() / "state.json", text);
  }

  // The first frame after hello.
  Value start(std::unique_ptr<PluginProcess>& p) {
    ProcessOptions options;
    options.program = VANTREEL_BINARY;
    // No test here creates vantreel.json, so a start has to work without a config file.
    options.env = {{"ZELK_NODE_STATE_DIRECTORY", state().string()},
                   {"ZELK_PLUGIN_CONFIG_PATH", (dir_ / "vantreel.json").string()}};
    // Dropped so that a value from the caller's environment cannot reach the saved ledger; the
    // test of the cleared flag expects an empty boot identity.
    options.unset = {"ZELK_AGENT_BOOT_ID"};
    // Handed back through the parameter, as the callers still need the process after the first
    // frame to read its stderr, send a shutdown or wait for its exit.
    p = std::make_unique<PluginProcess>(options);
    p->send(ombrel::testing::hello());
    return p->read_json();
  }

  void expect_refused(const std::string& message) {
    std::unique_ptr<PluginProcess> p;
    const Value frame = start(p);
    EXPECT_EQ(frame.value("type", ""), "startupFailed") << frame.dump();
    EXPECT_EQ(frame.value("message", ""), message) << frame.dump();
    // No shutdown is sent: a refused provider has to exit by itself.
    EXPECT_EQ(p->wait_exit(), 1);
  }

  void expect_ready() {
    std::unique_ptr<PluginProcess> p;
    const Value frame = start(p);
    EXPECT_EQ(frame.value("type", ""), "ready") << frame.dump() << p->stderr_text();
    p->send(ombrel::testing::shutdown());
    EXPECT_EQ(p->wait_exit(), 0) << p->stderr_text();
  }

  TempDir dir_;
};

TEST_F(ProviderStart, ReadyWithOnlyTheNodeIdentity) {
  expect_ready();
  // SetUp made only the state directory, so this one comes from the start.
  EXPECT_TRUE(fs::is_directory(data() / "terminal"));
  // At most the supervisor's auto start has saved the boot identity.
  if (fs::exists(data() / "state.json")) {
    const auto ledger = ombrel::testing::Value::parse(read_file(data() / "state.json"));
    EXPECT_TRUE(ledger["engine"].is_null());
    EXPECT_TRUE(ledger["instances"].empty());
    EXPECT_TRUE(ledger["operations"].empty());
    EXPECT_TRUE(ledger["last_autostart_boot_id"].is_string());
  }
}

// A node identity that cannot be used is refused after the directories
// are made, whether the data directory is new (its flush then runs beside
// the later steps) or only the terminal directory is.
TEST_F(ProviderStart, UnusableIdentityIsRefusedAfterTheDirectories) {
  struct Case {
    const char* name;
    const char* identity;  // nullptr: no identity file
    bool data_dir_present;
    const char* refusal;
  };
  const Case cases[] = {
      {"no identity, fresh node", nullptr, false, "节点身份不存在"},
      {"no identity, data directory present", nullptr, true, "节点身份不存在"},
      {"nil identity, fresh node", R"({"nodeId":"00000000-0000-0000-0000-000000000000"})", false, "节点身份无效"},
      {"nil identity, data directory present", R"({"nodeId":"00000000-0000-0000-0000-000000000000"})", true,
       "节点身份无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and each run creates the data directory, so without this the
    // third case would no longer be a fresh node. Removing an identity file that is already gone,
    // as before the second case, is no error.
    fs::remove_all(data());
    fs::remove(state() / "node-identity.json");
    if (c.identity != nullptr) write_file(state() / "node-identity.json", c.identity);
    if (c.data_dir_present) {
      fs::create_directory(data());
      ::chmod(data().c_str(), 0700);
    }
    expect_refused(c.refusal);
    EXPECT_TRUE(fs::is_directory(data() / "terminal"));
    // The refusal comes before anything is saved to the ledger.
    EXPECT_FALSE(fs::exists(data() / "state.json"));
  }
}

TEST_F(ProviderStart, RetiringWithTheMarkerIsRefused) {
  write_ledger(ledger(true, "null", "{}", "{}"));
  fs::create_directory(state() / "plugin-owners");
  ::chmod((state() / "plugin-owners").c_str(), 0700);
  write_file(state() / "plugin-owners" / "vantreel", "zelk-owner-v1\n");
  expect_refused("Docker 插件尚在退役中");
}

TEST_F(ProviderStart, RetiringWithoutTheMarkerButWithOwnerRecordsIsRefused) {
  // Kept for the comparison after the run: a refusal must leave the ledger, with its retiring
  // flag, byte for byte as it was.
  const std::string text = ledger(true, "null", instance_with_binding(), "{}");
  write_ledger(text);
  expect_refused("退役标记缺失但仍有 Docker 所有者记录");
  EXPECT_EQ(read_file(data() / "state.json"), text);
}

TEST_F(ProviderStart, RetiringWithNothingLeftIsClearedAndStarts) {
  write_ledger(ledger(true, "null", "{}", settled_operation()));
  expect_ready();
  // The supervisor's auto start may have saved the (empty) boot identity since.
  const std::string cleared = ledger(false, "null", "{}", settled_operation());
  // Drops the closing brace and appends the member with a new one, so {...} becomes
  // {...,"last_autostart_boot_id":""}. Either text is accepted, depending on whether the auto
  // start saved before the shutdown.
  const std::string with_boot = cleared.substr(0, cleared.size() - 1) + R"(,"last_autostart_boot_id":""})";
  const std::string now = read_file(data() / "state.json");
  EXPECT_TRUE(now == cleared || now == with_boot) << now;
}

TEST_F(ProviderStart, BusyLockIsRefused) {
  fs::create_directories(data());
  ::chmod(data().c_str(), 0700);
  // An flock belongs to the open file description, so the lock lasts as long as this descriptor
  // stays open, through the whole run of the provider. O_CLOEXEC keeps the started program from
  // inheriting it, and LOCK_NB makes an unexpected holder fail the test instead of hanging it.
  const int fd = ::open((data() / "operations.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  expect_refused("容器插件正在核对另一项操作，请稍后查询");
  ::close(fd);
}

TEST_F(ProviderStart, BindingToAnotherSocketIsRefused) {
  // Retiring is false, so the retirement step has no reason to refuse and the start gets as far as
  // the binding.
  write_ledger(ledger(false, R"({"socket_path":"/run/elsewhere/docker.sock","id":"x"})", "{}", "{}"));
  expect_refused("配置的 socket 与已绑定所有者不一致；请恢复原 Engine 地址");
}

}  // namespace
