// The catalogue of the 19 host actions: name, JSON Schema of the input and
// JSON Schema of the result. Declarative only: calls are not checked against
// the schemas, the parameter readers and the dispatcher enforce the rules.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_events.hpp"

namespace vantreel {

struct CatalogueEntry {
  std::string name;
  core::json::Value input_schema;   // a JSON object
  core::json::Value output_schema;  // a JSON object
};

// The 19 entries in catalogue order; the same every time.
std::vector<CatalogueEntry> build_action_catalogue();

// The nine actions that arrive as host persistent tasks, in the order they
// are declared as asynchronous.
inline constexpr std::array<std::string_view, 9> kAsyncActions{
    "image.pull",       "image.remove",    "instance.start",          "instance.stop",       "instance.kill",
    "instance.restart", "instance.delete", "instance.deleteKeepData", "instance.deleteOwned",
};

// A strict object schema: type "object", properties, required (present even
// when empty) and additionalProperties false.
core::json::Value object_schema(std::vector<std::string> required, core::json::Value properties);

}  // namespace vantreel
