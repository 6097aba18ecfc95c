// The running limits of an instance as the Engine takes them, and the bounds
// a ResourceLimits record must keep to become them. A save checks a new
// configuration here, and a start converts it here.
#pragma once

#include <cstdint>
#include <optional>

#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::recipe {

// HostConfig's NanoCpus, Memory (bytes) and PidsLimit; absent: not set.
struct EngineLimits {
  std::optional<std::int64_t> nano_cpus;
  std::optional<std::int64_t> memory;
  std::optional<std::int64_t> pids_limit;
  bool operator==(const EngineLimits&) const = default;
};

inline constexpr std::uint32_t kMinCpuMillicores = 10;
inline constexpr std::uint32_t kMaxCpuMillicores = 92'233'720;
inline constexpr std::uint64_t kMinMemoryBytes = 6'291'456;

// Checks the limits in a fixed order and converts them: a limit given as 0,
// a CPU limit under 10 millicores or above the CFS quota range, a memory
// limit beyond the signed 64-bit range, under 6 MiB, or not a multiple of
// the page size below the kernel's no-limit value are Invalid; a page size
// that cannot be read is Unavailable.
ActionResult<EngineLimits> validate_running_limits(const ResourceLimits& limits);

// The same with a given page size (not positive: unreadable).
ActionResult<EngineLimits> validate_running_limits(const ResourceLimits& limits, long page_size);

}  // namespace vantreel::recipe
