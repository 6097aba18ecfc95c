// One Engine call as its caller describes it, and the plain exchange:
// one new Unix-socket connection per request, one deadline for the whole
// call (permit, connect, request, reply head and body), the reply body
// bounded, and every failure classified by how far the request got.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json_read.hpp"
#include "core/json_record.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::engine {

enum class Method : std::uint8_t { Get, Post, Delete };

inline constexpr std::size_t kMaxTargetBytes = 8192;
inline constexpr std::size_t kMaxRequestBody = 1'048'576;
inline constexpr std::size_t kMaxReplyBody = 8'388'608;
inline constexpr std::size_t kMaxErrorBody = 16'384;
inline constexpr std::size_t kMaxErrorMessageChars = 1024;
inline constexpr std::size_t kReadBufferBytes = 32'768;
inline constexpr std::chrono::seconds kConnectBudget{2};

struct EngineRequest {
  std::chrono::nanoseconds timeout = kRequestTimeout;
  Method method = Method::Get;
  std::string target;               // already versioned
  std::optional<std::string> body;  // JSON
  std::uint16_t expected_status = 200;
};

// Reply headers as received, in order; names compared without case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct EngineReply {
  Headers headers;
  std::string body;
};

// The first value of a header, or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Some value of `name` that is visible ASCII (tab allowed) holds a
// comma-separated item equal to `token` (trimmed, ASCII case ignored).
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token);
// The text of a header value when every byte is visible ASCII or a tab.
std::optional<std::string_view> header_value_text(std::optional<std::string_view> value);

// Not empty, begins with "/" but not "//", at most 8192 bytes, every byte in
// 0x21..0x7E other than "#" and "\". Invalid "HTTP 请求目标无效" otherwise.
EngineResult<void> check_request_target(std::string_view target);

// Appends `bytes` when the buffer stays within 1 MiB; false otherwise,
// appending nothing.
bool write_bounded_body(std::string& buffer, std::string_view bytes);
inline constexpr std::string_view kBodyTooLarge = "Docker create 请求体超过上限";

// A request body as compact JSON text, within the body limit.
EngineResult<std::string> encode_body_text(std::string_view text);
template <class T, class C = core::json::Codec<T>>
EngineResult<std::string> encode_engine_body(const T& record) {
  return encode_body_text(core::json::write_text<T, C>(record));
}

// Reads one whole reply body as T; Protocol "Engine JSON 无法解码：{}".
DockerError decode_failure(std::string_view reason);
template <class T, class C = core::json::Codec<T>>
EngineResult<T> decode_engine_reply(std::string_view body) {
  auto r = core::json::read_text<T, C>(body);
  if (!r) return std::unexpected(decode_failure(r.error()));
  return std::move(*r);
}
EngineResult<core::json::Value> decode_engine_value(std::string_view body);

// The plain exchange: builds the request (plain form), connects within the
// earlier of the deadline and 2 s, sends it, requires the expected status
// and collects the body within 8 MiB.
boost::asio::awaitable<EngineResult<EngineReply>> send_engine_request(const EngineClient& client,
                                                                      EngineRequest request);

// GET of an already versioned path, 200 expected, the client's timeout.
boost::asio::awaitable<EngineResult<EngineReply>> engine_get(const EngineClient& client, std::string path);

}  // namespace vantreel::engine
