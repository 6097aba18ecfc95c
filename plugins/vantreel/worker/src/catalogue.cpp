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

}  // namespace vantreel::worker
