// Tables of reading cases: each a name, an input and the fault text the
// input gives, empty when it reads.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantreel::testing {

struct FaultCase {
  std::string name;
  std::string input;
  std::string fault;  // empty: reads
};

// The fault text of a reading: empty when it read; the error when it is a
// text, else the error's message.
template <class R>
std::string fault_text(const R& result) {
  if (result) return {};
  if constexpr (requires { result.error().message; }) {
    return result.error().message;
  } else {
    return std::string(result.error());
  }
}

// Checks that `read(input)` gives each case's fault text.
template <class Read>
void expect_faults(Read read, const std::vector<FaultCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(fault_text(read(c.input)), c.fault) << c.name;
}

}  // namespace vantreel::testing
