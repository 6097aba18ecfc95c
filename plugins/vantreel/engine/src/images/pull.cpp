// The pieces of a pull that judge records and lines.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/digest.hpp"
#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "vantreel/engine/image_reference.hpp"
#include "vantreel/engine/images/pull.hpp"

namespace vantreel::engine {

namespace json = core::json;

// Returns the refusal text, or nullopt when the pull may go on. An update must name its Engine,
// while a first pull may leave it out; an ID that is given has to be a plain token in both cases.
std::optional<std::string> check_pull_preconditions(const PullRequest& pull) {
  if (!parse_image_reference(pull.reference)) return std::string(kPullNeedsTag);
  if (!pull.engine_id) {
    if (pull.update) return std::string(kPullNeedsEngine);
    return std::nullopt;
  }
  if (!is_plain_token(*pull.engine_id)) return std::string(kPullNeedsEngine);
  return std::nullopt;
}

// Hashing turns slashes and colons into a plain hex file name, and references that strip to the
// same text share one lock.
std::string pull_lock_file_name(std::string_view reference) {
  return "docker-pull-" + core::sha256_hex(strip_default_registry(reference)) + ".lock";
}

namespace {

core::SysResult<core::UniqueFd> open_locked(const std::filesystem::path& path, int operation) {
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(core::last_sys_error("open " + path.string()));
  // LOCK_NB makes a held lock fail at once instead of waiting. The lock belongs to the open file,
  // so it lasts as long as the returned descriptor stays open.
  if (::flock(fd.get(), operation | LOCK_NB) != 0) return std::unexpected(core::last_sys_error("flock " + path.string()));
  return fd;
}

}  // namespace

// Takes the common file shared and the tag's own file exclusively. Pulls of different tags run
// side by side, a second pull of the same tag fails, and a holder of the common file in exclusive
// mode shuts out every pull. If the second lock fails, the first is dropped on return.
core::SysResult<PullLock> acquire_pull_lock(const std::filesystem::path& state_dir, std::string_view reference) {
  auto all = open_locked(state_dir / kPullLockFile, LOCK_SH);
  if (!all) return std::unexpected(std::move(all.error()));
  auto tag = open_locked(state_dir / pull_lock_file_name(reference), LOCK_EX);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return PullLock(std::move(*all), std::move(*tag));
}

namespace {

// The pointer refers into the given object and must not outlive it. A non-object gives nullptr
// just like an absent key.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string_view> text_member(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

}  // namespace

// Returns nullopt when the Engine is accepted. A missing or non-string member yields an empty
// optional, which equals no text, so incomplete info is refused.
std::optional<std::string> read_info_platform(const json::Value& info, std::string_view engine_id) {
  const auto id = text_member(info, "ID");
  const auto os = text_member(info, "OSType");
  const auto arch = text_member(info, "Architecture");
  if (id == engine_id && os == "linux" && (arch == "amd64" || arch == "x86_64")) return std::nullopt;
  return std::string(kImageEngineChanged);
}

// The first matching group wins, so a text with both "denied" and "not found" is reported as
// refused access. Only ASCII letters are lowered, which leaves UTF-8 bytes intact.
std::string map_registry_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("denied") || has("unauthorized")) return "仓库拒绝访问，请核对镜像访问权限";
  if (has("no matching manifest")) return "仓库未提供匹配 linux/amd64 的镜像";
  if (has("manifest unknown") || has("not found")) return "镜像源未找到该标签，请核对发布状态或镜像代理";
  if (has("timeout") || has("connection") || has("no such host") || has("tls")) {
    return "镜像源连接或 TLS 校验失败，请检查网络和加速器后重试";
  }
  return "Engine 拉取失败，请核对本机 Docker 服务日志、镜像源和标签";
}

PullLineResult parse_pull_progress(PullProgressState& state, std::string_view line, bool strict) {
  auto parsed = json::parse_value(line);
  if (!parsed) return PullMalformed{"拉取回执格式错误"};
  const json::Value& v = *parsed;
  const json::Value* error = member(v, "error");
  const json::Value* detail = member(v, "errorDetail");
  // An error member outranks any status on the same line. A string in "error" is used first; in
  // strict mode a blank one falls through to errorDetail.message, and if that is blank too the
  // line is malformed. Outside strict mode blank text gets the generic message.
  if (error != nullptr || detail != nullptr) {
    if (error != nullptr && error->is_string()) {
      const auto& text = error->get_ref<const std::string&>();
      if (!strict || !core::is_blank(text)) return PullRegistryError{map_registry_error(text)};
    }
    std::string message;
    if (detail != nullptr) {
      if (auto m = text_member(*detail, "message")) message = std::string(*m);
    }
    if (!strict || !core::is_blank(message)) return PullRegistryError{map_registry_error(message)};
    return PullMalformed{"拉取错误回执不完整"};
  }
  const auto status = text_member(v, "status");
  if (!status || (strict && core::is_blank(*status))) return PullMalformed{"拉取回执缺少状态"};
  if (status->starts_with("Status: Downloaded newer image for ") ||
      status->starts_with("Status: Image is up to date for ")) {
    // Only these two statuses set the flag, and the stream reader refuses a pull that ends without
    // it.
    state.finished = true;
    return PullPhase{"verifying"};
  }
  if (*status == "Extracting") return PullPhase{"extracting"};
  if (*status != "Downloading") return PullPhase{"pulling"};
  const auto id = text_member(v, "id");
  const json::Value* progress = member(v, "progressDetail");
  const json::Value* current = progress != nullptr ? member(*progress, "current") : nullptr;
  // A negative or non-integer count is not an error; the line still reports its phase but adds no
  // bytes.
  const bool counted = current != nullptr && (current->is_number_unsigned() ||
                                              (current->is_number_integer() && current->get<std::int64_t>() >= 0));
  if (!id || !counted) return PullPhase{"downloading"};
  if (id->size() > kMaxLayerId || state.layers.size() > kMaxLayers) return PullMalformed{"镜像分层回执超出限制"};
  const std::uint64_t now = current->get<std::uint64_t>();
  auto it = state.layers.find(*id);
  if (it == state.layers.end()) it = state.layers.emplace(std::string(*id), 0).first;
  // Only growth over the layer's highest count is added, so repeats and steps back do not count
  // twice. Counts of 100, 250, 200 and 300 add 100, 150, 0 and 50, for a total of 300.
  if (now > it->second) {
    const std::uint64_t grow = now - it->second;
    // Tested before the addition, because an unsigned sum would wrap silently.
    if (state.total > UINT64_MAX - grow) return PullMalformed{"分层字节数溢出"};
    state.total += grow;
    it->second = now;
  }
  return PullPhase{"downloading"};
}

// Without an earlier image both flags are false. With one, alreadyInstalled is true and updated
// tells whether the id changed.
json::Value serialize_pull_result(json::Value after, const std::optional<json::Value>& before) {
  const bool updated =
      before.has_value() && before->value("id", std::string()) != after.value("id", std::string());
  after["alreadyInstalled"] = before.has_value();
  after["updated"] = updated;
  return after;
}

}  // namespace vantreel::engine
