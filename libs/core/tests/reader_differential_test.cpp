// The scanner against the reference reader, over a fixed set of random and
// mutated texts: the same events, and the same outcome through every record
// reader of both programs.
#include <gtest/gtest.h>

#include <random>

#include "reader_differential.hpp"

namespace {

TEST(ReaderDifferential, SeedsAgree) {
  for (const auto& text : differential::seed_texts()) {
    EXPECT_EQ(differential::compare_events(text, 127), "") << text;
    EXPECT_EQ(differential::compare_records(text), "") << text;
  }
}

TEST(ReaderDifferential, MutatedTextsAgree) {
  std::mt19937_64 rng(20261226);
  int differences = 0;
  for (int i = 0; i < 20'000 && differences < 10; ++i) {
    const std::string text = differential::mutate(rng);
    for (unsigned depth : {127u, 128u}) {
      const std::string events = differential::compare_events(text, depth);
      if (!events.empty()) {
        ADD_FAILURE() << "text " << testing::PrintToString(text) << " depth " << depth << ": " << events;
        ++differences;
      }
    }
    if (i % 4 == 0) {
      const std::string records = differential::compare_records(text);
      if (!records.empty()) {
        ADD_FAILURE() << "text " << testing::PrintToString(text) << ": " << records;
        ++differences;
      }
    }
  }
}

}  // namespace
