// What an instance container looks like on the Engine: its name, its create
// body, the checks of the create reply, and the checks of its Inspect
// before a start. A start is never sent unless the Engine has confirmed
// every setting and limit the instance asks for.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/records.hpp"
#include "vantreel/recipe/limits.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::recipe {

inline constexpr std::size_t kWarningBudget = 512;

inline constexpr std::string_view kCfsUnsupported = "Docker Engine 未确认 CFS CPU 配额支持，不会启动容器";
inline constexpr std::string_view kMemoryUnsupported = "Docker Engine 未确认内存限额支持，不会启动容器";
inline constexpr std::string_view kPidsUnsupported = "Docker Engine 未确认任务数限额支持，不会启动容器";
inline constexpr std::string_view kWarningsMissing = "Docker 创建回执缺少 Warnings，无法确认限额，未派发启动";
inline constexpr std::string_view kWarningsPresent = "Docker 创建回执有警告，无法确认限额，未派发启动：";
inline constexpr std::string_view kNetworkModeUnconfirmed =
    "Docker Inspect 未确认所需网络模式；未派发启动，请核对容器配置后重试";
inline constexpr std::string_view kCpusetMismatch =
    "Docker Inspect 的 CpusetCpus 与请求的 CPU 绑定不符；未派发启动，请核对容器配置后重试";
inline constexpr std::string_view kSteamSourceMismatch = "Steam 容器绑定来源与实例目录不符；请核对原挂载后再启动";

// Everything the create body is written from.
struct ContainerSpec {
  std::string image;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value, by name
  std::optional<std::string> working_dir;
  bool host_network = false;
  std::string cpuset_cpus;  // the cores joined by ",", empty for none
  std::map<std::string, std::vector<engine::PortBinding>> port_bindings;
  std::vector<engine::BindMount> mounts;
  engine::Labels labels;
  EngineLimits limits;
  bool steam_server = false;
};

// "zelk-{node id}-{instance id}".
std::string container_name(const core::Uuid& node_id, const core::Uuid& instance_id);

// The CpusetCpus text a create sends for the configuration.
std::string cpuset_text(const Config& config);

ContainerSpec build_container_spec(const Config& config, engine::Labels labels, const EngineLimits& limits);
engine::CreateBody build_create_body(const ContainerSpec& spec);

// Each limit asked for needs its Engine capability (Unavailable otherwise).
ActionResult<void> check_engine_limit_support(const EngineLimits& limits,
                                              const engine::ResourceCapabilities& capabilities);

// A limited instance's create reply must carry an empty Warnings list.
ActionResult<void> check_create_warnings(const std::optional<std::vector<std::string>>& warnings);

// Appends `c` unless the budget (in characters) is used up, a control
// character as a space; returns false once nothing more fits.
bool push_sanitized_char(std::string& out, std::size_t& budget, char32_t c);
// Appends the characters of valid UTF-8 `text` while the budget lasts.
void sanitize_text(std::string_view text, std::size_t& budget, std::string& out);

// Network mode, CPU set and (for a Steam server container) the data mounts
// of the container as the Engine reports them.
ActionResult<void> check_inspect_before_start(const engine::InspectedContainer& container, const Config& config);

// Every limit asked for must be reported with the same value.
ActionResult<void> check_inspected_limits(const EngineLimits& requested, const engine::HostLimits& reported);

}  // namespace vantreel::recipe
