// The Engine's statistics reply (GET /containers/{id}/stats?stream=false) as
// the resource sampler reads it. Only the keys the sampler uses are named;
// every other key is skipped whatever its type. Known keys are strict: a
// null leaves the field absent, any other value must have the field's type,
// a key may stand only once per object, and a record given as an array must
// hold exactly its fields in declaration order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::resources {

struct CpuUsage {
  std::optional<std::uint64_t> total_usage;
  std::optional<std::vector<std::uint64_t>> percpu_usage;  // only its length is used
};

struct CpuStats {
  std::optional<CpuUsage> cpu_usage;
  std::optional<std::uint64_t> system_cpu_usage;
  std::optional<std::uint32_t> online_cpus;
};

struct MemoryStats {
  std::optional<std::uint64_t> usage;
};

struct PidsStats {
  std::optional<std::uint64_t> current;
};

struct NetworkStats {
  std::optional<std::uint64_t> rx_bytes;
  std::optional<std::uint64_t> tx_bytes;
};

struct BlockEntry {
  std::string op;  // required, in the Engine's letter case
  std::optional<std::uint64_t> value;
};

struct BlockStats {
  std::optional<std::vector<BlockEntry>> io_service_bytes_recursive;
};

struct Stats {
  std::optional<std::string> id;
  std::optional<std::string> read;     // RFC 3339, parsed by the sampler
  std::optional<std::string> preread;  // RFC 3339, the time of precpu_stats
  std::optional<CpuStats> cpu_stats;
  std::optional<CpuStats> precpu_stats;
  std::optional<MemoryStats> memory_stats;
  std::optional<PidsStats> pids_stats;
  std::optional<std::map<std::string, NetworkStats>> networks;  // by interface
  std::optional<BlockStats> blkio_stats;
};

// The whole reply body; a failure is the Engine client's Protocol
// "Engine JSON 无法解码：{}" with the reader's text.
engine::EngineResult<Stats> read_stats(std::string_view body);

}  // namespace vantreel::resources

namespace core::json {

template <>
struct Record<vantreel::resources::CpuUsage> {
  using T = vantreel::resources::CpuUsage;
  static constexpr std::string_view expecting = "struct CpuUsage";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&T::total_usage>("total_usage"), field<&T::percpu_usage>("percpu_usage"));
};

template <>
struct Record<vantreel::resources::CpuStats> {
  using T = vantreel::resources::CpuStats;
  static constexpr std::string_view expecting = "struct CpuStats";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&T::cpu_usage>("cpu_usage"), field<&T::system_cpu_usage>("system_cpu_usage"),
                      field<&T::online_cpus>("online_cpus"));
};

template <>
struct Record<vantreel::resources::MemoryStats> {
  using T = vantreel::resources::MemoryStats;
  static constexpr std::string_view expecting = "struct MemoryStats";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::usage>("usage"));
};

template <>
struct Record<vantreel::resources::PidsStats> {
  using T = vantreel::resources::PidsStats;
  static constexpr std::string_view expecting = "struct PidsStats";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::current>("current"));
};

template <>
struct Record<vantreel::resources::NetworkStats> {
  using T = vantreel::resources::NetworkStats;
  static constexpr std::string_view expecting = "struct NetworkStats";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::rx_bytes>("rx_bytes"), field<&T::tx_bytes>("tx_bytes"));
};

template <>
struct Record<vantreel::resources::BlockEntry> {
  using T = vantreel::resources::BlockEntry;
  static constexpr std::string_view expecting = "struct BlockEntry";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&T::op>("op"), field<&T::value>("value"));
};

template <>
struct Record<vantreel::resources::BlockStats> {
  using T = vantreel::resources::BlockStats;
  static constexpr std::string_view expecting = "struct BlockStats";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&T::io_service_bytes_recursive>("io_service_bytes_recursive"));
};

template <>
struct Record<vantreel::resources::Stats> {
  using T = vantreel::resources::Stats;
  static constexpr std::string_view expecting = "struct Stats";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::read>("read"), field<&T::preread>("preread"), field<&T::cpu_stats>("cpu_stats"),
      field<&T::precpu_stats>("precpu_stats"), field<&T::memory_stats>("memory_stats"),
      field<&T::pids_stats>("pids_stats"), field<&T::networks>("networks"), field<&T::blkio_stats>("blkio_stats"));
};

}  // namespace core::json
