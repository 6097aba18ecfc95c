// The catalogue of the host actions: name, JSON Schema of the input and JSON
// Schema of the result, from the action table. Declarative only: calls are
// not checked against the schemas, the parameter readers and the dispatcher
// enforce the rules.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/json_events.hpp"
#include "ombrel/frames.hpp"
#include "vantreel/worker/action_table.hpp"

namespace vantreel::worker {

struct CatalogueEntry {
  std::string name;
  core::json::Value input_schema;   // a JSON object
  core::json::Value output_schema;  // a JSON object
};

// The entries in the table's order; the same every time.
std::vector<CatalogueEntry> build_action_catalogue(std::span<const ActionTableLine> table = action_table());

// The catalogue as the kit's action descriptors.
std::vector<ombrel::ActionDescriptor> collect_action_descriptors(std::span<const ActionTableLine> table = action_table());

}  // namespace vantreel::worker
