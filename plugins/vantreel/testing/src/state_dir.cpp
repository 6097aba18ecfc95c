/*
 * Lets tests write and read a node's saved state directly. The constructor writes the identity
 * before opening the context; save() and load() take their paths from that context, so both need
 * the open to have succeeded.
 */
#include "vantreel_testing/state_dir.hpp"

#include <gtest/gtest.h>

#include "vantreel/state/store.hpp"

namespace vantreel::testing {

StateDir::StateDir(const std::string& socket) {
  write_file(dir_ / "node-identity.json", R"({"nodeId":")" + node_.str() + R"("})");
  auto context = open_docker_context(dir_.path(), Settings{socket});
  EXPECT_TRUE(context) << (context ? "" : context.error().full_text());
  if (context) context_ = *context;
}

void StateDir::save(const Data& data) {
  auto lock = acquire_operations_lock(context_->paths);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(save_state(*lock, data));
}

Data StateDir::load() { return load_state(context_->paths.data_dir).value(); }

}  // namespace vantreel::testing
