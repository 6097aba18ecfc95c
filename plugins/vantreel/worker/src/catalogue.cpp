/*
 * Turns table lines into catalogue entries, calling each row's schema function anew on every
 * build, and then repacks those entries as the kit's descriptors.
 */
#include "vantreel/worker/catalogue.hpp"

namespace vantreel::worker {

std::vector<CatalogueEntry> build_action_catalogue(std::span<const ActionTableLine> table) {
  std::vector<CatalogueEntry> out;
  out.reserve(table.size());
  for (const auto& line : table) {
    ActionSchemas schemas = line.row->schemas();
    out.push_back(CatalogueEntry{std::string(line.row->name), std::move(schemas.input), std::move(schemas.output)});
  }
  return out;
}

std::vector<ombrel::ActionDescriptor> collect_action_descriptors(std::span<const ActionTableLine> table) {
  std::vector<ombrel::ActionDescriptor> out;
  auto entries = build_action_catalogue(table);
  out.reserve(entries.size());
  // The entries are a local temporary, so the loop takes them by mutable reference and moves the
  // schemas out.
  for (auto& entry : entries) {
    out.push_back({std::move(entry.name), std::move(entry.input_schema), std::move(entry.output_schema)});
  }
  return out;
}

}  // namespace vantreel::worker
