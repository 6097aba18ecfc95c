/*
 * Turns an instance configuration and its converted limits into the body of a container create,
 * and judges what the Engine answers before a start may be sent. Data runs one way, from Config
 * through ContainerSpec to engine::CreateBody, while the checks look at the Engine's capabilities,
 * its create reply and its Inspect record and return an error with the reason at the first thing
 * left unconfirmed. Nothing is kept between calls: the Inspect check works out the CPU set and the
 * Steam role from Config again, with the same helpers the create used.
 */
#include "vantreel/recipe/container.hpp"

#include <fmt/format.h>

#include "vantreel/steam/mounts.hpp"

namespace vantreel::recipe {

using steam::check_steam_data_mounts;
using steam::is_steam_server_container;
using steam::kSteamDataDir;
using steam::kSteamServerDir;

namespace {

ActionError unavailable(std::string_view message) { return ActionError::unavailable(std::string(message)); }

// Covers Unicode white space beyond ASCII, so a no-break space (0xA0) at either end of a warning
// is trimmed too.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` of valid UTF-8, and its length.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  // `i` must lie inside the text. The cast keeps bytes from 0x80 up positive where char is signed,
  // which the comparisons below rely on.
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  // The lead byte gives the length, and each byte after it adds six bits: E8 AD A6 starts at 0xE0
  // or above, so it is three bytes long and yields 0x8B66.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the loop below inside the text when a sequence is cut off at its end; the length stays
  // at least 1, so callers that step by it still finish.
  if (i + n > text.size()) n = text.size() - i;
  char32_t c = b & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  length = n;
  return c;
}

// The reverse of code_point_at: the size of the value picks the number of bytes, so 0x8B66, below
// 0x10000, is written as E8 AD A6.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The text without white space at either end.
std::string trim_spaces(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // offset, length
  std::size_t i = 0;
  // No character can start at text.size(), so that value stands for "nothing but white space so
  // far".
  std::size_t first = text.size();
  std::size_t end = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = code_point_at(text, i, len);
    if (!is_space(c)) {
      if (first == text.size()) first = i;
      // Moves past each character that is not white space, so inner spaces survive: "  a b " ends
      // with first 2 and end 5, giving "a b".
      end = i + len;
    }
    i += len;
  }
  if (first == text.size()) return {};
  return std::string(text.substr(first, end - first));
}

// Keeps an absent value apart from a zero in the error text: "None" against "Some(0)".
std::string reported_text(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

std::string container_name(const core::Uuid& node_id, const core::Uuid& instance_id) {
  return fmt::format("zelk-{}-{}", node_id.str(), instance_id.str());
}

// Cores are written in the order the configuration holds them, {0, 2} as "0,2"; unset and empty
// lists both give "". The create sends this text and check_inspect_before_start compares with it,
// so a new format changes both.
std::string cpuset_text(const Config& config) {
  std::string out;
  if (!config.cpu_cores) return out;
  for (auto core : *config.cpu_cores) {
    if (!out.empty()) out += ',';
    out += std::to_string(core);
  }
  return out;
}

ContainerSpec build_container_spec(const Config& config, engine::Labels labels, const EngineLimits& limits) {
  ContainerSpec spec;
  spec.image = config.image;
  spec.args = config.args;
  // The entries come out of config.env by name, which gives the order ContainerSpec promises.
  for (const auto& item : config.env) spec.env.push_back(item.first + "=" + item.second);
  spec.working_dir = config.working_dir;
  spec.host_network = config.network_mode == NetworkMode::Host;
  spec.cpuset_cpus = cpuset_text(config);
  for (const auto& port : config.ports) {
    // Bindings are grouped by container port and protocol: two host ports for 27015 over TCP share
    // the key "27015/tcp", and UDP gets its own.
    std::string key = std::to_string(port.container_port) + (port.protocol == PortProtocol::Udp ? "/udp" : "/tcp");
    spec.port_bindings[key].push_back(engine::PortBinding{port.host_ip.value_or(""), port.host_port});
  }
  for (const auto& mount : config.mounts) spec.mounts.push_back({mount.source, mount.target, mount.read_only});
  spec.labels = std::move(labels);
  spec.limits = limits;
  // Decided here because build_create_body sees only the spec, not the configuration.
  spec.steam_server = is_steam_server_container(config);
  return spec;
}

engine::CreateBody build_create_body(const ContainerSpec& spec) {
  engine::CreateBody body;
  body.image = spec.image;
  body.cmd = spec.args;
  body.env = spec.env;
  body.working_dir = spec.working_dir;
  body.tty = true;
  body.open_stdin = true;
  // With StdinOnce off, standard input stays open after the first attached client leaves.
  body.stdin_once = false;
  body.labels = spec.labels;
  // Taken from the same keys as the bindings, so a published port cannot be missing from the
  // exposed ones.
  for (const auto& item : spec.port_bindings) body.exposed_ports.insert(item.first);
  auto& hc = body.host_config;
  hc.auto_remove = false;
  hc.host_network = spec.host_network;
  hc.cpuset_cpus = spec.cpuset_cpus;
  hc.port_bindings = spec.port_bindings;
  // The small tmpfs (1 MiB) is listed ahead of the configured bind mounts, since the server
  // directory is mounted below it.
  if (spec.steam_server) {
    hc.mounts.push_back(engine::TmpfsMount{std::string(kSteamDataDir), {1'048'576, 0755}});
  }
  for (const auto& mount : spec.mounts) hc.mounts.push_back(mount);
  // An absent limit stays absent in the body and is not sent as 0.
  hc.nano_cpus = spec.limits.nano_cpus;
  hc.memory = spec.limits.memory;
  hc.pids_limit = spec.limits.pids_limit;
  return body;
}

ActionResult<void> check_engine_limit_support(const EngineLimits& limits,
                                              const engine::ResourceCapabilities& capabilities) {
  // A CPU limit needs both the CFS period and the quota; one of them alone is refused. A limit
  // that was not asked for is skipped, whatever the Engine lacks.
  if (limits.nano_cpus && !(capabilities.cpu_cfs_period && capabilities.cpu_cfs_quota)) {
    return std::unexpected(unavailable(kCfsUnsupported));
  }
  if (limits.memory && !capabilities.memory_limit) return std::unexpected(unavailable(kMemoryUnsupported));
  if (limits.pids_limit && !capabilities.pids_limit) return std::unexpected(unavailable(kPidsUnsupported));
  return {};
}

bool push_sanitized_char(std::string& out, std::size_t& budget, char32_t c) {
  if (budget == 0) return false;
  // One unit pays for one code point, however many bytes it takes.
  --budget;
  // Line breaks, DEL and the C1 range become spaces, which keeps the message on one line.
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  append_utf8(out, control ? U' ' : c);
  return true;
}

void sanitize_text(std::string_view text, std::size_t& budget, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = code_point_at(text, i, len);
    // `budget` belongs to the caller and carries over, so several texts can share one bound.
    if (!push_sanitized_char(out, budget, c)) return;
    i += len;
  }
}

ActionResult<void> check_create_warnings(const std::optional<std::vector<std::string>>& warnings) {
  if (!warnings) return std::unexpected(unavailable(kWarningsMissing));
  if (warnings->empty()) return {};
  std::string joined;
  std::size_t budget = kWarningBudget;
  bool first = true;
  for (const auto& warning : *warnings) {
    // The separator is paid for as well: after 511 characters it takes the last unit, the next
    // warning adds nothing, and the trim below drops the space.
    if (!first && !push_sanitized_char(joined, budget, U' ')) break;
    first = false;
    sanitize_text(warning, budget, joined);
  }
  return std::unexpected(ActionError::unavailable(std::string(kWarningsPresent) + trim_spaces(joined)));
}

ActionResult<void> check_inspect_before_start(const engine::InspectedContainer& container, const Config& config) {
  const bool host = config.network_mode == NetworkMode::Host;
  const bool network_ok = host ? container.network_mode == "host"
                               : (container.network_mode == "bridge" || container.network_mode == "default");
  if (!network_ok) return std::unexpected(unavailable(kNetworkModeUnconfirmed));
  // Compared as text, so "0-1" does not match "0,1" although both name the same cores.
  if (container.cpuset_cpus != cpuset_text(config)) return std::unexpected(unavailable(kCpusetMismatch));
  if (is_steam_server_container(config)) {
    // Success yields the source path the Engine reports, which must then equal that of a
    // configured mount on kSteamServerDir; without such a mount the start is refused.
    auto source = check_steam_data_mounts(container, true);
    if (!source) return std::unexpected(std::move(source.error()));
    bool matches = false;
    for (const auto& mount : config.mounts) {
      if (mount.target == kSteamServerDir && mount.source == *source) matches = true;
    }
    if (!matches) return std::unexpected(unavailable(kSteamSourceMismatch));
  }
  return {};
}

ActionResult<void> check_inspected_limits(const EngineLimits& requested, const engine::HostLimits& reported) {
  struct Item {
    const char* name;
    const std::optional<std::int64_t>& requested;
    const std::optional<std::int64_t>& reported;
  } items[] = {
      {"NanoCpus", requested.nano_cpus, reported.nano_cpus},
      {"Memory", requested.memory, reported.memory},
      {"PidsLimit", requested.pids_limit, reported.pids_limit},
  };
  for (const auto& item : items) {
    // An absent reported value differs from a requested one, so silence from the Engine counts as
    // a mismatch.
    if (!item.requested || item.reported == item.requested) continue;
    return std::unexpected(ActionError::unavailable(
        fmt::format("Docker Inspect 未确认请求的 {} 限额（请求 {}，实际 {}），未派发启动", item.name, *item.requested,
                    reported_text(item.reported))));
  }
  return {};
}

}  // namespace vantreel::recipe
