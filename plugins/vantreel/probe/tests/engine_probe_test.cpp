// engine.probe against the real Engine on /var/run/docker.sock
// (ZELK_TEST_ENGINE_SOCKET when set).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>

#include "ombrel_testing/runtime.hpp"
#include "vantreel_testing/docker_context.hpp"
#include "vantreel_testing/temp_dir.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/probe/engine_probe.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::probe {
namespace {

using core::json::dump_compact;
using core::json::Value;
using ombrel::testing::run_async;
using testing::bound_engine_id;
using testing::context_in;
using testing::dead_socket;
using testing::machine::engine_socket;
using testing::read_file;
using testing::save_ledger;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A socket that takes connections into its backlog and never answers.
int silent_listener(const fs::path& path) {
  // The caller owns the returned descriptor and must close it. Since nothing calls accept, the
  // kernel completes each connect into the backlog of 64 and the client then waits for a reply in
  // vain.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  return fd;
}

// Needs a running Engine. The probe runs twice on one context to show that the first run leaves
// nothing behind that alters the second, and no ledger may exist afterwards, so the Engine it
// found was not recorded as a binding.
TEST(EngineProbe, ReadyAndChangesNothing) {
  TempDir dir;
  auto context = context_in(dir, engine_socket());
  for (int i = 0; i < 2; ++i) {
    const Value answer = run_async(run_engine_probe(context));
    ASSERT_EQ(answer["status"], "ready") << dump_compact(answer);
    EXPECT_EQ(answer["ready"], true);
    EXPECT_TRUE(answer["engineId"].is_string() && !answer["engineId"].get<std::string>().empty());
    EXPECT_TRUE(answer["registryMirrors"].is_array());
    // Ties the flag to the reported architecture, accepting both spellings of the same platform,
    // so the test also holds on a host of another architecture.
    EXPECT_EQ(answer["linuxAmd64"], answer["architecture"] == "x86_64" || answer["architecture"] == "amd64");
    EXPECT_TRUE(answer.contains("version"));
    EXPECT_FALSE(answer.contains("reason"));
  }
  EXPECT_FALSE(fs::exists(context->paths.data_dir / "state.json"));
}

// Repeats the probe's own search, because the status expected for a missing socket depends on the
// machine running the test.
bool dockerd_installed() {
  for (const char* p : {"/usr/bin/dockerd", "/usr/local/bin/dockerd", "/usr/sbin/dockerd"}) {
    struct stat st {};
    if (::stat(p, &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// Covers the failures that end at the connect, before the ledger or an Engine client is involved:
// a refused connection, a missing file and a path too long for a socket address.
TEST(EngineProbe, ConnectionFailures) {
  TempDir dir;
  const auto socket = dir / "docker.sock";
  dead_socket(socket);
  auto context = context_in(dir, socket.string());
  // The whole text is compared, which also fixes the key order: `reason` is printed before
  // `status` although the probe sets it last.
  EXPECT_EQ(dump_compact(run_async(run_engine_probe(context))),
            R"({"ready":false,"reason":"未连接到本机 Docker 套接字：Connection refused (os error 111)；)"
            R"(请在统一安装入口检查后刷新","status":"notRunning"})");

  auto missing = context_in(dir, (dir / "none.sock").string());
  const Value answer = run_async(run_engine_probe(missing));
  EXPECT_EQ(answer["status"], dockerd_installed() ? "notRunning" : "notDetected");
  EXPECT_EQ(answer["reason"],
            "未连接到本机 Docker 套接字：No such file or directory (os error 2)；请在统一安装入口检查后刷新");

  // 121 bytes exceed what `sun_path` holds, so the path is refused before a socket is opened and
  // falls to the default status.
  auto too_long = context_in(dir, "/" + std::string(120, 'x'));
  EXPECT_EQ(run_async(run_engine_probe(too_long))["status"], "unavailable");
}

// The connect succeeds here, so the probe gets past its first step and stalls on the unanswered
// client request. Only the deadline can end it.
TEST(EngineProbe, SilentListenerTimesOutWithinTheDeadline) {
  TempDir dir;
  const auto socket = dir / "docker.sock";
  const int listener = silent_listener(socket);
  auto context = context_in(dir, socket.string());
  const auto start = std::chrono::steady_clock::now();
  const Value answer = run_async(run_engine_probe(context));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(listener);
  EXPECT_EQ(dump_compact(answer), R"({"ready":false,"reason":"Engine 探测超时，请检查服务后刷新","status":"timeout"})");
  // The window sits around the 3000 ms deadline: 100 ms below it for timer tolerance and 500 ms
  // above it for cancelling and returning.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
}

// Root passes file permission checks, so the probe has to run under another account. The switch
// cannot be undone, hence the forked child, which sends its answer back through a pipe.
TEST(EngineProbe, PermissionDeniedForAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged account";
  TempDir dir;
  const auto socket = dir / "docker.sock";
  // The socket is then limited to its owner while the directory is opened to all. The child can
  // thus reach the file, and the refusal comes from the socket's own mode, not from the path
  // leading to it.
  const int listener = silent_listener(socket);
  ::chmod(socket.c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);
  auto context = context_in(dir, socket.string());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The groups must be dropped before the user id, because after `setuid` the process no longer
    // has the right to change them. Any failure exits with 2, which the parent's status check
    // reports.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = dump_compact(run_async(run_engine_probe(context)));
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads until end of file, which arrives only because the parent has closed its own copy of the
  // write end. Reading before `waitpid` also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(listener);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, R"({"ready":false,"reason":"未连接到本机 Docker 套接字：Permission denied (os error 13)；)"
                  R"(请在统一安装入口检查后刷新","status":"permissionDenied"})");
}

// Covers what can go wrong after a successful connect. Failures from the ledger and from the
// binding check must both surface as "unavailable" with their own message, and the ledger file
// must stay untouched.
TEST(EngineProbe, LedgerFailuresAndBindingMismatches) {
  // The real Engine's id, needed for the case in which the binding matches; an empty one would
  // make that case meaningless.
  const std::string id = bound_engine_id();
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    std::function<void(const DockerContext&)> make;
    std::string status;
    std::string reason;  // for a not-ready answer
  };
  const Case cases[] = {
      {"ledger of another version",
       [](const DockerContext& c) {
         write_file(c.paths.data_dir / "state.json", R"({"version":2,"retiring":false,"instances":{},"operations":{}})");
       },
       "unavailable", "Docker 插件持久状态版本不兼容"},
      {"bound to another socket path",
       [](const DockerContext& c) {
         Data d;
         // The id is wrong as well, yet the expected reason names the socket, so the path mismatch
         // takes precedence.
         d.engine = EngineBinding{"/run/elsewhere.sock", "x"};
         save_ledger(c, d);
       },
       "unavailable", "配置的 socket 与已绑定所有者不一致；请恢复原 Engine 地址"},
      {"bound to another Engine",
       [](const DockerContext& c) {
         Data d;
         // The path matches here, so only the id reported by the live Engine can reveal the
         // difference.
         d.engine = EngineBinding{c.engine_socket, "ANOTHER:ENGINE"};
         save_ledger(c, d);
       },
       "unavailable", "当前 socket 不是先前绑定的 Docker Engine"},
      {"bound here, spelled with a doubled separator",
       [&](const DockerContext& c) {
         Data d;
         // Doubles the last separator only: /var/run/docker.sock, split at index 8, becomes
         // /var/run//docker.sock. It must still count as the configured socket.
         const auto slash = c.engine_socket.rfind('/');
         d.engine = EngineBinding{c.engine_socket.substr(0, slash) + "//" + c.engine_socket.substr(slash + 1), id};
         save_ledger(c, d);
       },
       "ready", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto context = context_in(dir, engine_socket());
    c.make(*context);
    const auto state = context->paths.data_dir / "state.json";
    // Taken after the case has written its ledger and before the probe runs, so the comparison at
    // the end catches any rewrite, even one that merely tidies the doubled separator.
    const std::string before = read_file(state);
    const Value answer = run_async(run_engine_probe(context));
    EXPECT_EQ(answer["status"], c.status) << c.name << ": " << dump_compact(answer);
    // An empty `reason` marks the ready case, which is checked by its Engine id instead.
    if (!c.reason.empty()) {
      EXPECT_EQ(answer["ready"], false) << c.name;
      EXPECT_EQ(answer["reason"], c.reason) << c.name;
    } else {
      EXPECT_EQ(answer["engineId"], id) << c.name;
    }
    EXPECT_EQ(read_file(state), before) << c.name;
  }
}

}  // namespace
}  // namespace vantreel::probe
