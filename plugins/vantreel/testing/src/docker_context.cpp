/*
 * Opens worker contexts on scratch directories and supplies what tests need around them: a saved
 * ledger, the bound Engine's id and a socket path that refuses connections. Failures are reported
 * through gtest. The helpers with a result then return null or an empty string, while the void
 * ones stop at the failed step.
 */
#include "vantreel_testing/docker_context.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "ombrel_testing/runtime.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::testing {

std::shared_ptr<DockerContext> context_in(const TempDir& dir, const std::string& socket) {
  write_file(dir / "node-identity.json", R"({"nodeId":"9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f"})");
  auto context = open_docker_context(dir.path(), Settings{socket});
  EXPECT_TRUE(context) << context.error().full_text();
  if (!context) return nullptr;
  return *context;
}

void save_ledger(const DockerContext& context, const Data& data) {
  auto lock = acquire_operations_lock(context.paths);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(save_state(*lock, data));
}

std::string bound_engine_id() {
  auto client = engine::new_engine_client(machine::engine_socket());
  auto id = ombrel::testing::run_async(ensure_bound_engine(*client, std::nullopt));
  EXPECT_TRUE(id) << id.error().message;
  return id ? *id : std::string();
}

// Closing a bound socket does not remove its file, so the path stays and connecting to it is
// refused.
void dead_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace vantreel::testing
