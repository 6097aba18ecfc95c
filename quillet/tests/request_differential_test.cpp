// The JSON scanner against the reference reader through the executor's
// request reader: the same outcome for seeds, tokens after punctuation and
// mutated texts.
#include <gtest/gtest.h>

#include "request_differential.hpp"

namespace quillet::differential_check {
namespace {

using namespace ::differential;

TEST(RequestDifferential, SeedsAgree) {
  EXPECT_EQ(seed_differences(request_readers(), core_seed_texts()), std::vector<std::string>{});
}

TEST(RequestDifferential, TokensRightAfterPunctuationAgree) {
  EXPECT_EQ(punctuation_differences(request_readers()), std::vector<std::string>{});
}

TEST(RequestDifferential, MutatedTextsAgree) {
  EXPECT_EQ(mutation_differences(request_readers(), core_seed_texts(), 20261226, 20'000), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillet::differential_check
