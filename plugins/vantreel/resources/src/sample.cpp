/*
 * Turns one Engine statistics snapshot into a resource sample and writes samples as JSON.
 * compute_resource_sample first checks that the snapshot's read time falls within the bound run
 * and fails if it does not; after that, a figure that cannot be worked out is left unset and the
 * sample still succeeds. The helpers report such a figure as an empty optional, and write_sample
 * then leaves out its key. The text form and the value form both go through write_sample, so they
 * carry the same fields.
 */
#include "vantreel/resources/sample.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "core/time.hpp"
#include "core/json_write.hpp"

namespace vantreel::resources {

namespace {

// Writes the integer as a JSON string, because a reader that holds numbers as doubles loses digits
// above 2^53; 9007199254740993 would come back as 9007199254740992.
void decimal(core::json::Emitter& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.string(std::to_string(v));
}

void write_sample(core::json::Emitter& w, const ResourceSample& s) {
  w.begin_object();
  decimal(w, "sampledAtUnixMs", s.sampled_at_unix_ms);
  if (s.cpu_percent) {
    w.key("cpuPercent");
    // JSON has no NaN or infinity, so such a value becomes null, whereas an unset percentage has
    // no key at all.
    if (std::isfinite(*s.cpu_percent)) {
      w.f64(*s.cpu_percent);
    } else {
      w.null();
    }
  }
  if (s.memory_bytes) decimal(w, "memoryBytes", *s.memory_bytes);
  if (s.memory_kind) {
    w.key("memoryKind");
    w.string(*s.memory_kind);
  }
  if (s.task_count) decimal(w, "taskCount", *s.task_count);
  if (s.task_kind) {
    w.key("taskKind");
    w.string(*s.task_kind);
  }
  if (s.rx_bytes) decimal(w, "rxBytes", *s.rx_bytes);
  if (s.tx_bytes) decimal(w, "txBytes", *s.tx_bytes);
  if (s.read_bytes) decimal(w, "readBytes", *s.read_bytes);
  if (s.write_bytes) decimal(w, "writeBytes", *s.write_bytes);
  if (s.limits.any_set()) {
    w.key("limits");
    core::json::Codec<ResourceLimits>::write(w, s.limits);
  }
  w.end_object();
}

// A time of the snapshot as an instant, none when it does not parse.
std::optional<core::UnixTime> instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return *t;
}

// Whole seconds times 1000 plus the truncated milliseconds of the fraction.
std::int64_t unix_millis(const core::UnixTime& t) {
  // For example, 5 s and 1,999,999 ns give 5001.
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

// The CPU count of a snapshot: online_cpus when set and not 0, else the
// length of percpu_usage when it is 1 to 2^32-1.
std::optional<std::uint64_t> cpu_count(const CpuStats& cpu) {
  if (cpu.online_cpus && *cpu.online_cpus != 0) return *cpu.online_cpus;
  if (cpu.cpu_usage && cpu.cpu_usage->percpu_usage) {
    const std::size_t n = cpu.cpu_usage->percpu_usage->size();
    if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max()) return n;
  }
  return std::nullopt;
}

// Compares the snapshot's two CPU readings. The earlier one must lie after the epoch, not before
// the run's start and strictly before read; otherwise the difference would not describe this run
// and the result is none.
std::optional<double> cpu_percent(const Stats& stats, const core::UnixTime& start, const core::UnixTime& read) {
  auto preread = instant(stats.preread);
  if (!preread || unix_millis(*preread) <= 0 || *preread < start || !(*preread < read)) return std::nullopt;
  if (!stats.cpu_stats || !stats.precpu_stats) return std::nullopt;
  const CpuStats& now = *stats.cpu_stats;
  const CpuStats& before = *stats.precpu_stats;
  auto count = cpu_count(now);
  if (!count) return std::nullopt;
  // The two readings must agree on the CPU count, since the result is scaled by it. An earlier
  // reading that gives no usable count is accepted.
  if (before.online_cpus && *before.online_cpus != 0) {
    if (*before.online_cpus != *count) return std::nullopt;
  } else if (before.cpu_usage && before.cpu_usage->percpu_usage) {
    const std::size_t n = before.cpu_usage->percpu_usage->size();
    if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max() && n != *count) return std::nullopt;
  }
  if (!now.cpu_usage || !now.cpu_usage->total_usage || !before.cpu_usage || !before.cpu_usage->total_usage) {
    return std::nullopt;
  }
  const std::uint64_t total = *now.cpu_usage->total_usage;
  const std::uint64_t previous_total = *before.cpu_usage->total_usage;
  // The counters are unsigned, so a total that went backwards would wrap to a huge delta. Equal
  // totals pass and give 0 percent.
  if (total < previous_total) return std::nullopt;
  if (!now.system_cpu_usage || !before.system_cpu_usage) return std::nullopt;
  const std::uint64_t system = *now.system_cpu_usage;
  const std::uint64_t previous_system = *before.system_cpu_usage;
  // A strictly growing system counter keeps the divisor below above zero; an earlier value of 0 is
  // treated as no reading.
  if (previous_system == 0 || !(system > previous_system)) return std::nullopt;
  const double usage_delta = static_cast<double>(total - previous_total);
  const double system_delta = static_cast<double>(system - previous_system);
  // One fully used CPU counts as 100, so the result can exceed 100. With 4 CPUs, a usage delta of
  // 200 and a system delta of 400, it is 4 * 0.5 * 100 = 200.
  return static_cast<double>(*count) * (usage_delta / system_delta) * 100.0;
}

// The sum of every value, none when one is missing, the list is empty or
// the sum does not fit.
template <class Range, class Get>
std::optional<std::uint64_t> checked_sum(const Range& items, Get get) {
  std::uint64_t sum = 0;
  bool any = false;
  for (const auto& item : items) {
    const std::optional<std::uint64_t> v = get(item);
    if (!v) return std::nullopt;
    // Tested before adding, because unsigned addition would wrap silently: with sum 5 below the
    // maximum, a value of 5 fits and 6 does not.
    if (*v > std::numeric_limits<std::uint64_t>::max() - sum) return std::nullopt;
    sum += *v;
    any = true;
  }
  // Keeps "nothing to add up" apart from a real total of 0.
  if (!any) return std::nullopt;
  return sum;
}

// Folds only A to Z, independent of the locale. The length check comes first so that b[i] stays in
// range.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Adds up the entries whose op matches in any ASCII case, so "Read" and "read" both count. No
// matching entry gives none, not 0, and so does a single match without a value. The pointers refer
// into entries and are used only during the call.
std::optional<std::uint64_t> block_bytes(const std::vector<BlockEntry>& entries, std::string_view op) {
  std::vector<const BlockEntry*> matching;
  for (const auto& e : entries) {
    if (ascii_iequal(e.op, op)) matching.push_back(&e);
  }
  return checked_sum(matching, [](const BlockEntry* e) { return e->value; });
}

}  // namespace

std::string serialize_resource_sample(const ResourceSample& sample) {
  std::string out;
  out.reserve(128);
  core::json::TextEmitter w(out);
  write_sample(w, sample);
  return out;
}

Value resource_sample_to_json_value(const ResourceSample& sample) {
  core::json::ValueEmitter w;
  write_sample(w, sample);
  return w.take();
}

// Turns an exception thrown while the value is built into an internal error, so that callers
// handle just one kind of failure.
ActionResult<Value> resource_sample_json_result(const ResourceSample& sample) {
  try {
    return resource_sample_to_json_value(sample);
  } catch (const std::exception& e) {
    return std::unexpected(ActionError::internal(e.what()));
  }
}

engine::EngineResult<ResourceSample> compute_resource_sample(Stats stats, std::string_view bound_started_at,
                                                             const ResourceLimits& limits) {
  auto start = core::parse_rfc3339(bound_started_at);
  if (!start) return std::unexpected(engine::DockerError::protocol(std::string(kBadBoundStart)));
  auto read = instant(stats.read);
  if (!read || unix_millis(*read) <= 0 || *read < *start) {
    return std::unexpected(engine::DockerError::protocol(std::string(kStatsReadOutsideRun)));
  }
  ResourceSample sample;
  // The cast cannot wrap, because the check above has already refused times at or below 0.
  sample.sampled_at_unix_ms = static_cast<std::uint64_t>(unix_millis(*read));
  sample.cpu_percent = cpu_percent(stats, *start, *read);
  if (stats.memory_stats && stats.memory_stats->usage) {
    sample.memory_bytes = *stats.memory_stats->usage;
    sample.memory_kind = std::string(kMemoryKindCgroupUsage);
  }
  if (stats.pids_stats && stats.pids_stats->current) {
    sample.task_count = *stats.pids_stats->current;
    sample.task_kind = std::string(kTaskKindCgroupTasks);
  }
  if (stats.networks) {
    // Each direction is summed on its own: an interface without rx_bytes leaves the received total
    // unset but does not affect the sent total.
    sample.rx_bytes = checked_sum(*stats.networks, [](const auto& item) { return item.second.rx_bytes; });
    sample.tx_bytes = checked_sum(*stats.networks, [](const auto& item) { return item.second.tx_bytes; });
  }
  if (stats.blkio_stats && stats.blkio_stats->io_service_bytes_recursive) {
    sample.read_bytes = block_bytes(*stats.blkio_stats->io_service_bytes_recursive, "read");
    sample.write_bytes = block_bytes(*stats.blkio_stats->io_service_bytes_recursive, "write");
  }
  sample.limits = limits;
  return sample;
}

}  // namespace vantreel::resources
