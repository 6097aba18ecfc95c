// A node state directory for tests of the areas above the state store: a
// scratch directory with a node identity of its own (a fresh node id) and
// the worker context opened on it for an Engine socket, the ledger saved
// under the operations lock and read back.
//
//   # CMakeLists.txt of the test
//   target_link_libraries(my_tests PRIVATE vantreel_testing_context GTest::gtest_main)
//
//   vantreel::testing::StateDir dir;              // the test Engine
//   vantreel::testing::StateDir offline("/nonexistent/docker.sock");
//   dir.save(data);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/uuid.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel_testing/env.hpp"
#include "vantreel_testing/leases.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

class StateDir {
 public:
  // The context is opened on `socket` as the configured Engine socket (a
  // test failure when it does not open).
  explicit StateDir(const std::string& socket = machine::engine_socket());
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  const core::Uuid& node() const { return node_; }
  std::shared_ptr<DockerContext>& context() { return context_; }
  std::filesystem::path state_file() const { return context_->paths.data_dir / "state.json"; }

  // Saves `data` as the ledger under the operations lock (a test failure
  // when either fails).
  void save(const Data& data);
  Data load();

 private:
  TempDir dir_;
  core::Uuid node_ = core::Uuid::v4();
  std::shared_ptr<DockerContext> context_;
};

// S/sorvane/leases.json of the node with the one lease of `task` over
// `leased` (naming `instance`), as the node agent writes it.
inline void write_lease(const StateDir& dir, const core::Uuid& task, const std::filesystem::path& leased,
                        std::optional<core::Uuid> instance = {}) {
  write_lease(dir.path(), task, leased, instance);
}

}  // namespace vantreel::testing
