// The error of every Engine call. Its kind says how far the request got:
//   Invalid    refused before any connection was opened;
//   Connect    the request was not sent (no connection, client not usable);
//   Uncertain  the request may have reached the Engine; outcome unknown;
//   Http       the Engine answered with an unexpected status outside 1xx/2xx;
//   Protocol   the reply (or data to check) does not fit what is expected.
// Invalid, Connect and Http 400-599 are definite failures: the request did
// not take effect. Everything else leaves the outcome open, and the request
// must never be sent again.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "vantreel/records/action_error.hpp"

namespace vantreel::engine {

enum class DockerErrorKind : std::uint8_t { Invalid, Connect, Uncertain, Http, Protocol };

class DockerError {
 public:
  static DockerError invalid(std::string message) { return {DockerErrorKind::Invalid, 0, std::move(message)}; }
  static DockerError connect(std::string message) { return {DockerErrorKind::Connect, 0, std::move(message)}; }
  static DockerError uncertain(std::string message) { return {DockerErrorKind::Uncertain, 0, std::move(message)}; }
  static DockerError http(std::uint16_t status, std::string message) {
    return {DockerErrorKind::Http, status, std::move(message)};
  }
  static DockerError protocol(std::string message) { return {DockerErrorKind::Protocol, 0, std::move(message)}; }

  DockerErrorKind kind() const { return kind_; }
  // The HTTP status of an Http error; 0 for the other kinds.
  std::uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }

  // Invalid, Connect, or Http with a status from 400 to 599: the request did
  // not take effect.
  bool is_definite() const;

  bool operator==(const DockerError&) const = default;

 private:
  DockerError(DockerErrorKind kind, std::uint16_t status, std::string message)
      : kind_(kind), status_(status), message_(std::move(message)) {}

  DockerErrorKind kind_;
  std::uint16_t status_;
  std::string message_;
};

template <class T>
using EngineResult = std::expected<T, DockerError>;

// The display text: the kind's prefix followed by the payload.
void format_docker_error(std::string& out, const DockerError& error);
std::string to_string(const DockerError& error);
// Debug rendering: Invalid("…"), Http { status: 404, message: "…" }.
std::string debug_string(const DockerError& error);
std::ostream& operator<<(std::ostream& os, const DockerError& error);

// "Docker Engine：" and the display text, kind Unavailable.
ActionError wrap_engine_error(DockerError error);

// Appends at most `budget` characters (code points) of `text` to `out`, each
// character up to U+001F and from U+007F to U+009F replaced by a space. The
// text is valid UTF-8.
void clean_engine_text(std::string_view text, std::size_t budget, std::string& out);

// The messages shared by several operations.
inline constexpr std::string_view kNotProbed = "未完成本机 Engine 身份探测";
inline constexpr std::string_view kBadContainerId = "此操作只接受 64 位小写十六进制容器 ID";

}  // namespace vantreel::engine
