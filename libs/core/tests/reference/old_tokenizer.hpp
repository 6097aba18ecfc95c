// The record layer's former tokenizer, the reference for the differential
// checks of the scanner (tests only).
#pragma once

#include "core/json_events.hpp"

namespace core::json::reference {

// Tokenises JSON text into a complete event sequence, as the record layer
// once did; strings live in the stream's storage.
EventStream tokenize(std::string_view text, unsigned max_depth = kMaxDepth);

}  // namespace core::json::reference
