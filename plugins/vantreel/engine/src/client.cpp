/*
 * Sets up the state that copies of an Engine client share and builds the versioned paths its
 * requests use. A client starts without an identity; once one has been frozen, versioned_path can
 * put its API version in front of a path, and before that it fails. The mutex guards the identity.
 * The remaining functions parse version texts and encode query values.
 */
#include "vantreel/engine/client.hpp"

#include <charconv>

#include <fmt/format.h>

#include "transport/limiter.hpp"

namespace vantreel::engine {

std::optional<EngineIdentity> EngineClient::identity() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->identity;
}

// The first identity wins. Test and store happen under one lock, so two concurrent probes both get
// the same stored value back, which a caller can compare with its own.
EngineIdentity EngineClient::freeze_identity(const EngineIdentity& identity) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->identity) shared_->identity = identity;
  return *shared_->identity;
}

EngineResult<EngineClient> new_engine_client(std::string_view socket_path) {
  if (socket_path.empty() || socket_path.front() != '/' || socket_path.find('\0') != std::string_view::npos) {
    return std::unexpected(DockerError::invalid("Engine 地址必须是本机 Unix socket 的绝对路径"));
  }
  auto shared = std::make_shared<EngineClient::Shared>();
  shared->socket_path = std::make_shared<const std::string>(socket_path);
  shared->limiter = std::make_shared<transport::ConnectionLimiter>(kConnectionPermits);
  return EngineClient(std::move(shared));
}

// With API version 1.43, "/info" becomes "/v1.43/info".
EngineResult<std::string> versioned_path(const EngineClient& client, std::string_view path) {
  auto identity = client.identity();
  if (!identity) return std::unexpected(DockerError::connect(std::string(kNotProbed)));
  std::string out = "/v";
  out += format_api_version(identity->api_version);
  out += path;
  return out;
}

// Takes plain decimal from 0 to 65535: "0" passes, "043" and "65536" do not. Five digits at most
// keep the value within unsigned.
std::optional<std::uint16_t> parse_version_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits at the first dot, so "1.4.3" fails on its minor part "4.3".
EngineResult<ApiVersion> parse_api_version(std::string_view text) {
  const auto dot = text.find('.');
  if (dot != std::string_view::npos) {
    auto major = parse_version_number(text.substr(0, dot));
    auto minor = parse_version_number(text.substr(dot + 1));
    if (major && minor) return ApiVersion{*major, *minor};
  }
  return std::unexpected(DockerError::protocol("Engine API 版本格式无效"));
}

std::string format_api_version(ApiVersion version) { return fmt::format("{}.{}", version.major, version.minor); }

std::string percent_encode_query(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Bytes above 0x7F would be negative in a signed char and index kHex wrongly after the shift.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace vantreel::engine
