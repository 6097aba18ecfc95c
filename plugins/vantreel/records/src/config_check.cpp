// Checks of a whole instance configuration, the merge of a saved
// configuration with the one it replaces, and the Engine socket-path rule.
#include <cstdint>
#include <string_view>

#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel {
namespace {

constexpr std::string_view kImageFault = "镜像不能为空，镜像和参数不能包含空字符";
constexpr std::string_view kHostPortsFault = "host 网络不支持端口映射，请清空端口映射或改用 bridge 后重试";
constexpr std::string_view kPortFault = "端口必须在 1 到 65535 之间，hostIp 必须是 IP 地址";
constexpr std::string_view kMountFault = "挂载源和目标须为绝对 Unix 路径，不能包含空字符";
constexpr std::string_view kEnvFault = "环境变量名不能为空或含等号，名称和值不能包含空字符";
constexpr std::string_view kWorkingDirFault = "容器工作目录必须是绝对 Linux 路径且不能包含空字符";
constexpr std::string_view kCpuLimitFault = "CPU 限额必须大于零，省略表示不设置";
constexpr std::string_view kMemoryLimitFault = "内存限额必须大于零，省略表示不设置";
constexpr std::string_view kTaskLimitFault = "任务数限额必须大于零，省略表示不设置";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// One decimal part of an IPv4 address: 1 to 3 digits, no leading zero in a
// part of more than one digit, at most 255.
bool read_ipv4_part(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  unsigned value = 0;
  // Stops after three digits, which bounds the value at 999 and leaves a fourth digit unread:
  // "1234" gives 123, and the "4" then fails the caller's test for a dot or the end.
  while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') {
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
    ++i;
  }
  const std::size_t digits = i - start;
  if (digits == 0) return false;
  if (digits > 1 && s[start] == '0') return false;
  return value <= 255;
}

// On success i stands just past the fourth part, and the caller must check what follows. On
// failure i may already have moved, so it must not be used further.
bool read_ipv4(std::string_view s, std::size_t& i) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    if (!read_ipv4_part(s, i)) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to `limit` groups separated by ":" (an IPv4 tail counting as two
// groups where at least two remain); stops before anything else, a trailing
// ":" included. Returns the number of groups read.
std::size_t read_ipv6_groups(std::string_view s, std::size_t& i, std::size_t limit) {
  std::size_t groups = 0;
  while (groups < limit) {
    // i moves only after a whole group has been read. In "1::2" the first call returns 1 with i
    // still at the "::", because no group follows the first colon.
    std::size_t at = i;
    if (groups > 0) {
      if (at >= s.size() || s[at] != ':') break;
      ++at;
    }
    if (groups + 2 <= limit) {
      std::size_t v4 = at;
      if (read_ipv4(s, v4)) {
        i = v4;
        return groups + 2;
      }
    }
    std::size_t digits = 0;
    while (at + digits < s.size() && digits < 4 && hex_digit(s[at + digits]) >= 0) ++digits;
    if (digits == 0) break;
    i = at + digits;
    ++groups;
  }
  return groups;
}

// Reads the groups before "::", then those after it, and accepts only if the whole text is used
// up. For "fe80::1" the head is one group and i is 4; the tail may hold up to six groups, reads
// one, and ends at 7, the length of the text.
bool is_ipv6(std::string_view s) {
  std::size_t i = 0;
  const std::size_t head = read_ipv6_groups(s, i, 8);
  if (head == 8) return i == s.size();
  // An IPv4 tail ends the address.
  if (i > 0 && s.substr(0, i).find('.') != std::string_view::npos) return false;
  // Fewer than eight groups need a "::", so "1:2:3" is refused here.
  if (s.substr(i, 2) != "::") return false;
  i += 2;
  // The "::" stands for at least one group.
  const std::size_t limit = 8 - (head + 1);
  // The count is not needed: groups beyond the limit stay unread and fail the end test. After
  // seven head groups the limit is 0, so "1:2:3:4:5:6:7::" passes and the same text with an 8
  // appended does not.
  read_ipv6_groups(s, i, limit);
  return i == s.size();
}

}  // namespace

bool is_ip_address(std::string_view text) {
  std::size_t i = 0;
  if (read_ipv4(text, i) && i == text.size()) return true;
  return is_ipv6(text);
}

bool is_absolute_path_without_nul(std::string_view text) {
  return !text.empty() && text.front() == '/' && !has_nul(text);
}

ActionResult<void> validate_instance_config(const Config& config) {
  auto fail = [](std::string_view message) -> ActionResult<void> {
    return std::unexpected(ActionError::invalid(std::string(message)));
  };
  if (core::is_blank(config.image) || has_nul(config.image)) return fail(kImageFault);
  for (const auto& arg : config.args) {
    if (has_nul(arg)) return fail(kImageFault);
  }
  // An absent network mode does not equal Host, so ports are allowed with it. A host mode
  // inherited from the previous configuration is seen here only if merge_config_for_save ran
  // first.
  if (config.network_mode == NetworkMode::Host && !config.ports.empty()) return fail(kHostPortsFault);
  for (const auto& port : config.ports) {
    if (port.host_port == 0 || port.container_port == 0 || (port.host_ip && !is_ip_address(*port.host_ip))) {
      return fail(kPortFault);
    }
  }
  for (const auto& mount : config.mounts) {
    if (!is_absolute_path_without_nul(mount.source) || !is_absolute_path_without_nul(mount.target)) {
      return fail(kMountFault);
    }
  }
  for (const auto& [name, value] : config.env) {
    if (name.empty() || has_nul(name) || name.find('=') != std::string::npos || has_nul(value)) return fail(kEnvFault);
  }
  if (config.working_dir && !is_absolute_path_without_nul(*config.working_dir)) return fail(kWorkingDirFault);
  // An absent limit compares unequal to zero, so only an explicit 0 fails in these three tests.
  if (config.limits.cpu_millicores == 0u) return fail(kCpuLimitFault);
  if (config.limits.memory_bytes == 0u) return fail(kMemoryLimitFault);
  if (config.limits.task_limit == 0u) return fail(kTaskLimitFault);
  return {};
}

// An absent member keeps the previous value, so clearing one takes an explicit value: an empty
// core list removes the pinning, and "bridge" ends a host mode. A null previous means there is
// nothing to inherit.
void merge_config_for_save(Config& config, const Config* previous) {
  if (config.cpu_cores) {
    if (config.cpu_cores->empty()) config.cpu_cores.reset();
  } else if (previous != nullptr && previous->cpu_cores && !previous->cpu_cores->empty()) {
    config.cpu_cores = previous->cpu_cores;
  }
  if (!config.network_mode && previous != nullptr) config.network_mode = previous->network_mode;
  // Comes after the inheritance step; resetting earlier would make an explicit bridge look absent
  // and bring the previous host mode back.
  if (config.network_mode == NetworkMode::Bridge) config.network_mode.reset();
}

std::expected<void, std::string> validate_engine_socket_path(std::string_view socket_path) {
  auto fail = [] { return std::unexpected(std::string(kSocketPathFault)); };
  if (socket_path.empty() || socket_path.front() != '/') return fail();
  if (has_nul(socket_path)) return fail();
  // The last component, after trailing separators and "." components.
  const auto names = core::path_names(socket_path);
  // "/" and "/." leave no name to use as the socket file, and "/run/.." ends in a parent step; all
  // three are refused.
  if (names.empty() || names.back() == "..") return fail();
  return {};
}

}  // namespace vantreel
