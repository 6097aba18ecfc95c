// Checks of a whole instance configuration, the merge of a saved
// configuration with the one it replaces, and the Engine socket-path rule.
#include <cstdint>
#include <string_view>

#include "vantreel/worker/host_records.hpp"

namespace vantreel {
namespace {

// One message can answer several checks: this one covers a blank image, a NUL in the image and a
// NUL in an argument.
constexpr std::string_view kImageFault = "镜像不能为空，镜像和参数不能包含空字符";
constexpr std::string_view kHostPortsFault = "host 网络不支持端口映射，请清空端口映射或改用 bridge 后重试";
constexpr std::string_view kPortFault = "端口必须在 1 到 65535 之间，hostIp 必须是 IP 地址";
constexpr std::string_view kMountFault = "挂载源和目标须为绝对 Unix 路径，不能包含空字符";
constexpr std::string_view kEnvFault = "环境变量名不能为空或含等号，名称和值不能包含空字符";
constexpr std::string_view kWorkingDirFault = "容器工作目录必须是绝对 Linux 路径且不能包含空字符";
constexpr std::string_view kCpuLimitFault = "CPU 限额必须大于零，省略表示不设置";
constexpr std::string_view kMemoryLimitFault = "内存限额必须大于零，省略表示不设置";
constexpr std::string_view kTaskLimitFault = "任务数限额必须大于零，省略表示不设置";

// The view carries its length, so a NUL in the middle of the text is found too.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Works on code points, since spaces such as U+3000 take several bytes in UTF-8.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the UTF-8 character that starts at `i`; its length in `len`, 0 for
// a byte that starts no valid character.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 0;
  // The lead byte's high bits give the length; a stray continuation byte gives 0.
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload, then adds six bits per continuation byte: E3 80 80 gives 0x3,
  // 0xC0, 0x3000.
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1f) : n == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  len = n;
  return c;
}

// Whether the text holds something other than white space.
bool has_non_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, len);
    // A malformed byte counts as content. Leaving here also matters for progress: with len 0 the
    // loop would never advance.
    if (len == 0 || !is_white_space(c)) return true;
    i += len;
  }
  return false;
}

// One decimal part of an IPv4 address: 1 to 3 digits, no leading zero in a
// part of more than one digit, at most 255.
bool read_ipv4_part(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  unsigned value = 0;
  // Three digits at most keep the value under 1000, so it cannot overflow. Of "1234" the "4" stays
  // unread, and the caller then misses its "." or the end of the text.
  while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') {
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
    ++i;
  }
  const std::size_t digits = i - start;
  if (digits == 0) return false;
  // A lone "0" passes, "01" does not.
  if (digits > 1 && s[start] == '0') return false;
  return value <= 255;
}

// Moves `i` even when it fails, so a caller that needs the old position passes a copy. Text after
// the fourth part is left for the caller to judge.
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
    // `i` moves only once a whole group is read. In "1::2" the first ":" is tried, no digit
    // follows, and `i` stays at 1, in front of the "::".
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
    // A fifth hex digit stays unread and, not being a ":", ends the reading there.
    std::size_t digits = 0;
    while (at + digits < s.size() && digits < 4 && hex_digit(s[at + digits]) >= 0) ++digits;
    if (digits == 0) break;
    i = at + digits;
    ++groups;
  }
  return groups;
}

// Reads the groups before a "::", then those after it. For "1::2" the head is 1 group, `i` goes
// from 1 to 3 past the "::", one more group is read and `i` ends at 4, the size.
bool is_ipv6(std::string_view s) {
  std::size_t i = 0;
  const std::size_t head = read_ipv6_groups(s, i, 8);
  // Eight groups leave nothing for a "::" to stand for, so the text must end here.
  if (head == 8) return i == s.size();
  // An IPv4 tail ends the address.
  if (i > 0 && s.substr(0, i).find('.') != std::string_view::npos) return false;
  if (s.substr(i, 2) != "::") return false;
  i += 2;
  // The "::" stands for at least one group.
  const std::size_t limit = 8 - (head + 1);
  // The count is not needed, since the "::" fills whatever is absent. After a head of 7 the limit
  // is 0, so "1:2:3:4:5:6:7::" passes and a further group does not.
  read_ipv6_groups(s, i, limit);
  return i == s.size();
}

}  // namespace

// The whole text must be the address: brackets, a port or a zone suffix make it fail.
bool is_ip_address(std::string_view text) {
  std::size_t i = 0;
  if (read_ipv4(text, i) && i == text.size()) return true;
  return is_ipv6(text);
}

// Empty text is blank; malformed UTF-8 is not.
bool is_blank_text(std::string_view text) { return !has_non_white_space(text); }

// Looks only at the first character and for NULs; "." and ".." components are accepted.
bool is_absolute_path_without_nul(std::string_view text) {
  return !text.empty() && text.front() == '/' && !has_nul(text);
}

// Reports the first fault found, in the order of the checks below, and changes nothing in the
// configuration.
ActionResult<void> validate_instance_config(const Config& config) {
  auto fail = [](std::string_view message) -> ActionResult<void> {
    return std::unexpected(ActionError::invalid(std::string(message)));
  };
  if (!has_non_white_space(config.image) || has_nul(config.image)) return fail(kImageFault);
  for (const auto& arg : config.args) {
    if (has_nul(arg)) return fail(kImageFault);
  }
  // An unset mode is not equal to Host, so ports are allowed with it.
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
    // An empty value is allowed, and a value may hold "="; a name may not, as the first "=" ends
    // the name in NAME=value form.
    if (name.empty() || has_nul(name) || name.find('=') != std::string::npos || has_nul(value)) return fail(kEnvFault);
  }
  if (config.working_dir && !is_absolute_path_without_nul(*config.working_dir)) return fail(kWorkingDirFault);
  // An omitted limit does not compare equal to 0 and passes; only a given zero is refused.
  if (config.limits.cpu_millicores == 0u) return fail(kCpuLimitFault);
  if (config.limits.memory_bytes == 0u) return fail(kMemoryLimitFault);
  if (config.limits.task_limit == 0u) return fail(kTaskLimitFault);
  return {};
}

// An omitted field keeps what was saved before, while a given one replaces it. With no previous
// configuration nothing is inherited.
void merge_config_for_save(Config& config, const Config* previous) {
  if (config.cpu_cores) {
    // A given but empty value is the request to clear the setting, so it is dropped and the
    // previous one is not brought back.
    if (config.cpu_cores->empty()) config.cpu_cores.reset();
  } else if (previous != nullptr && previous->cpu_cores && !previous->cpu_cores->empty()) {
    config.cpu_cores = previous->cpu_cores;
  }
  if (!config.network_mode && previous != nullptr) config.network_mode = previous->network_mode;
  // Bridge is stored as unset. This must follow the inheriting step: dropped earlier, an explicit
  // bridge would look omitted and a saved Host would return.
  if (config.network_mode == NetworkMode::Bridge) config.network_mode.reset();
}

// Judges the text alone, without touching the file system: absolute, no NUL, and ending in a real
// name.
std::expected<void, std::string> validate_engine_socket_path(std::string_view socket_path) {
  auto fail = [] { return std::unexpected(std::string(kSocketPathFault)); };
  if (socket_path.empty() || socket_path.front() != '/') return fail();
  if (has_nul(socket_path)) return fail();
  // The last component, after trailing separators and "." components.
  std::string_view rest = socket_path;
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // "/run/a.sock/." loses its "." here and the "/" on the next round, leaving "a.sock", which
    // passes.
    if (last == ".") {
      rest.remove_suffix(1);
      continue;
    }
    // "/" and "/." are stripped down to nothing and land here with an empty component.
    if (last.empty() || last == "..") return fail();
    return {};
  }
  return fail();
}

}  // namespace vantreel
