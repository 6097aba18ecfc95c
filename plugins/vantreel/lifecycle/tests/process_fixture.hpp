// The provider program driven by a host as the node agent drives it, for the
// lifecycle tests that kill it in the middle of a request: the names they
// share and a fixture that launches the program and sends it calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "fixture.hpp"
#include "vantreel_testing/provider.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

using namespace std::chrono_literals;

class ProviderProcessTest : public ::testing::Test {
 protected:
  explicit ProviderProcessTest(std::string name) : provider_(VANTREEL_BINARY, {.name = std::move(name)}) {}

  void launch() { ASSERT_TRUE(provider_.launch()); }
  // A call, sent again while the supervisor's first passes hold the
  // operations lock for a moment right after ready.
  Value call(const std::string& action, const std::string& input, std::optional<std::string> task = {}) {
    return provider_.call(action, input, std::move(task));
  }
  fs::path state_file() const { return provider_.state_file(); }

  Provider provider_;
};

}  // namespace vantreel::testing
