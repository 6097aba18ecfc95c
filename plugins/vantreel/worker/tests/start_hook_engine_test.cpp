// The start hook's binding step against the real Engine on
// /var/run/docker.sock (ZELK_ENGINE_SOCKET when set).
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
#include "vantreel/worker/start_hook.hpp"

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

void save(const DockerContext& context, const Data& data) {
  auto lock = acquire_operations_lock(context.paths);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(save_state(*lock, data));
}

std::string bound_engine_id() {
  auto client = engine::new_engine_client(engine_socket());
  auto id = run_async(ensure_bound_engine(*client, std::nullopt));
  EXPECT_TRUE(id) << id.error().message;
  return id ? *id : std::string();
}

TEST(EngineBinding, StartHookConfirmsTheBinding) {
  const std::string id = bound_engine_id();
  TempDir dir;
  auto context = context_in(dir, engine_socket());
  EXPECT_TRUE(run_async(check_worker_start(*context)));
  Data d;
  d.engine = EngineBinding{engine_socket(), id};
  save(*context, d);
  EXPECT_TRUE(run_async(check_worker_start(*context)));
  d.engine->socket_path = "/run/other.sock";
  save(*context, d);
  auto refused = run_async(check_worker_start(*context));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "配置的 socket 与已绑定所有者不一致；请恢复原 Engine 地址");
  // The lock was released in both cases.
  EXPECT_TRUE(acquire_operations_lock(context->paths));
}

}  // namespace
}  // namespace vantreel
