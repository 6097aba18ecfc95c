// The scanner against the reference reader, over a fixed set of random and
// mutated texts: the same events, and the same outcome through the readers of
// this library's own records (each program checks its readers beside it).
#include <gtest/gtest.h>

#include "reader_differential.hpp"

namespace {

using namespace differential;

TEST(ReaderDifferential, SeedsAgree) {
  EXPECT_EQ(seed_differences(core_readers(), core_seed_texts()), std::vector<std::string>{});
}

TEST(ReaderDifferential, TokensRightAfterPunctuationAgree) {
  EXPECT_EQ(punctuation_differences(core_readers()), std::vector<std::string>{});
}

TEST(ReaderDifferential, MutatedTextsAgree) {
  EXPECT_EQ(mutation_differences(core_readers(), core_seed_texts(), 20261226, 20'000), std::vector<std::string>{});
}

}  // namespace
