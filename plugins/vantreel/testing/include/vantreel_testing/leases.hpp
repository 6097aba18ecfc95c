// Writes S/sorvane/leases.json as the node agent would.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "sorvane/leases.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

struct LeaseSpec {
  std::string task;
  std::optional<std::string> instance;
  sorvane::Scope scope;
};

// The scope of a directory now, as the agent records it.
inline sorvane::Scope scope_of(const std::filesystem::path& dir) {
  return *sorvane::resolve_maintenance_scope(dir.string());
}

inline void write_leases(const std::filesystem::path& state_dir, const std::vector<LeaseSpec>& leases) {
  std::string text = "{";
  for (const LeaseSpec& lease : leases) {
    if (text.size() > 1) text += ',';
    text += "\"" + lease.task + "\":{\"task\":\"" + lease.task + "\",";
    if (lease.instance) text += "\"instance\":\"" + *lease.instance + "\",";
    text += "\"scope\":" + *sorvane::serialize_scope(lease.scope) + "}";
  }
  text += "}";
  std::filesystem::create_directories(state_dir / "sorvane");
  write_file(state_dir / "sorvane" / "leases.json", text, 0644);
}

// The file with the one lease of `task` over `leased` (naming `instance`).
inline void write_lease(const std::filesystem::path& state_dir, const core::Uuid& task,
                        const std::filesystem::path& leased, std::optional<core::Uuid> instance = {}) {
  write_leases(state_dir, {LeaseSpec{task.str(), instance ? std::optional(instance->str()) : std::nullopt,
                                     scope_of(leased)}});
}

}  // namespace vantreel::testing
