// The one handle to the Docker Engine: the socket path, the identity frozen
// by the first successful probe, 16 connection permits and the request
// timeout. Clones share the path, the identity slot and the permits; clients
// built separately from the same path share nothing and are each probed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vantreel/engine/error.hpp"

namespace vantreel::engine {

struct ApiVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  auto operator<=>(const ApiVersion&) const = default;
};

// The supported range of Engine API versions.
inline constexpr ApiVersion kMinApiVersion{1, 43};
inline constexpr ApiVersion kMaxApiVersion{1, 44};

struct EngineIdentity {
  ApiVersion api_version;
  std::string engine_id;
  bool operator==(const EngineIdentity&) const = default;
};

namespace transport {
class ConnectionLimiter;
}

inline constexpr std::size_t kConnectionPermits = 16;
inline constexpr std::chrono::seconds kRequestTimeout{10};

class EngineClient {
 public:
  // Clones share everything but the timeout, which is copied.
  EngineClient(const EngineClient&) = default;
  EngineClient& operator=(const EngineClient&) = default;

  const std::string& socket_path() const { return *shared_->socket_path; }
  std::chrono::nanoseconds request_timeout() const { return request_timeout_; }
  void set_request_timeout(std::chrono::nanoseconds timeout) { request_timeout_ = timeout; }

  // The frozen identity, or none before the first successful probe.
  std::optional<EngineIdentity> identity() const;
  // Sets the slot when it is empty; returns the identity the slot holds
  // afterwards (the given one, or the one an earlier probe froze).
  EngineIdentity freeze_identity(const EngineIdentity& identity) const;

  transport::ConnectionLimiter& limiter() const { return *shared_->limiter; }

 private:
  friend EngineResult<EngineClient> new_engine_client(std::string_view socket_path);
  struct Shared {
    std::shared_ptr<const std::string> socket_path;
    mutable std::mutex mutex;
    std::optional<EngineIdentity> identity;
    std::shared_ptr<transport::ConnectionLimiter> limiter;
  };
  explicit EngineClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
  std::chrono::nanoseconds request_timeout_ = kRequestTimeout;
};

// Accepts a non-empty path that begins with "/" and holds no NUL byte;
// connects nothing.
EngineResult<EngineClient> new_engine_client(std::string_view socket_path);

// "/v{api}" + path once the identity is frozen; Connect "未完成本机 Engine 身份探测" before.
EngineResult<std::string> versioned_path(const EngineClient& client, std::string_view path);

// Canonical decimal 0..65535: no sign, no leading zero (but "0" itself).
std::optional<std::uint16_t> parse_version_number(std::string_view text);
// major "." minor; Protocol "Engine API 版本格式无效" otherwise.
EngineResult<ApiVersion> parse_api_version(std::string_view text);
std::string format_api_version(ApiVersion version);

// Unreserved bytes copied, every other byte as %XX (upper-case hex).
std::string percent_encode_query(std::string_view value);

}  // namespace vantreel::engine
