/*
 * Parses and normalises image references, and checks an Engine's inspect reply against the
 * reference that was asked for. Parsing is strict and requires a tag, while normalising and
 * stripping only rewrite text and validate nothing. Comparisons go through strip_default_registry
 * on both sides, so short and fully qualified names of one image match. verify_image_inspect
 * combines these pieces and returns a reduced JSON object.
 */
#include "vantreel/engine/image_reference.hpp"

#include <algorithm>
#include <charconv>

#include "core/utf8.hpp"

namespace vantreel::engine {

namespace json = core::json;

namespace {

bool component_chars(std::string_view c) {
  return std::ranges::all_of(c, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
  });
}

// Accepts 1 to 65535 with an optional leading '+'. "00080" is reduced to "80" and passes, "000" is
// reduced to "0" and fails the lower bound, and "70000" fails the upper one.
bool valid_port(std::string_view port) {
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Judged by its value: leading zeros do not count towards the five digits.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Five digits are at most 99999, so the conversion below cannot overflow and its result code
  // need not be examined.
  if (port.size() > 5) return false;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

bool valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128 || tag.front() == '-' || tag.front() == '.') return false;
  return std::ranges::all_of(tag, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// The character set allows dots, so "." and ".." need their own refusal; otherwise they could
// stand as path segments.
bool valid_component(std::string_view c) { return !c.empty() && c != "." && c != ".." && component_chars(c); }

}  // namespace

// Splits at the last colon, so "localhost:5000/app:1.2" gives the repository "localhost:5000/app"
// and the tag "1.2". Without a tag, "localhost:5000/app" splits into "localhost" and "5000/app",
// and the slash makes the tag invalid. A digest form such as "app@sha256:..." fails because '@' is
// not allowed in a component.
std::optional<ImageReference> parse_image_reference(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view repository = text.substr(0, colon);
  const std::string_view tag = text.substr(colon + 1);
  const auto slash = repository.find('/');
  // With no slash, substr takes the whole repository, so for "app:latest" the name "app" goes
  // through the host checks.
  std::string_view host = repository.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : repository.substr(slash + 1);
  if (const auto port_colon = host.find(':'); port_colon != std::string_view::npos) {
    // A colon still left in the repository can only introduce a port, and a port needs a path
    // after it; "a:1:b" is refused here.
    if (slash == std::string_view::npos || !valid_port(host.substr(port_colon + 1))) return std::nullopt;
    host = host.substr(0, port_colon);
  }
  if (repository.size() > 255 || host.empty()) return std::nullopt;
  if (!valid_component(host)) return std::nullopt;
  if (slash != std::string_view::npos) {
    std::string_view remaining = rest;
    // Checks each path segment in turn. A doubled or trailing slash produces an empty segment,
    // which valid_component refuses.
    while (true) {
      const auto next = remaining.find('/');
      if (!valid_component(remaining.substr(0, next))) return std::nullopt;
      if (next == std::string_view::npos) break;
      remaining.remove_prefix(next + 1);
    }
  }
  if (!valid_tag(tag)) return std::nullopt;
  return ImageReference{repository, tag};
}

// Expands a short name into one with an explicit registry: "app:1" gains the default host and
// "library/", while "team/app:1" gains only the host. The legacy index host is replaced by the
// default one. The tag is carried along untouched.
std::string normalize_image_reference(std::string_view text) {
  const std::string host(kDefaultRegistryHost);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return host + "/library/" + std::string(text);
  const std::string_view first = text.substr(0, slash);
  const std::string_view rest = text.substr(slash + 1);
  if (first == kLegacyIndexHost) {
    return rest.find('/') != std::string_view::npos ? host + "/" + std::string(rest)
                                                    : host + "/library/" + std::string(rest);
  }
  if (first == kDefaultRegistryHost) {
    return rest.find('/') == std::string_view::npos ? host + "/library/" + std::string(rest) : std::string(text);
  }
  // The first part names a registry only if it is "localhost" or contains a dot or colon;
  // otherwise it is a namespace on the default registry.
  if (first == "localhost" || first.find_first_of(".:") != std::string_view::npos) return std::string(text);
  return host + "/" + std::string(text);
}

// Yields a comparison key without the default or legacy host: "app:1" and the default host
// followed by "/app:1" both become "library/app:1". Names on other registries keep their host, so
// they cannot match a default-registry image.
std::string strip_default_registry(std::string_view text) {
  const std::string default_prefix = std::string(kDefaultRegistryHost) + "/";
  const std::string legacy_prefix = std::string(kLegacyIndexHost) + "/";
  if (text.starts_with(default_prefix)) {
    text.remove_prefix(default_prefix.size());
  } else if (text.starts_with(legacy_prefix)) {
    text.remove_prefix(legacy_prefix.size());
  }
  if (text.find('/') != std::string_view::npos) return std::string(text);
  return "library/" + std::string(text);
}

// The prefix takes 7 characters and the hash 64, which makes 71. Upper-case hex digits are
// refused.
bool is_sha256_digest(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  return std::ranges::all_of(text.substr(7), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The limit of 256 is in bytes. Spaces and control characters are found by decoded code point, so
// non-ASCII ones count as well; a byte that does not decode is stepped over singly and does not
// cause refusal.
bool is_plain_token(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto scalar = core::decode_utf8(text, i);
    if (scalar && (core::is_unicode_space(scalar->value) || core::is_control(scalar->value))) return false;
    i += scalar ? scalar->length : 1;
  }
  return true;
}

// Finds the first entry at or after `from` that names the same repository and carries a full
// digest, and returns it as the Engine spelled it. `index` may be null and is written only on a
// match.
std::optional<std::string> same_image_reference(const json::Value& repo_digests, std::string_view repository,
                                                std::size_t from, std::size_t* index) {
  if (!repo_digests.is_array()) return std::nullopt;
  const std::string wanted = strip_default_registry(repository);
  for (std::size_t i = from; i < repo_digests.size(); ++i) {
    const auto& entry = repo_digests[i];
    if (!entry.is_string()) continue;
    const auto& text = entry.get_ref<const std::string&>();
    const auto at = text.find('@');
    if (at == std::string::npos) continue;
    if (strip_default_registry(std::string_view(text).substr(0, at)) == wanted &&
        is_sha256_digest(std::string_view(text).substr(at + 1))) {
      if (index != nullptr) *index = i;
      return text;
    }
  }
  return std::nullopt;
}

// Confirms that an inspect reply describes the requested tag on linux/amd64, returning a message
// for the first check that fails. A full image ID and a matching tag are required; repository
// digests are optional, and without them the result has an empty array.
std::expected<json::Value, std::string> verify_image_inspect(std::string_view reference, const json::Value& inspect) {
  auto member = [&](const char* key) -> const json::Value* {
    if (!inspect.is_object()) return nullptr;
    auto it = inspect.find(key);
    return it == inspect.end() ? nullptr : &*it;
  };
  auto text_of = [](const json::Value* v) -> std::optional<std::string_view> {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
  };
  const auto id = text_of(member("Id"));
  if (!id || !is_sha256_digest(*id)) return std::unexpected("Engine 未返回完整镜像 ID");
  const std::string wanted = strip_default_registry(reference);
  bool tagged = false;
  if (const json::Value* tags = member("RepoTags"); tags != nullptr && tags->is_array()) {
    tagged = std::ranges::any_of(*tags, [&](const json::Value& t) {
      return t.is_string() && strip_default_registry(t.get_ref<const std::string&>()) == wanted;
    });
  }
  if (!tagged) return std::unexpected("本地镜像不包含所请求的准确标签，请刷新列表");
  // A missing or non-string field is an empty optional, which compares unequal to the text, so it
  // is refused like a wrong platform.
  if (text_of(member("Os")) != "linux" || text_of(member("Architecture")) != "amd64") {
    return std::unexpected("镜像平台不是 linux/amd64，未确认为可用");
  }
  const auto parsed = parse_image_reference(reference);
  if (!parsed) return std::unexpected("镜像引用缺少标签");
  json::Value digests = json::Value::array();
  if (const json::Value* repo_digests = member("RepoDigests")) {
    std::size_t at = 0;
    // `at` is both the starting point and the place where the match is reported, so it must move
    // past each hit or the same entry would be found forever. With matches at 0 and 2 of three
    // entries, the searches start at 0, 1 and 3, and the last finds nothing.
    while (auto found = same_image_reference(*repo_digests, parsed->repository, at, &at)) {
      digests.push_back(std::move(*found));
      ++at;
    }
  }
  json::Value out = json::Value::object();
  out["digests"] = std::move(digests);
  out["id"] = std::string(*id);
  out["platform"] = "linux/amd64";
  out["reference"] = std::string(reference);
  return out;
}

}  // namespace vantreel::engine
