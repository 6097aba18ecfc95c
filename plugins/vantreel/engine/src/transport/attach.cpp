// The attach upgrade exchange and the raw stream it hands over.
#include "vantreel/engine/attach.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "transport/connection.hpp"
#include "vantreel/engine/containers.hpp"

namespace vantreel::engine {

namespace asio = boost::asio;

// Bytes that came in with the reply head are handed out first, and pending_at counts how many of
// them are gone. The socket is read only once they are used up, which keeps the output in order.
struct RawStream::Impl {
  Impl(asio::local::stream_protocol::socket socket, std::string pending)
      : socket(std::move(socket)), pending(std::move(pending)) {}
  asio::local::stream_protocol::socket socket;
  std::string pending;  // bytes received with the reply head
  std::size_t pending_at = 0;
};

RawStream::RawStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// destroy it. A moved-from stream has a null impl_, so its other methods must not be called.
RawStream::RawStream(RawStream&&) noexcept = default;
RawStream& RawStream::operator=(RawStream&&) noexcept = default;
RawStream::~RawStream() = default;

asio::awaitable<std::expected<std::size_t, std::error_code>> RawStream::read_some(std::span<char> buffer) {
  if (impl_->pending_at < impl_->pending.size()) {
    // One call never mixes pending bytes with socket bytes. With 10 pending and a buffer of 4,
    // three reads give 4, 4 and 2 bytes.
    const std::size_t n = std::min(buffer.size(), impl_->pending.size() - impl_->pending_at);
    std::memcpy(buffer.data(), impl_->pending.data() + impl_->pending_at, n);
    impl_->pending_at += n;
    // The swap gives the storage back, which clear() need not do. pending_at is then above the new
    // size of 0, so later reads go to the socket.
    if (impl_->pending_at == impl_->pending.size()) std::string().swap(impl_->pending);
    co_return n;
  }
  auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  // End of stream is a result of zero bytes, not an error. Callers should pass a non-empty buffer,
  // or zero loses that meaning.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return n;
}

asio::awaitable<std::expected<void, std::error_code>> RawStream::write_all(std::string_view bytes) {
  // The bytes are not copied, so the caller keeps them alive until this finishes. After an error,
  // part of them may already have been sent.
  auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return std::expected<void, std::error_code>{};
}

// Ends the input the peer sees while the receiving side stays open, so remaining output can still
// be read.
void RawStream::shutdown_write() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

void RawStream::close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

namespace transport {

namespace {

constexpr std::string_view kBadUpgrade = "Engine attach 未返回合法的 Docker 原始 TTY 升级响应";

asio::awaitable<EngineResult<RawStream>> attach_exchange(EngineConnection& connection, HttpRequest request) {
  auto parser = co_await send_on_connection(connection, request);
  if (!parser) co_return std::unexpected(std::move(parser.error()));
  // Passing true marks the request as state-changing, so an unexpected 200 is reported as
  // uncertain, not as a protocol error.
  if ((*parser)->get().result_int() != 101) {
    co_return std::unexpected(co_await read_error_reply(connection, **parser, true));
  }
  const Headers headers = reply_headers(**parser);
  const auto content_type = header_value_text(find_header(headers, "content-type"));
  // The content type must match exactly, and a missing one compares unequal. A length or transfer
  // coding is refused because the bytes after the head are a raw stream, not a framed HTTP body.
  const bool valid = header_has_token(headers, "connection", "upgrade") && header_has_token(headers, "upgrade", "tcp") &&
                     content_type == "application/vnd.docker.raw-stream" &&
                     !find_header(headers, "transfer-encoding") && !find_header(headers, "content-length");
  if (!valid) co_return std::unexpected(DockerError::protocol(std::string(kBadUpgrade)));
  // The stream leaves the request deadline behind; what the buffer already
  // holds after the head is the stream's first output.
  connection.stream.expires_never();
  const auto data = connection.buffer.data();
  // The bytes are copied before consume drops them, and the buffer itself goes away with the
  // connection.
  std::string pending(static_cast<const char*>(data.data()), data.size());
  connection.buffer.consume(data.size());
  // The socket leaves the connection and so outlives the frame. The permit stays behind and is
  // released with the connection, so an open raw stream does not hold one.
  auto socket = connection.stream.release_socket();
  if (!socket.is_open()) {
    co_return std::unexpected(DockerError::uncertain(fmt::format("Docker TTY 升级失败：{}", "socket closed")));
  }
  co_return RawStream(std::make_unique<RawStream::Impl>(std::move(socket), std::move(pending)));
}

}  // namespace

}  // namespace transport

asio::awaitable<EngineResult<RawStream>> attach_container(const EngineClient& client, std::string_view id,
                                                          bool stdin) {
  if (!is_container_id(id)) co_return std::unexpected(DockerError::invalid(std::string(kBadContainerId)));
  auto target = versioned_path(client, fmt::format("/containers/{}/attach?stream=true&logs=false&stdin={}&stdout=true"
                                                   "&stderr=true",
                                                   id, stdin ? "true" : "false"));
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto request = transport::build_engine_request(Method::Post, *target, std::nullopt, true);
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return co_await transport::run_engine_exchange(
      client, client.request_timeout(),
      [&](transport::EngineConnection& connection) -> asio::awaitable<EngineResult<RawStream>> {
        // The lambda uses this coroutine's locals by reference, which works because the exchange
        // is awaited before they go away. The request is moved out, so the exchange can run only
        // once.
        return transport::attach_exchange(connection, std::move(*request));
      });
}

}  // namespace vantreel::engine
