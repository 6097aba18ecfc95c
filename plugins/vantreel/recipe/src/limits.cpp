/*
 * Checks the limits of a ResourceLimits record one after another and converts them to the units
 * the Engine takes. The first broken bound ends the call, so the order of the checks decides which
 * message the user sees, and conversion starts only when all have passed.
 */
#include "vantreel/recipe/limits.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <limits>
#include <string_view>

namespace vantreel::recipe {
namespace {

constexpr std::string_view kCpuZero = "CPU 限额必须大于零，省略表示不设置";
constexpr std::string_view kMemoryZero = "内存限额必须大于零，省略表示不设置";
constexpr std::string_view kTaskZero = "任务数限额必须大于零，省略表示不设置";
constexpr std::string_view kCpuTooSmall = "Docker CPU 限额至少为 {} 毫核，避免内核抬高配额";
constexpr std::string_view kMemoryOutOfRange = "Docker 内存限额超出 Engine 整数范围";
constexpr std::string_view kMemoryTooSmall = "Docker 内存限额至少为 {} 字节";
constexpr std::string_view kPageSizeUnknown = "无法核对 Linux 内存页大小，未派发限额操作";
constexpr std::string_view kMemoryUnaligned = "Docker 内存限额须按 {} 字节的页大小对齐，且不能达到无限制哨兵";
constexpr std::string_view kCpuOutOfRange = "Docker CPU 限额超出 Engine CFS 配额整数范围";

constexpr std::int64_t kNanosPerMillicore = 1'000'000;

ActionResult<EngineLimits> invalid(std::string message) {
  return std::unexpected(ActionError::invalid(std::move(message)));
}

}  // namespace

ActionResult<EngineLimits> validate_running_limits(const ResourceLimits& limits) {
  return validate_running_limits(limits, ::sysconf(_SC_PAGESIZE));
}

ActionResult<EngineLimits> validate_running_limits(const ResourceLimits& limits, long page_size) {
  const auto& cpu = limits.cpu_millicores;
  const auto& memory = limits.memory_bytes;
  const auto& tasks = limits.task_limit;
  // An absent optional is not equal to 0, so only a limit given as 0 is caught. The three zero
  // checks come before any range check: 9 millicores with 0 tasks reports the tasks.
  if (cpu == 0u) return invalid(std::string(kCpuZero));
  if (memory == 0u) return invalid(std::string(kMemoryZero));
  if (tasks == 0u) return invalid(std::string(kTaskZero));
  if (cpu && *cpu < kMinCpuMillicores) return invalid(fmt::format(fmt::runtime(kCpuTooSmall), kMinCpuMillicores));
  if (memory) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Must come before the cast to a signed value at the end, which relies on this bound.
    if (*memory > kMax) return invalid(std::string(kMemoryOutOfRange));
    if (*memory < kMinMemoryBytes) return invalid(fmt::format(fmt::runtime(kMemoryTooSmall), kMinMemoryBytes));
    // Also guards the remainders below against a division by zero. Without a memory limit the page
    // size is not looked at.
    if (page_size <= 0) return std::unexpected(ActionError::unavailable(std::string(kPageSizeUnknown)));
    const auto page = static_cast<std::uint64_t>(page_size);
    // The largest page multiple that fits is the kernel's "no limit".
    const std::uint64_t unlimited = kMax - kMax % page;
    // With 4096-byte pages the no-limit value is 2^63 - 4096, so 2^63 - 8192 is the largest limit
    // accepted.
    if (*memory % page != 0 || *memory >= unlimited) {
      return invalid(fmt::format(fmt::runtime(kMemoryUnaligned), page_size));
    }
  }
  if (cpu && *cpu > kMaxCpuMillicores) return invalid(std::string(kCpuOutOfRange));
  EngineLimits out;
  // Widened before multiplying; the largest accepted value gives 92'233'720'000'000, well inside
  // 64 bits.
  if (cpu) out.nano_cpus = static_cast<std::int64_t>(*cpu) * kNanosPerMillicore;
  if (memory) out.memory = static_cast<std::int64_t>(*memory);
  if (tasks) out.pids_limit = static_cast<std::int64_t>(*tasks);
  return out;
}

}  // namespace vantreel::recipe
