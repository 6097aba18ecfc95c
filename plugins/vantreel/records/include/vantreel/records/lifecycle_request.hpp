// What the seven lifecycle actions ask for, whatever parameter record the
// action reads, and the text of it that enters the operation request digest.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel {

// The kind of a lifecycle task, written by name in the request digest.
enum class OperationKind { Start, Stop, Kill, Restart, Delete, DeleteKeepData, DeleteOwned };

std::string_view operation_kind_name(OperationKind kind);

struct LifecycleRequest {
  core::Uuid instance_id;
  std::optional<core::Uuid> run_id;  // absent for a start and the three deletes
  std::string stop_input;            // console input of a stop; empty otherwise

  bool operator==(const LifecycleRequest&) const = default;
};

// Compact text {"instanceId":…,"runId":… or null[,"stopInput":…]}, the
// stop input left out when empty.
void write_stop_target_json(const LifecycleRequest& request, std::string& out);

}  // namespace vantreel

template <>
struct core::json::UnitEnum<vantreel::OperationKind> {
  static constexpr std::array<std::string_view, 7> names{"Start",  "Stop",           "Kill",       "Restart",
                                                         "Delete", "DeleteKeepData", "DeleteOwned"};
};

template <>
struct core::json::Record<vantreel::LifecycleRequest> {
  using T = vantreel::LifecycleRequest;
  static constexpr std::string_view expecting = "struct LifecycleRequest";
  static constexpr auto fields =
      std::make_tuple(field<&T::instance_id>("instanceId"), field<&T::run_id>("runId"),
                      field<&T::stop_input>("stopInput").defaulted().omit_when(is_empty));
};
