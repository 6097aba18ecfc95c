// The differential check of the JSON scanner: the reference tokenizer (the
// record layer's former reader) and the scanner must give the same events and,
// through every record reader of both programs, the same outcome for any
// text. Shared by the seeded test and the fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "reference/old_tokenizer.hpp"

namespace differential {

// The first difference between the events of both tokenizers for `text`
// read with nesting limit `depth`, or "" when they agree. The scanner's
// events are made whole first.
std::string compare_events(std::string_view text, unsigned depth);

// A record reader of one of the programs: its outcome for a text, as a
// string ("ok ..." or the fault text).
struct RecordReader {
  std::string name;
  std::function<std::string(std::string_view)> read;
};

// Every record reader checked: host and plugin frames (with their set-aside
// members), configuration, ledger, helper journals and requests, parameter
// records (read from the value parsed out of the text), quillet requests.
const std::vector<RecordReader>& record_readers();

// The first record reader whose outcome for `text` differs between the two
// tokenizers, with both outcomes, or "".
std::string compare_records(std::string_view text);

// Valid texts of every record type, the starting points of mutation.
const std::vector<std::string>& seed_texts();

// A text made from the seeds by random edits (byte flips, inserted JSON
// punctuation and literals, deletions, cuts, copied ranges), or a random
// JSON-like value.
std::string mutate(std::mt19937_64& rng);

}  // namespace differential
