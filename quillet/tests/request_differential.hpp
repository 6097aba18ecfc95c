// The executor's request reader for the differential check of the JSON
// scanner (libs/core/tests/reader_differential.hpp).
#pragma once

#include <string>

#include <fmt/format.h>

#include "quillet/protocol.hpp"
#include "reader_differential.hpp"

namespace quillet::differential_check {

// Extends the core readers with one that decodes a text as an executor call and reduces the
// outcome to a string. The list is built once, on first use.
inline const ::differential::Readers& request_readers() {
  static const ::differential::Readers readers = [] {
    ::differential::Readers r = ::differential::core_readers();
    r.push_back({"quillet request", [](std::string_view text) {
                   auto call = decode_call(text);
                   if (!call) return "fault " + std::string(call.error().message());
                   // "-" marks a call without generation: a bare Stat, at index 7, gives "ok - 7".
                   return fmt::format("ok {} {}", call->generation.value_or("-"), call->request.value.index());
                 }});
    return r;
  }();
  return readers;
}

}  // namespace quillet::differential_check
