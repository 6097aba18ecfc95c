// A worker context on a scratch node state directory (the kit's StateDir),
// with the ledger written and read through the store.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/state_dir.hpp"

namespace vantreel::testing {

class LedgerFixture : public ::testing::Test {
 protected:
  DockerContext& context() { return *state_.context(); }

  void write_ledger(const Data& data) {
    auto lock = acquire_operations_lock(context().paths);
    ASSERT_TRUE(lock) << lock.error().message;
    auto saved = save_state(*lock, data);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // state.json written as given, as a private file.
  void write_ledger_text(const std::string& text) {
    const auto path = context().paths.data_dir / "state.json";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(path.c_str(), 0600);
  }

  Data ledger() {
    auto data = load_state(context().paths.data_dir);
    EXPECT_TRUE(data) << data.error().message;
    return data ? *data : Data{};
  }

  // The bytes of state.json ("" when absent).
  std::string ledger_text() {
    std::ifstream in(context().paths.data_dir / "state.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // No Engine listens on the configured socket; a test that needs one
  // points the context at it.
  StateDir state_{"/nonexistent/vantreel-instances.sock"};
  std::filesystem::path dir_ = state_.path();
};

}  // namespace vantreel::testing
