// The binding checks against the real Engine on /var/run/docker.sock
// (ZELK_ENGINE_SOCKET when set).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>

#include "ombrel_testing/runtime.hpp"
#include "vantreel_testing/temp_dir.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {
namespace {

namespace asio = boost::asio;
using core::json::dump_compact;
using core::json::Value;
using ombrel::testing::run_async;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::string engine_socket() {
  const char* s = std::getenv("ZELK_ENGINE_SOCKET");
  return s != nullptr && *s != '\0' ? s : "/var/run/docker.sock";
}

std::shared_ptr<DockerContext> context_in(const TempDir& dir, const std::string& socket) {
  write_file(dir / "node-identity.json", R"({"nodeId":"9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f"})");
  auto context = open_docker_context(dir.path(), Settings{socket});
  EXPECT_TRUE(context) << context.error().full_text();
  return *context;
}

// A Unix socket file at `path` with nothing listening on it.
void dead_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

std::string bound_engine_id() {
  auto client = engine::new_engine_client(engine_socket());
  auto id = run_async(ensure_bound_engine(*client, std::nullopt));
  EXPECT_TRUE(id) << id.error().message;
  return id ? *id : std::string();
}

TEST(EngineBinding, ChecksAndTheirTexts) {
  const std::string id = bound_engine_id();
  TempDir dir;
  auto context = context_in(dir, engine_socket());
  // No binding: any Engine passes, and the new client is probed.
  auto free = run_async(check_owner_socket_binding(*context, std::nullopt));
  ASSERT_TRUE(free) << free.error().message;
  EXPECT_EQ(free->engine_id, id);
  ASSERT_TRUE(free->client.identity());
  EXPECT_EQ(free->client.identity()->engine_id, id);
  auto probed = run_async(verify_bound_engine(free->client, EngineBinding{"/elsewhere", id}));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->engine_id, id);
  EXPECT_EQ(run_async(verify_bound_engine(free->client, EngineBinding{"/elsewhere", id + "x"})).error(),
            ActionError::unavailable("当前 socket 不是先前绑定的 Docker Engine"));
  EXPECT_EQ(run_async(check_owner_socket_binding(*context, EngineBinding{"/run/docker.sock.old", id})).error(),
            ActionError::unavailable("配置的 socket 与已绑定所有者不一致；请恢复原 Engine 地址"));
  // Engine not running: the probe's connection failure inside "Docker Engine：".
  const auto dead = dir / "dead.sock";
  dead_socket(dead);
  auto stopped = context_in(dir, dead.string());
  auto failed = run_async(check_owner_socket_binding(*stopped, EngineBinding{dead.string(), id}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ActionErrorKind::Unavailable);
  EXPECT_TRUE(failed.error().message.starts_with("Docker Engine：")) << failed.error().message;
}

}  // namespace
}  // namespace vantreel
