/*
 * Classifies, prints and wraps failures of Docker Engine requests, and makes text from the Engine
 * fit for a single line. The error kind drives everything: it decides whether the outcome of a
 * request is known, and it selects the wording for users and the debug form for logs and streams.
 * Both to_string and wrap_engine_error build on format_docker_error, which appends to its output
 * instead of replacing it.
 */
#include "vantreel/engine/error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "core/debug_string.hpp"

namespace vantreel::engine {

// True when the outcome is known: the request was invalid, was not dispatched, or was answered
// with an error status. For Http only 400 to 599 counts, so 404 and 500 are definite while 302 is
// not. Uncertain and Protocol leave open whether the Engine acted, so a caller must not assume
// that nothing happened.
bool DockerError::is_definite() const {
  switch (kind_) {
    case DockerErrorKind::Invalid:
    case DockerErrorKind::Connect:
      return true;
    case DockerErrorKind::Http:
      return status_ >= 400 && status_ <= 599;
    case DockerErrorKind::Uncertain:
    case DockerErrorKind::Protocol:
      return false;
  }
  // Reached only by a value outside the enumerators; treating it as not definite is the cautious
  // answer.
  return false;
}

void format_docker_error(std::string& out, const DockerError& error) {
  switch (error.kind()) {
    case DockerErrorKind::Invalid:
      fmt::format_to(std::back_inserter(out), "Docker 请求参数无效：{}", error.message());
      return;
    case DockerErrorKind::Connect:
      fmt::format_to(std::back_inserter(out), "Docker 请求未派发：{}", error.message());
      return;
    case DockerErrorKind::Uncertain:
      fmt::format_to(std::back_inserter(out), "Docker 请求已尝试派发，结果未知：{}", error.message());
      return;
    case DockerErrorKind::Http:
      fmt::format_to(std::back_inserter(out), "Docker 返回 HTTP {}：{}", error.status(), error.message());
      return;
    case DockerErrorKind::Protocol:
      fmt::format_to(std::back_inserter(out), "Docker 协议或响应数据不符：{}", error.message());
      return;
  }
}

std::string to_string(const DockerError& error) {
  std::string out;
  format_docker_error(out, error);
  return out;
}

std::string debug_string(const DockerError& error) {
  std::string out;
  // Covers the kinds that carry nothing but a message, giving Kind(message); Http is written apart
  // because it also has a status.
  auto simple = [&](std::string_view name) {
    out += name;
    out += '(';
    core::append_debug_string(out, error.message());
    out += ')';
  };
  switch (error.kind()) {
    case DockerErrorKind::Invalid:
      simple("Invalid");
      break;
    case DockerErrorKind::Connect:
      simple("Connect");
      break;
    case DockerErrorKind::Uncertain:
      simple("Uncertain");
      break;
    case DockerErrorKind::Protocol:
      simple("Protocol");
      break;
    case DockerErrorKind::Http:
      // The doubled brace is fmt's escape for one literal brace, whereas the closing brace below
      // is appended as plain text and stays single.
      fmt::format_to(std::back_inserter(out), "Http {{ status: {}, message: ", error.status());
      core::append_debug_string(out, error.message());
      out += " }";
      break;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const DockerError& error) { return os << debug_string(error); }

// Each kind becomes Unavailable, so the difference between a definite and an unknown outcome
// survives only in the message text. Code that depends on is_definite has to ask before wrapping.
ActionError wrap_engine_error(DockerError error) {
  std::string message = "Docker Engine：";
  format_docker_error(message, error);
  return ActionError{ActionErrorKind::Unavailable, std::move(message)};
}

// Appends at most `budget` characters of `text`, counted as UTF-8 sequences and not bytes, with
// control characters turned into spaces. With a budget of 3, "a\nbc" adds "a b". Sequence length
// comes from the lead byte alone, so malformed bytes are copied through, not repaired.
void clean_engine_text(std::string_view text, std::size_t budget, std::string& out) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < budget) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // A sequence cut off at the end of the text is shortened to the bytes that remain, which keeps
    // the index from passing the end.
    if (i + len > text.size()) len = text.size() - i;
    ++count;
    if (lead <= 0x1F || lead == 0x7F) {
      out += ' ';
    } else if (lead == 0xC2 && len == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

}  // namespace vantreel::engine
