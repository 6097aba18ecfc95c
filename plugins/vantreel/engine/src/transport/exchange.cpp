// The plain exchange and its building blocks.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "vantreel/engine/records.hpp"
#include "core/utf8.hpp"
#include "transport/connection.hpp"

namespace vantreel::engine {

namespace {

// Folds only A to Z, independent of locale. Other bytes must match exactly, and texts of different
// lengths are unequal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Accepts printable ASCII, space and tab. An empty value passes.
bool visible_text(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7E) || u == '\t';
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first match wins when a name is repeated. The view points into headers, so it must not
// outlive them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Goes through repeated fields of the same name as well as comma lists within one value. In
// "keep-alive, Upgrade" the second piece is trimmed to "Upgrade" and matches "upgrade". A value
// with any byte outside visible text is skipped whole.
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : headers) {
    if (!ascii_iequal(k, name) || !visible_text(v)) continue;
    std::string_view rest = v;
    while (true) {
      const auto comma = rest.find(',');
      // Without a further comma, substr takes all that remains, so the last piece is tested before
      // the loop ends.
      if (ascii_iequal(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// An absent header and one with bytes outside visible text both give nullopt, so a comparison with
// an expected value fails for either.
std::optional<std::string_view> header_value_text(std::optional<std::string_view> value) {
  if (!value || !visible_text(*value)) return std::nullopt;
  return value;
}

EngineResult<void> check_request_target(std::string_view target) {
  // The byte range shuts out space, CR and LF, which would break up the request line, and
  // non-ASCII text, which has to arrive percent-encoded. A leading "//" is refused because it can
  // be read as the start of an authority.
  const bool ok = !target.empty() && target.front() == '/' && !target.starts_with("//") &&
                  target.size() <= kMaxTargetBytes && std::ranges::all_of(target, [](char c) {
                    const auto u = static_cast<unsigned char>(c);
                    return u >= 0x21 && u <= 0x7E && c != '#' && c != '\\';
                  });
  if (!ok) return std::unexpected(DockerError::invalid("HTTP 请求目标无效"));
  return {};
}

bool write_bounded_body(std::string& buffer, std::string_view bytes) {
  // The first test keeps the subtraction from wrapping, and the second avoids a sum that could
  // overflow. If the limit were 100, a buffer of 60 would refuse 50 more bytes, since 60 > 50. A
  // refusal leaves the buffer unchanged.
  if (bytes.size() > kMaxRequestBody || buffer.size() > kMaxRequestBody - bytes.size()) return false;
  buffer.append(bytes);
  return true;
}

EngineResult<std::string> encode_body_text(std::string_view text) {
  std::string body;
  if (!write_bounded_body(body, text)) {
    return std::unexpected(DockerError::invalid(fmt::format("Engine JSON 请求无法编码：{}", kBodyTooLarge)));
  }
  return body;
}

DockerError decode_failure(std::string_view reason) {
  return DockerError::protocol(fmt::format("Engine JSON 无法解码：{}", reason));
}

EngineResult<core::json::Value> decode_engine_value(std::string_view body) {
  auto v = core::json::parse_value(body);
  if (!v) return std::unexpected(decode_failure(v.error()));
  return std::move(*v);
}

namespace transport {

EngineResult<HttpRequest> build_engine_request(Method method, std::string_view target,
                                               std::optional<std::string> body, bool upgrade) {
  if (auto ok = check_request_target(target); !ok) return std::unexpected(std::move(ok.error()));
  try {
    const http::verb verb = method == Method::Get    ? http::verb::get
                            : method == Method::Post ? http::verb::post
                                                     : http::verb::delete_;
    // 11 is Beast's notation for HTTP/1.1.
    HttpRequest request(verb, target, 11);
    request.set(http::field::host, "localhost");
    if (upgrade) {
      request.set(http::field::connection, "Upgrade");
      request.set(http::field::upgrade, "tcp");
    } else {
      request.set(http::field::connection, "close");
    }
    if (body) {
      request.set(http::field::content_type, "application/json");
      request.body() = std::move(*body);
    }
    // Derives Content-Length from the body, so it must come after the body is set. A POST without
    // a body still gets a length of 0.
    request.prepare_payload();
    return request;
  } catch (const std::exception& e) {
    return std::unexpected(DockerError::invalid(fmt::format("HTTP 请求无法编码：{}", e.what())));
  }
}

Deadlines deadlines_for(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  const auto request = now + std::chrono::duration_cast<Clock::duration>(timeout);
  // The connect deadline never lies beyond the request deadline. With a budget of 2 s, a 500 ms
  // timeout gives 500 ms for both, while a 30 s timeout gives 2 s to connect and 30 s in all.
  return Deadlines{request, std::min(request, now + Clock::duration(kConnectBudget))};
}

asio::awaitable<EngineResult<std::unique_ptr<EngineConnection>>> connect_engine_socket(
    const EngineClient& client, Clock::time_point connect_deadline, Clock::time_point request_deadline) {
  // Waiting for the permit comes before any socket is opened, so queued callers hold no
  // descriptor. The connection then owns the permit until it is destroyed.
  auto permit = co_await client.limiter().acquire(connect_deadline);
  if (!permit) co_return std::unexpected(DockerError::connect(std::string(kConnectTimeout)));
  auto connection = std::make_unique<EngineConnection>(co_await asio::this_coro::executor, std::move(*permit),
                                                       request_deadline);
  // A path too long for a socket address throws from the endpoint; it is a
  // connect failure like any other.
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(client.socket_path());
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(
        DockerError::connect(fmt::format("无法连接 Engine Unix socket：{}", e.code().message())));
  }
  // A Unix stream connect does not wait in non-blocking mode: it is made
  // or refused at once. It is made here by hand, because Asio takes the
  // refusal of a full accept queue (EAGAIN) for a connect in progress and
  // then reports a socket that never connected as connected.
  boost::system::error_code ec;
  auto& socket = connection->stream.socket();
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec && ::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    // errno is taken right after connect, before another call can overwrite it. The later steps
    // run only while ec is clear, so the first failure is the one reported.
    ec.assign(errno, boost::system::system_category());
  }
  if (!ec) socket.non_blocking(false, ec);
  if (ec) co_return std::unexpected(DockerError::connect(fmt::format("无法连接 Engine Unix socket：{}", ec.message())));
  // This is one fixed point in time for the whole exchange, not a fresh timeout for each read or
  // write.
  connection->stream.expires_at(request_deadline);
  co_return connection;
}

namespace {

// Used when writing the request or reading the reply head fails. The Engine may already have acted
// on the request by then, so the outcome is uncertain in both cases.
DockerError interrupted(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return DockerError::uncertain(std::string(kReplyTimeout));
  return DockerError::uncertain(fmt::format("Engine HTTP 请求或响应中断：{}", ec.message()));
}

// Declared means the Content-Length was over the limit and no body was read. Broken means a read
// failed or the bytes received went over the limit.
enum class BodyFault { None, Declared, Broken, Timeout };

struct BodyOutcome {
  BodyFault fault = BodyFault::None;
  std::string data;  // the body, or the description of a broken body
};

// Gathers the body chunk by chunk and reports a fault as a value, so that each caller can word its
// own error. The data is a usable body only when the fault is None; after a timeout it holds just
// the part that arrived.
asio::awaitable<BodyOutcome> read_body(EngineConnection& connection, ReplyParser& parser, std::size_t limit) {
  BodyOutcome out;
  if (auto declared = parser.content_length(); declared && *declared > limit) {
    out.fault = BodyFault::Declared;
    co_return out;
  }
  // The declared length is known to be within the limit here, so the reservation is bounded too.
  if (auto declared = parser.content_length()) out.data.reserve(static_cast<std::size_t>(*declared));
  std::array<char, 65536> chunk;
  // A reply without a body is done as soon as its head is parsed, so the loop is skipped and the
  // data stays empty.
  while (!parser.is_done()) {
    // The parser writes into this memory and changes both fields as it goes, so they are set again
    // before each read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(connection.stream, connection.buffer, parser,
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Size comes back as the room left over: if 65000 of 65536 remain, 536 bytes arrived.
    const std::size_t got = chunk.size() - parser.get().body().size;
    // Checked before the append and before ec, so the data never grows past the limit. A body of
    // exactly the limit is accepted.
    if (out.data.size() + got > limit) {
      out.fault = BodyFault::Broken;
      out.data = "length limit exceeded";
      co_return out;
    }
    out.data.append(chunk.data(), got);
    // need_buffer only says that the chunk is full and more body follows. It has to be handled
    // before the general error test, which would take it for a broken body.
    if (ec == http::error::need_buffer) continue;
    if (ec == beast::error::timeout) {
      out.fault = BodyFault::Timeout;
      co_return out;
    }
    if (ec) {
      out.fault = BodyFault::Broken;
      out.data = ec.message();
      co_return out;
    }
  }
  co_return out;
}

// Callers rule out None first; it shares the timeout branch only so that the switch covers every
// value.
DockerError body_error(const BodyOutcome& outcome, std::size_t limit) {
  switch (outcome.fault) {
    case BodyFault::Declared:
      return DockerError::uncertain(fmt::format("Engine HTTP 声明的响应体超过 {} 字节限制", limit));
    case BodyFault::Broken:
      return DockerError::uncertain(fmt::format("Engine HTTP 响应体中断或超过 {} 字节限制：{}", limit, outcome.data));
    case BodyFault::Timeout:
    case BodyFault::None:
      break;
  }
  return DockerError::uncertain(std::string(kReplyTimeout));
}

}  // namespace

// Bytes read past the head stay in the connection's buffer, where read_body or the attach exchange
// picks them up. The same buffer must therefore be used for the rest of the reply.
asio::awaitable<EngineResult<std::unique_ptr<ReplyParser>>> send_on_connection(EngineConnection& connection,
                                                                               HttpRequest& request) {
  auto [write_error, written] =
      co_await http::async_write(connection.stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) co_return std::unexpected(interrupted(write_error));
  auto parser = std::make_unique<ReplyParser>();
  parser->header_limit(static_cast<std::uint32_t>(kReadBufferBytes));
  // Beast's own body limit is lifted so that the limit passed to read_body is the one that
  // applies.
  parser->body_limit(boost::none);
  auto [read_error, read] = co_await http::async_read_header(connection.stream, connection.buffer, *parser,
                                                             asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (read_error) co_return std::unexpected(interrupted(read_error));
  co_return parser;
}

std::string status_text(unsigned status) {
  // Where Beast's table and the IANA registry differ, the registry wins.
  switch (status) {
    case 103:
      return "103 Early Hints";
    case 413:
      return "413 Content Too Large";
    case 422:
      return "422 Unprocessable Content";
    case 425:
      return "425 Too Early";
    case 444:
    case 499:
    case 599:
      return fmt::format("{} <unknown status code>", status);
    default:
      break;
  }
  const auto known = http::int_to_status(status);
  // Codes are padded to three digits, so 99 would read "099".
  if (known == http::status::unknown) return fmt::format("{:03} <unknown status code>", status);
  const auto reason = http::obsolete_reason(known);
  return fmt::format("{:03} {}", status, std::string_view(reason.data(), reason.size()));
}

// Copies names and values, so the result can outlive the parser. Repeated fields stay separate
// entries, which is why header_has_token looks at all of them.
Headers reply_headers(const ReplyParser& parser) {
  Headers headers;
  for (const auto& f : parser.get()) {
    headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return headers;
}

asio::awaitable<DockerError> read_error_reply(EngineConnection& connection, ReplyParser& parser, bool changes_state) {
  const unsigned status = parser.get().result_int();
  // A 1xx or 2xx is not a refusal, so a state-changing request may have taken effect and its
  // outcome is uncertain. For a plain read it is only a protocol error. The body is not read in
  // either case.
  if (status >= 100 && status <= 299) {
    std::string text = fmt::format("Engine 返回非预期的 HTTP {}", status_text(status));
    co_return changes_state ? DockerError::uncertain(std::move(text)) : DockerError::protocol(std::move(text));
  }
  // From here on, a body that is late, cut off or too long gives an uncertain error that still
  // names the status, even for a GET. Only a body read in full leads to an HTTP error.
  BodyOutcome body = co_await read_body(connection, parser, kMaxErrorBody);
  if (body.fault == BodyFault::Timeout) {
    co_return DockerError::uncertain(fmt::format("已收到 Engine HTTP {}，但等待错误回执正文超时", status_text(status)));
  }
  if (body.fault != BodyFault::None) {
    co_return DockerError::uncertain(fmt::format("已收到 Engine HTTP {}，但错误回执不完整：{}", status_text(status),
                                                 to_string(body_error(body, kMaxErrorBody))));
  }
  std::string text;
  // The message of a decoded ErrorBody is preferred; a body of another shape is used as text.
  if (auto message = read_error_body(body.data)) {
    text = std::move(*message);
  } else {
    text = core::utf8_lossy(body.data);
  }
  std::string cleaned;
  clean_engine_text(text, kMaxErrorMessageChars, cleaned);
  // The test runs on the cleaned text because that is what the error carries, so a message that
  // cleaning leaves blank also gets the placeholder.
  if (core::is_blank(cleaned)) cleaned = "无错误详情";
  co_return DockerError::http(static_cast<std::uint16_t>(status), std::move(cleaned));
}

asio::awaitable<EngineResult<std::string>> collect_limited_body(EngineConnection& connection, ReplyParser& parser,
                                                                std::size_t limit) {
  BodyOutcome body = co_await read_body(connection, parser, limit);
  if (body.fault != BodyFault::None) co_return std::unexpected(body_error(body, limit));
  co_return std::move(body.data);
}

asio::awaitable<EngineResult<EngineReply>> exchange_engine_request(EngineConnection& connection, HttpRequest request,
                                                                   std::uint16_t expected_status, bool changes_state) {
  auto parser = co_await send_on_connection(connection, request);
  if (!parser) co_return std::unexpected(std::move(parser.error()));
  // Only the exact expected status counts as success; a 200 where 204 is expected goes to
  // read_error_reply.
  if ((*parser)->get().result_int() != expected_status) {
    co_return std::unexpected(co_await read_error_reply(connection, **parser, changes_state));
  }
  auto body = co_await collect_limited_body(connection, **parser, kMaxReplyBody);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return EngineReply{reply_headers(**parser), std::move(*body)};
}

}  // namespace transport

boost::asio::awaitable<EngineResult<EngineReply>> send_engine_request(const EngineClient& client,
                                                                      EngineRequest request) {
  // The request is built before connecting, so an invalid target fails without taking a permit or
  // opening a socket. Only the body is moved out, and the other fields are still read below.
  auto built = transport::build_engine_request(request.method, request.target, std::move(request.body), false);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Each method other than GET counts as changing state, which decides how read_error_reply judges
  // an unexpected success status.
  const bool changes_state = request.method != Method::Get;
  co_return co_await transport::run_engine_exchange(
      client, request.timeout,
      [&](transport::EngineConnection& connection) -> boost::asio::awaitable<EngineResult<EngineReply>> {
        // The lambda refers to locals of this coroutine, which stay alive while the frame is
        // awaited. Moving the built request out means the exchange runs once.
        return transport::exchange_engine_request(connection, std::move(*built), request.expected_status,
                                                  changes_state);
      });
}

// Accepts only 200. As a GET changes no state, any other 2xx is a protocol error, not an uncertain
// outcome.
boost::asio::awaitable<EngineResult<EngineReply>> engine_get(const EngineClient& client, std::string path) {
  EngineRequest request;
  request.timeout = client.request_timeout();
  request.method = Method::Get;
  request.target = std::move(path);
  request.expected_status = 200;
  co_return co_await send_engine_request(client, std::move(request));
}

}  // namespace vantreel::engine
