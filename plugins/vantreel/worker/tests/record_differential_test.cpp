// The JSON scanner against the reference reader through every record reader
// of the provider: the same outcome for seeds, tokens after punctuation and
// mutated texts.
#include <gtest/gtest.h>

#include "record_differential.hpp"

namespace vantreel::differential_check {
namespace {

using namespace ::differential;

TEST(RecordDifferential, SeedsAgree) {
  EXPECT_EQ(seed_differences(provider_readers(), provider_seed_texts()), std::vector<std::string>{});
}

TEST(RecordDifferential, TokensRightAfterPunctuationAgree) {
  EXPECT_EQ(punctuation_differences(provider_readers()), std::vector<std::string>{});
}

TEST(RecordDifferential, MutatedTextsAgree) {
  EXPECT_EQ(mutation_differences(provider_readers(), provider_seed_texts(), 20261226, 20'000),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace vantreel::differential_check
