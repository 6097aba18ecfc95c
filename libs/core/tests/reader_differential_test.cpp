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

// Tokens that the scanner takes without its lexer right after a bracket,
// brace, comma or colon (closing brackets included), and the ones next to
// them that it must leave to the lexer, in every such place and cut off at
// the end of the text.
TEST(ReaderDifferential, TokensRightAfterPunctuationAgree) {
  const char* const tokens[] = {
      "7", "42", "255", "256", "1234567890123456789", "9999999999999999999", "10000000000000000000",
      "18446744073709551615", "18446744073709551616", "99999999999999999999", "0", "01", "-1", "-0", "1.5", "1e2",
      "1E2", "12.", "1x", "true", "false", "null", "tru", "truex", "fals", "nul", "nulll", "\"\"", "\"abc\"",
      "\"a\\nb\"", "\"caf\xC3\xA9\"", "\"\x01\"", "\"open", "\"\xC3\"", "0.5", "0e1", "00", "0x", "0 ", "{}",
      "[]", "{ }", "[ ]", "{", "[", "}", "]", "[1]", "[1 ]", "{\"a\":[]}", "[{}]", "[[]]", "{]", "[}", "{\"a\":1]",
  };
  const char* const places[][2] = {
      {"[", "]"}, {"[1,", "]"}, {"{\"k\":", "}"}, {"{\"k\":1,\"j\":", "}"}, {"", ""}, {"[", ""},
      {"{\"k\":", ""}, {"[[", "],2]"}, {"{\"revision\":", ",\"when\":-1}"}, {"{", ":1}"}, {"{\"k\":1,", ":1}"},
  };
  for (const char* token : tokens) {
    for (const auto& place : places) {
      const std::string text = std::string(place[0]) + token + place[1];
      EXPECT_EQ(differential::compare_events(text, 127), "") << text;
      EXPECT_EQ(differential::compare_records(text), "") << text;
    }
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
