// The start hook's binding step against the real Engine on
// /var/run/docker.sock (ZELK_TEST_ENGINE_SOCKET when set).
#include <gtest/gtest.h>

#include <string>

#include "ombrel_testing/runtime.hpp"
#include "vantreel_testing/docker_context.hpp"
#include "vantreel_testing/temp_dir.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/worker/start_hook.hpp"

namespace vantreel::worker {
namespace {

using ombrel::testing::run_async;
using testing::bound_engine_id;
using testing::context_in;
using testing::machine::engine_socket;
using testing::save_ledger;
using testing::TempDir;

// Runs check_worker_start three times over one node directory: with no saved binding, with a
// ledger bound to the configured socket and the id from bound_engine_id, and with that id under
// another socket path. The first two must succeed, and the third must be refused with the socket
// message.
TEST(EngineBinding, StartHookConfirmsTheBinding) {
  const std::string id = bound_engine_id();
  TempDir dir;
  auto context = context_in(dir, engine_socket());
  EXPECT_TRUE(run_async(check_worker_start(*context)));
  Data d;
  d.engine = EngineBinding{engine_socket(), id};
  save_ledger(*context, d);
  EXPECT_TRUE(run_async(check_worker_start(*context)));
  // Only the path changes and the id stays as it was, so the refusal comes down to the socket
  // comparison.
  d.engine->socket_path = "/run/other.sock";
  save_ledger(*context, d);
  auto refused = run_async(check_worker_start(*context));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "配置的 socket 与已绑定所有者不一致；请恢复原 Engine 地址");
  // The lock was released in both cases.
  EXPECT_TRUE(acquire_operations_lock(context->paths));
}

}  // namespace
}  // namespace vantreel::worker
