// The differential check of the JSON scanner: the reference tokenizer (the
// record layer's former reader) and the scanner must give the same events and,
// through a program's record readers, the same outcome for any text. This
// library's own records are checked here; each program checks its readers
// beside itself with the same texts and cases.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_record.hpp"
#include "reference/old_tokenizer.hpp"

namespace differential {

// The first difference between the events of both tokenizers for `text`
// read with nesting limit `depth`, or "" when they agree. The scanner's
// events are made whole first.
std::string compare_events(std::string_view text, unsigned depth);

// A record reader: its outcome for a text, as a string ("ok ..." or the
// fault text).
struct RecordReader {
  std::string name;
  std::function<std::string(std::string_view)> read;
};
using Readers = std::vector<RecordReader>;

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<E, std::string_view>) {
    return std::string(e);
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (requires { e.message; }) {
    return std::string(e.message);
  } else {
    return "fault";
  }
}

template <class R>
std::string outcome(const R& r) {
  if (!r) return "fault " + error_text(r.error());
  using T = std::remove_cvref_t<decltype(*r)>;
  if constexpr (requires(core::json::Emitter& w, const T& v) { core::json::Codec<T>::write(w, v); }) {
    return "ok " + core::json::write_text(*r);
  } else {
    return "ok";
  }
}

// A reader of a text record.
template <auto Read>
RecordReader text_reader(std::string name) {
  return {std::move(name), [](std::string_view text) { return outcome(Read(text)); }};
}

// A reader of a record held in a value parsed out of the text.
template <auto Read>
RecordReader value_reader(std::string name) {
  return {std::move(name), [](std::string_view text) {
            auto value = core::json::parse_value(text);
            if (!value) return "parse " + value.error();
            return outcome(Read(*value));
          }};
}

// The readers of this library's records: sample records of every shape the
// layer supports, and plain values.
const Readers& core_readers();

// The first reader whose outcome for `text` differs between the two
// tokenizers, with both outcomes, or "".
std::string compare_records(std::string_view text, const Readers& readers);

// Valid texts of many record shapes (frames, requests, ledgers, samples),
// the starting points of mutation; a program adds texts of its own records.
const std::vector<std::string>& core_seed_texts();

// A text made from `seeds` by random edits (byte flips, inserted JSON
// punctuation and literals, deletions, cuts, copied ranges), or a random
// JSON-like value.
std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& seeds);

// The differences found (at most ten), each with its text:
//   for every seed;
std::vector<std::string> seed_differences(const Readers& readers, const std::vector<std::string>& seeds);
//   for tokens that the scanner takes without its lexer right after a
//   bracket, brace, comma or colon (closing brackets included), and the ones
//   next to them that it must leave to the lexer, in every such place and
//   cut off at the end of the text;
std::vector<std::string> punctuation_differences(const Readers& readers);
//   for `count` mutated texts (the events of each, the records of every
//   fourth).
std::vector<std::string> mutation_differences(const Readers& readers, const std::vector<std::string>& seeds,
                                              std::uint64_t seed, int count);

// A fuzz target's check of one input: aborts at the first difference.
void check_fuzz_input(std::string_view text, const Readers& readers);

}  // namespace differential
