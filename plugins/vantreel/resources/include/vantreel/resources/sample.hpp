// One resource sample of a run: what it is made of, how it is computed from
// a statistics snapshot, and its JSON form. The running limits it carries are
// read back from the container's HostConfig by the reconcile area
// (running_limits_from_host_config).
//
// 64-bit figures are written as decimal strings, 32-bit limits as numbers;
// a figure that is not known is left out (never null), except a cpuPercent
// that is not finite, which is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/resources/stats.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::resources {

inline constexpr std::string_view kMemoryKindCgroupUsage = "cgroup_usage";
inline constexpr std::string_view kTaskKindCgroupTasks = "cgroup_tasks";

struct ResourceSample {
  std::uint64_t sampled_at_unix_ms = 0;
  std::optional<double> cpu_percent;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> memory_kind;
  std::optional<std::uint64_t> task_count;
  std::optional<std::string> task_kind;
  std::optional<std::uint64_t> rx_bytes;
  std::optional<std::uint64_t> tx_bytes;
  std::optional<std::uint64_t> read_bytes;
  std::optional<std::uint64_t> write_bytes;
  ResourceLimits limits;  // written only when a limit is set

  bool operator==(const ResourceSample&) const = default;
};

// Compact JSON text (one resourceWatch event) and the JSON object (the
// result of instance.resources.get); same keys, same order.
std::string serialize_resource_sample(const ResourceSample& sample);
Value resource_sample_to_json_value(const ResourceSample& sample);
// The JSON object as an action result; a writer failure is Internal with
// its own text.
ActionResult<Value> resource_sample_json_result(const ResourceSample& sample);

inline constexpr std::string_view kBadBoundStart = "stats 的已绑定启动时间无效";
inline constexpr std::string_view kStatsReadOutsideRun = "Engine 未报告当前运行代次内的 stats 采样时间";

// The sample of one snapshot taken during the run that started at
// `bound_started_at` (RFC 3339), with the container's running limits.
// Protocol kBadBoundStart or kStatsReadOutsideRun.
engine::EngineResult<ResourceSample> compute_resource_sample(Stats stats, std::string_view bound_started_at,
                                                             const ResourceLimits& limits);

}  // namespace vantreel::resources
