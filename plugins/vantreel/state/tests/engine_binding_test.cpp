// The binding checks against the real Engine on /var/run/docker.sock
// (ZELK_TEST_ENGINE_SOCKET when set).
#include <gtest/gtest.h>

#include <string>

#include "ombrel_testing/runtime.hpp"
#include "vantreel_testing/docker_context.hpp"
#include "vantreel_testing/temp_dir.hpp"
#include "vantreel/state/engine_binding.hpp"

namespace vantreel {
namespace {

using ombrel::testing::run_async;
using testing::bound_engine_id;
using testing::context_in;
using testing::dead_socket;
using testing::machine::engine_socket;
using testing::TempDir;

// The checks share one client: the call without a binding returns a client that has already been
// probed, and both id checks below reuse it. The first half needs a running Engine, while the last
// part uses a dead socket.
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
  // The path "/elsewhere" is not the socket in use, yet this passes: verify_bound_engine goes by
  // the Engine id and not by the bound path.
  auto probed = run_async(verify_bound_engine(free->client, EngineBinding{"/elsewhere", id}));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->engine_id, id);
  // One extra character in the id is enough to be refused.
  EXPECT_EQ(run_async(verify_bound_engine(free->client, EngineBinding{"/elsewhere", id + "x"})).error(),
            ActionError::unavailable("当前 socket 不是先前绑定的 Docker Engine"));
  // Here the id is right and only the path differs. check_owner_socket_binding still refuses, with
  // a text of its own, so the two kinds of mismatch can be told apart.
  EXPECT_EQ(run_async(check_owner_socket_binding(*context, EngineBinding{"/run/docker.sock.old", id})).error(),
            ActionError::unavailable("配置的 socket 与已绑定所有者不一致；请恢复原 Engine 地址"));
  // Engine not running: the probe's connection failure inside "Docker Engine：".
  const auto dead = dir / "dead.sock";
  dead_socket(dead);
  auto stopped = context_in(dir, dead.string());
  // The binding names the same dead path as the context, so the path check has nothing to object
  // to and the failure must come from the connection.
  auto failed = run_async(check_owner_socket_binding(*stopped, EngineBinding{dead.string(), id}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ActionErrorKind::Unavailable);
  EXPECT_TRUE(failed.error().message.starts_with("Docker Engine：")) << failed.error().message;
}

}  // namespace
}  // namespace vantreel
