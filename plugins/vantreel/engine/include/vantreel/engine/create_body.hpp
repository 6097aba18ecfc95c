// The bodies of POST /containers/create that the plugin writes, the owner
// labels by which it knows its own containers, and the ownership check.
// Bodies are compact JSON with keys in the order declared here; maps are
// written with their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::engine {

struct PortBinding {
  std::string host_ip;  // empty when the port has no host address
  std::uint16_t host_port = 0;
};

struct BindMount {
  std::string source;
  std::string target;
  bool read_only = false;
};

struct TmpfsOptions {
  std::uint64_t size_bytes = 0;
  std::uint32_t mode = 0;  // permission bits
};

struct TmpfsMount {
  std::string target;
  TmpfsOptions options;
};

using CreateMount = std::variant<BindMount, TmpfsMount>;

struct CreateHostConfig {
  bool auto_remove = false;
  bool host_network = false;  // "host", else "bridge"
  std::string cpuset_cpus;
  // Port keys: the container port, "/", "tcp" or "udp".
  std::map<std::string, std::vector<PortBinding>> port_bindings;
  std::vector<CreateMount> mounts;
  std::optional<std::int64_t> nano_cpus;
  std::optional<std::int64_t> memory;
  std::optional<std::int64_t> pids_limit;
};

struct CreateBody {
  std::string image;
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::optional<std::string> working_dir;
  bool tty = false;
  bool open_stdin = false;
  bool stdin_once = false;
  Labels labels;
  std::set<std::string> exposed_ports;
  CreateHostConfig host_config;
};

struct HelperMount {
  std::string type;
  std::string source;
  std::string target;
};

struct HelperLogConfig {
  std::string type;
};

struct HelperHostConfig {
  bool auto_remove = false;
  HelperLogConfig log_config;
  std::vector<HelperMount> mounts;
};

struct HelperCreateBody {
  std::string image;
  std::string entrypoint;  // written as an array of one
  std::vector<std::string> cmd;
  std::string user;
  std::array<std::string, 3> env;
  std::string working_dir;
  bool tty = false;
  bool open_stdin = false;
  bool stdin_once = false;
  Labels labels;
  HelperHostConfig host_config;
};

// The owner label keys of an instance container.
inline constexpr std::string_view kProviderLabel = "io.zelk.provider";
inline constexpr std::string_view kNodeLabel = "io.zelk.node";
inline constexpr std::string_view kInstanceLabel = "io.zelk.instance";
inline constexpr std::string_view kCreateLabel = "io.zelk.create";
inline constexpr std::string_view kConfigLabel = "io.zelk.config";

// The body bytes, within the 1 MiB body limit (Invalid otherwise).
EngineResult<std::string> write_create_body(const CreateBody& body);
EngineResult<std::string> write_helper_create_body(const HelperCreateBody& body);

// io.zelk.provider, io.zelk.node, io.zelk.instance, io.zelk.create (the
// binding's nonce) and io.zelk.config (the binding's digest).
Labels build_owner_labels(const core::Uuid& node_id, const core::Uuid& instance_id, const core::Uuid& nonce,
                          std::string_view config_digest);

// The owner labels with their exact values, Tty and OpenStdin true,
// StdinOnce and AutoRemove false; else Unknown
// "目标容器的所有权或 TTY 配置与原记录不匹配".
ActionResult<void> check_container_ownership(const core::Uuid& node_id, const core::Uuid& instance_id,
                                             const core::Uuid& nonce, std::string_view config_digest,
                                             const InspectedContainer& container);

}  // namespace vantreel::engine
