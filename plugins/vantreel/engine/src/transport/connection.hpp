// The Engine connection and the building blocks of every exchange on it.
// Only the transport's own sources include this header (it pulls in Beast).
//
// A connection is a Beast stream over a Unix socket whose expiry is the
// request deadline: every read and write on it fails with a timeout once the
// deadline has passed, so the exchange is never advanced past its deadline
// and each step can say what the timeout means at that point.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"
#include "transport/limiter.hpp"
#include "vantreel/engine/transport/request.hpp"

namespace vantreel::engine::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Clock = std::chrono::steady_clock;
using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor, beast::unlimited_rate_policy>;
using HttpRequest = http::request<http::string_body>;
using ReplyParser = http::response_parser<http::buffer_body>;

struct EngineConnection {
  EngineConnection(asio::any_io_executor executor, ConnectionLimiter::Permit permit, Clock::time_point deadline)
      : stream(std::move(executor)), buffer(kReadBufferBytes), permit(std::move(permit)), deadline(deadline) {}

  Stream stream;
  beast::flat_buffer buffer;
  ConnectionLimiter::Permit permit;
  Clock::time_point deadline;
};

inline constexpr std::string_view kConnectTimeout = "等待 Engine Unix socket 连接超时";
inline constexpr std::string_view kReplyTimeout = "等待 Engine HTTP 回执超时";

// Host "localhost"; Connection "close", or "Upgrade" with Upgrade "tcp";
// Content-Type "application/json" only with a body.
EngineResult<HttpRequest> build_engine_request(Method method, std::string_view target,
                                               std::optional<std::string> body, bool upgrade);

// Waits for a permit and connects the socket, both before `connect_deadline`;
// the connection then expires at `request_deadline`.
asio::awaitable<EngineResult<std::unique_ptr<EngineConnection>>> connect_engine_socket(
    const EngineClient& client, Clock::time_point connect_deadline, Clock::time_point request_deadline);

// Writes the request and reads the reply head.
asio::awaitable<EngineResult<std::unique_ptr<ReplyParser>>> send_on_connection(EngineConnection& connection,
                                                                               HttpRequest& request);

// "409 Conflict"; "<unknown status code>" for a code without a phrase.
std::string status_text(unsigned status);

Headers reply_headers(const ReplyParser& parser);

// The judgement of a reply whose status is not the expected one.
asio::awaitable<DockerError> read_error_reply(EngineConnection& connection, ReplyParser& parser, bool changes_state);

// Reads the body to its end within `limit` bytes. A timeout here is the
// request deadline of the frame.
asio::awaitable<EngineResult<std::string>> collect_limited_body(EngineConnection& connection, ReplyParser& parser,
                                                                std::size_t limit);

// The plain exchange on an open connection.
asio::awaitable<EngineResult<EngineReply>> exchange_engine_request(EngineConnection& connection, HttpRequest request,
                                                                   std::uint16_t expected_status, bool changes_state);

struct Deadlines {
  Clock::time_point request;
  Clock::time_point connect;
};
// The request deadline now + timeout, and the connect deadline at most 2 s
// after now.
Deadlines deadlines_for(std::chrono::nanoseconds timeout);

// The connection frame: connect, then run `exchange` on the connection; the
// connection and its permit are released when the frame ends.
template <class Exchange>
auto run_engine_exchange(const EngineClient& client, std::chrono::nanoseconds timeout, Exchange exchange)
    -> decltype(exchange(std::declval<EngineConnection&>())) {
  const Deadlines d = deadlines_for(timeout);
  auto connection = co_await connect_engine_socket(client, d.connect, d.request);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await exchange(**connection);
}

}  // namespace vantreel::engine::transport
