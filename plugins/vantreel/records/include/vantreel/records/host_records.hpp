// The node agent's instance records: Instance, its container definition
// Config with Port, Mount and ResourceLimits, one run generation Run, the
// resource query, and the plugin settings record.
//
// Every record is read by one declarative table (core/json_record.hpp) from
// JSON text (state.json, a stream frame, the configuration file) or from a
// JSON value parsed out of a host frame (action parameters), and written in
// two forms with the same members and omission rules: compact text with the
// members in declaration order (its bytes feed the configuration and request
// digests) and a JSON object value, which keeps its members ordered by key.
//
// Config, Port, Mount, ResourceLimits, ResourceQuery and Settings refuse keys
// they do not define; Instance and Run skip them (a skipped key is lost when
// the record is written again).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codecs.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel {

using core::Uuid;
using core::json::Value;

enum class Mode { Docker };
enum class NetworkMode { Bridge, Host };
enum class PortProtocol { Tcp, Udp };
enum class InstanceState { Stopped, Starting, Running, Stopping, Exited, Unknown };

struct Port {
  std::uint16_t host_port = 0;
  std::uint16_t container_port = 0;
  std::optional<std::string> host_ip;
  PortProtocol protocol = PortProtocol::Tcp;

  bool operator==(const Port&) const = default;
};

struct Mount {
  std::string source;
  std::string target;
  bool read_only = false;

  bool operator==(const Mount&) const = default;
};

// A limit that is absent is not set.
struct ResourceLimits {
  std::optional<std::uint32_t> cpu_millicores;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint32_t> task_limit;

  bool any_set() const { return cpu_millicores || memory_bytes || task_limit; }
  bool operator==(const ResourceLimits&) const = default;
};

struct Config {
  Mode mode = Mode::Docker;
  std::string image;
  std::vector<std::string> args;
  std::vector<Port> ports;
  std::vector<Mount> mounts;
  ResourceLimits limits;
  std::map<std::string, std::string> env;
  std::optional<std::string> working_dir;
  // Ascending, without duplicates. Absent (no pinning) is not the same as a
  // present empty list, which a save turns into absent.
  std::optional<std::vector<std::uint16_t>> cpu_cores;
  // Absent means bridge networking.
  std::optional<NetworkMode> network_mode;

  bool operator==(const Config&) const = default;
};

struct Run {
  Uuid run_id;
  Mode mode = Mode::Docker;
  InstanceState state = InstanceState::Unknown;
  std::string container_id;
  std::string started_at;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> exited_at_ms;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  bool oom_killed = false;

  bool operator==(const Run&) const = default;
};

struct Instance {
  Uuid instance_id;
  std::string name;
  std::uint64_t revision = 0;
  InstanceState state = InstanceState::Stopped;
  Config config;
  std::optional<Run> run;
  std::optional<std::string> error;

  bool operator==(const Instance&) const = default;
};

// Both ids as sent; the resource code parses them afterwards.
struct ResourceQuery {
  std::string instance_id;
  std::string run_id;

  bool operator==(const ResourceQuery&) const = default;
};

// The plugin configuration record.
struct Settings {
  std::string socket_path;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kDefaultSocketPath = "/var/run/docker.sock";

// ---- Texts of the field rules ----------------------------------------------

inline constexpr std::string_view kPortExpecting = "1 到 65535 之间的整数端口";
inline constexpr std::string_view kLimitNumberFault = "资源限制须为可表示的非负整数";
inline constexpr std::string_view kLimitCountSyntaxFault = "资源字节数或计数须为十进制无符号整数字符串";
inline constexpr std::string_view kLimitCountRangeFault = "资源字节数或计数超出范围";
inline constexpr std::string_view kCpuNumberFault = "CPU 编号须为 0 至 65535 的整数";
inline constexpr std::string_view kCpuDuplicateFault = "CPU 编号不能重复";

// ---- Field codecs ------------------------------------------------------------

// hostPort and containerPort: a JSON number whose value is whole and from 1
// to 65535 (8080.0 reads as 8080).
struct PortNumberCodec {
  static constexpr std::string_view expecting = kPortExpecting;
  static bool read(core::json::Reader& r, std::uint16_t& out);
  static void write(core::json::Emitter& w, std::uint16_t v) { w.u64(v); }
};

// cpuMillicores and taskLimit (read_limit_number): any number that as a
// double is whole and from 0 to 4294967295. The fields are optional: null is
// not set (core::json::OptionalOf).
struct LimitNumberCodec {
  static constexpr std::string_view expecting = "f64";
  static bool read(core::json::Reader& r, std::uint32_t& out);
  static void write(core::json::Emitter& w, std::uint32_t v) { w.u64(v); }
};

// memoryBytes (read_limit_count): a string of 1 to 20 ASCII digits whose
// value fits 64 bits; written as a string of its digits. Optional like the
// other limits.
struct LimitCountCodec {
  static constexpr std::string_view expecting = "a string";
  static bool read(core::json::Reader& r, std::uint64_t& out);
  static void write(core::json::Emitter& w, std::uint64_t v) { w.string(std::to_string(v)); }
};

// cpuCores (read_cpu_cores): an array of whole numbers from 0 to 65535, held
// sorted, duplicates refused; null refused. Always a present list.
struct CpuCoresCodec {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(core::json::Reader& r, std::optional<std::vector<std::uint16_t>>& out);
  static void write(core::json::Emitter& w, const std::optional<std::vector<std::uint16_t>>& v);
};

// An optional member whose key may be absent but whose value, when given,
// must be a value of the inner codec (null refused by the inner codec).
template <class Inner>
struct PresentCodec {
  static constexpr std::string_view expecting = Inner::expecting;
  template <class T>
  static bool read(core::json::Reader& r, std::optional<T>& out) {
    T inner{};
    if (!Inner::read(r, inner)) return false;
    out = std::move(inner);
    return true;
  }
  template <class T>
  static void write(core::json::Emitter& w, const std::optional<T>& v) {
    if (v) {
      Inner::write(w, *v);
    } else {
      w.null();
    }
  }
};

// A text whose type errors expect "path string".
struct PathStringCodec {
  static constexpr std::string_view expecting = "path string";
  static bool read(core::json::Reader& r, std::string& out);
  static void write(core::json::Emitter& w, const std::string& v) { w.string(v); }
};

// parse_decimal_count: 1 to 20 ASCII digits, nothing else, value within 64
// bits; the error is one of the two limit-count texts.
std::expected<std::uint64_t, std::string> parse_decimal_count(std::string_view text);

// ---- Readers ---------------------------------------------------------------
// Text readers: one JSON value, then only whitespace; faults end with
// " at line {} column {}". Value readers: faults without position.

core::json::ReadResult<Instance> read_instance_record(std::string_view text);
core::json::ReadResult<Config> read_config_record(std::string_view text);
core::json::ReadResult<Port> read_port_record(std::string_view text);
core::json::ReadResult<Mount> read_mount_record(std::string_view text);
core::json::ReadResult<ResourceLimits> read_resource_limits_record(std::string_view text);
core::json::ReadResult<Run> read_run_record(std::string_view text);
core::json::ReadResult<ResourceQuery> read_resource_query_record(std::string_view text);
core::json::ReadResult<Settings> read_settings_record(std::string_view text);

core::json::ReadResult<Instance> read_instance_value(const Value& value);
core::json::ReadResult<Config> read_config_value(const Value& value);
core::json::ReadResult<Port> read_port_value(const Value& value);
core::json::ReadResult<Mount> read_mount_value(const Value& value);
core::json::ReadResult<ResourceLimits> read_resource_limits_value(const Value& value);
core::json::ReadResult<Run> read_run_value(const Value& value);
core::json::ReadResult<ResourceQuery> read_resource_query_value(const Value& value);

// read_cpu_cores and read_limit_count on a parsed value (memoryBytes alone).
core::json::ReadResult<std::vector<std::uint16_t>> read_cpu_cores(const Value& value);
core::json::ReadResult<std::optional<std::uint64_t>> read_limit_count_value(const Value& value);

// ---- Writers ---------------------------------------------------------------
// Compact text, appended to `out`.

void write_instance_json(const Instance& v, std::string& out);
void write_config_json(const Config& v, std::string& out);
void write_run_json(const Run& v, std::string& out);
void write_port_json(const Port& v, std::string& out);
void write_mount_json(const Mount& v, std::string& out);
void write_instance_state(InstanceState v, std::string& out);
std::string serialize_resource_limits(const ResourceLimits& v);
// socketPath as a one-member object, compact.
std::string write_engine_settings(const Settings& v);

// JSON object values.
Value instance_to_json_value(const Instance& v);
Value config_to_json_value(const Config& v);
Value run_to_json_value(const std::optional<Run>& v);  // null for no run
Value port_to_json_value(const Port& v);
Value mount_to_json_value(const Mount& v);
Value resource_limits_to_json_value(const ResourceLimits& v);
Value instance_state_to_json_value(InstanceState v);
// Puts the members of an Instance into an object being built (an instance
// view adds its own members beside them).
void write_instance_fields(const Instance& v, Value& object);

std::string_view instance_state_name(InstanceState v);

// ---- Checks ------------------------------------------------------------------

// The checks of a whole configuration before it is stored or run, in order;
// the first failure, of kind Invalid, is returned.
ActionResult<void> validate_instance_config(const Config& config);

// Takes over CPU pinning and network mode from the configuration being
// replaced (or none for a new instance), and drops an empty pinning list and
// the bridge mode, so a stored configuration holds neither.
void merge_config_for_save(Config& config, const Config* previous);

// True when the text is not empty, begins with "/" and holds no NUL byte.
bool is_absolute_path_without_nul(std::string_view text);

// An IPv4 address in dotted-decimal or an IPv6 address in its standard text
// form, nothing around it.
bool is_ip_address(std::string_view text);

inline constexpr std::string_view kSocketPathFault = "Engine socketPath 必须是绝对 Unix 文件路径";

// The socket-path rule: begins with "/", holds no NUL byte, and its last
// component (after trailing "/" and "." components) is a name, not the root
// and not "..".
std::expected<void, std::string> validate_engine_socket_path(std::string_view socket_path);

}  // namespace vantreel

// ---- Declarations for the record layer ---------------------------------------

template <>
struct core::json::UnitEnum<vantreel::Mode> {
  static constexpr std::array<std::string_view, 1> names{"docker"};
};
template <>
struct core::json::UnitEnum<vantreel::NetworkMode> {
  static constexpr std::array<std::string_view, 2> names{"bridge", "host"};
};
template <>
struct core::json::UnitEnum<vantreel::PortProtocol> {
  static constexpr std::array<std::string_view, 2> names{"tcp", "udp"};
};
template <>
struct core::json::UnitEnum<vantreel::InstanceState> {
  static constexpr std::array<std::string_view, 6> names{"stopped", "starting", "running",
                                                         "stopping", "exited", "unknown"};
};

template <>
struct core::json::Record<vantreel::Port> {
  using T = vantreel::Port;
  static constexpr std::string_view expecting = "struct Port";
  static constexpr auto fields = std::make_tuple(
      field<&T::host_port, vantreel::PortNumberCodec>("hostPort"),
      field<&T::container_port, vantreel::PortNumberCodec>("containerPort"),
      field<&T::host_ip>("hostIp").omit_when(is_none),
      field<&T::protocol>("protocol").defaulted().omit_when(
          [](const vantreel::PortProtocol& p) { return p == vantreel::PortProtocol::Tcp; }));
};

template <>
struct core::json::Record<vantreel::Mount> {
  using T = vantreel::Mount;
  static constexpr std::string_view expecting = "struct Mount";
  static constexpr auto fields = std::make_tuple(field<&T::source>("source"), field<&T::target>("target"),
                                                 field<&T::read_only>("readOnly").defaulted());
};

template <>
struct core::json::Record<vantreel::ResourceLimits> {
  using T = vantreel::ResourceLimits;
  static constexpr std::string_view expecting = "struct ResourceLimits";
  static constexpr auto fields = std::make_tuple(
      field<&T::cpu_millicores, OptionalOf<vantreel::LimitNumberCodec>>("cpuMillicores").defaulted().omit_when(is_none),
      field<&T::memory_bytes, OptionalOf<vantreel::LimitCountCodec>>("memoryBytes").defaulted().omit_when(is_none),
      field<&T::task_limit, OptionalOf<vantreel::LimitNumberCodec>>("taskLimit").defaulted().omit_when(is_none));
};

template <>
struct core::json::Record<vantreel::Config> {
  using T = vantreel::Config;
  static constexpr std::string_view expecting = "struct Config";
  static constexpr auto fields = std::make_tuple(
      field<&T::mode>("mode"), field<&T::image>("image"), field<&T::args>("args").defaulted(),
      field<&T::ports>("ports").defaulted(), field<&T::mounts>("mounts").defaulted(),
      field<&T::limits>("limits").defaulted().omit_when(
          [](const vantreel::ResourceLimits& l) { return !l.any_set(); }),
      field<&T::env>("env").defaulted().omit_when(is_empty),
      field<&T::working_dir>("workingDir").defaulted().omit_when(is_none),
      field<&T::cpu_cores, vantreel::CpuCoresCodec>("cpuCores").defaulted().omit_when(is_none),
      field<&T::network_mode, vantreel::PresentCodec<core::json::Codec<vantreel::NetworkMode>>>("networkMode")
          .defaulted()
          .omit_when(is_none));
};

template <>
struct core::json::Record<vantreel::Run> {
  using T = vantreel::Run;
  static constexpr std::string_view expecting = "struct Run";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&T::run_id>("runId"), field<&T::mode>("mode"), field<&T::state>("state"),
      field<&T::container_id>("containerId"), field<&T::started_at>("startedAt"),
      field<&T::started_at_ms>("startedAtMs"), field<&T::exited_at_ms>("exitedAtMs"),
      field<&T::exit_code>("exitCode"), field<&T::error>("error"),
      field<&T::oom_killed>("oomKilled").defaulted().omit_when(is_false));
};

template <>
struct core::json::Record<vantreel::Instance> {
  using T = vantreel::Instance;
  static constexpr std::string_view expecting = "struct Instance";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&T::instance_id>("instanceId"), field<&T::name>("name"), field<&T::revision>("revision"),
      field<&T::state>("state"), field<&T::config>("config"), field<&T::run>("run").omit_when(is_none),
      field<&T::error>("error").omit_when(is_none));
};

template <>
struct core::json::Record<vantreel::ResourceQuery> {
  using T = vantreel::ResourceQuery;
  static constexpr std::string_view expecting = "struct ResourceQuery";
  static constexpr auto fields =
      std::make_tuple(field<&T::instance_id>("instanceId"), field<&T::run_id>("runId"));
};

template <>
struct core::json::Record<vantreel::Settings> {
  using T = vantreel::Settings;
  static constexpr std::string_view expecting = "struct Settings";
  static constexpr auto fields = std::make_tuple(field<&T::socket_path, vantreel::PathStringCodec>("socketPath"));
};
