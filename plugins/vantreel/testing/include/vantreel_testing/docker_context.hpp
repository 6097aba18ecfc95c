// The worker context for tests that call the provider's code in process: a
// node state directory (a fixed node identity written in it) with the
// context opened on it for a given Engine socket, the ledger saved under the
// operations lock, the id the test Engine is bound by, and a socket file
// with nothing behind it.
//
//   # CMakeLists.txt of the test
//   target_link_libraries(my_tests PRIVATE vantreel_testing_context GTest::gtest_main)
//
//   vantreel::testing::TempDir dir;
//   auto context = vantreel::testing::context_in(dir, vantreel::testing::machine::engine_socket());
//   vantreel::testing::save_ledger(*context, data);
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel_testing/provider.hpp"  // machine::engine_socket
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

// Writes node-identity.json into `dir` and opens the context on it with
// `socket` as the configured Engine socket; null (and a test failure) when
// it does not open.
std::shared_ptr<DockerContext> context_in(const TempDir& dir, const std::string& socket);

// Saves `data` as the context's ledger under the operations lock (a test
// failure when either fails).
void save_ledger(const DockerContext& context, const Data& data);

// The id of the test Engine (machine::engine_socket()) as the binding
// records it; empty (and a test failure) when the Engine does not answer.
std::string bound_engine_id();

// Makes a Unix socket file at `path` with nothing listening on it.
void dead_socket(const std::filesystem::path& path);

}  // namespace vantreel::testing
