// The pull exchange: the Engine re-check and the progress stream on one
// connection.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "transport/connection.hpp"
#include "transport/keep_alive.hpp"
#include "vantreel/engine/images/pull.hpp"

namespace vantreel::engine {

namespace json = core::json;
namespace asio = boost::asio;
using transport::Clock;
using transport::EngineConnection;

namespace {

// The check itself; the caller bounds it in time.
asio::awaitable<EngineResult<void>> recheck_steps(EngineConnection& connection, const EngineClient& client,
                                                  std::string_view engine_id) {
  auto path = versioned_path(client, "/info");
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Keep-alive is requested because the pull has to follow on this same socket.
  auto request = transport::build_keep_alive_request(Method::Get, *path);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto parser = co_await transport::send_on_connection(connection, *request);
  if (!parser) co_return std::unexpected(DockerError::connect("更新前无法确认目标 Engine，请重新探测"));
  const unsigned status = (*parser)->get().result_int();
  const std::size_t limit = status == 200 ? kMaxReplyBody : kMaxErrorBody;
  auto body = co_await transport::collect_limited_body(connection, **parser, limit);
  // The status is judged before the body result, so a refused probe gets the probe message even if
  // its error body could not be read.
  if (status != 200) co_return std::unexpected(DockerError::protocol("更新前 Engine 探测失败"));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto info = json::parse_value(*body);
  if (!info) co_return std::unexpected(DockerError::protocol("更新前 Engine 身份回执无效"));
  if (auto refused = read_info_platform(*info, engine_id)) co_return std::unexpected(DockerError::protocol(*refused));
  // Opening a new connection for the pull could reach a different Engine than the one just
  // identified, so a closing connection ends the attempt.
  if (!transport::connection_reusable(**parser)) {
    co_return std::unexpected(DockerError::connect("更新前与目标 Engine 的连接已关闭，未拉取"));
  }
  co_return EngineResult<void>{};
}

}  // namespace

// Sends GET /info on the pull's connection within the client's request
// timeout and compares the Engine with the expected ID; nothing of the pull
// is sent when it fails.
asio::awaitable<EngineResult<void>> recheck_engine_before_pull(EngineConnection& connection,
                                                               const EngineClient& client,
                                                               std::string_view engine_id) {
  if (!client.identity()) co_return std::unexpected(DockerError::connect(std::string(kNotProbed)));
  // The check gets the shorter of two limits: with 10 seconds of request timeout and 30 minutes
  // left for the pull, it must finish within 10 seconds.
  const auto bound = std::min(connection.deadline,
                              Clock::now() + std::chrono::duration_cast<Clock::duration>(client.request_timeout()));
  connection.stream.expires_at(bound);
  auto checked = co_await recheck_steps(connection, client, engine_id);
  // Restored on success and failure alike; otherwise the long progress stream would be cut off at
  // the short limit.
  connection.stream.expires_at(connection.deadline);
  // The pull has not been sent yet, so a timeout here is a connect error rather than an uncertain
  // outcome.
  if (!checked && Clock::now() >= bound) co_return std::unexpected(DockerError::connect("更新前核对 Engine 超时，未拉取"));
  co_return checked;
}

namespace {

// Limits how often the sink is called. Skipped steps lose no bytes, because the state holds a
// running total that the next report carries, though a short phase may go unreported.
class ProgressReporter {
 public:
  explicit ProgressReporter(PullProgressSink sink) : sink_(std::move(sink)) {}

  void step(std::string_view phase, const PullProgressState& state) {
    const auto now = Clock::now();
    // The first report passes because last_ is empty, and a finished state passes however soon it
    // comes.
    if (last_ && now - *last_ < kPullReportInterval && !state.finished) return;
    if (sink_) sink_(PullProgressReport{phase, state.total});
    last_ = now;
  }

 private:
  PullProgressSink sink_;
  std::optional<Clock::time_point> last_;
};

// Carries parsing state from one read to the next. The buffer holds the start of a line whose
// newline has not arrived yet, and strict follows the request's update flag.
struct LineReader {
  PullProgressState state;
  std::string buffer;
  bool strict = false;
};

// Takes one piece of the body; an error ends the pull.
std::optional<DockerError> take_piece(LineReader& reader, ProgressReporter& reporter, std::string_view piece) {
  while (!piece.empty()) {
    const auto newline = piece.find('\n');
    const std::size_t take = newline == std::string_view::npos ? piece.size() : newline + 1;
    // Tested before appending and with the newline counted, so an endless line cannot grow the
    // buffer past the limit.
    if (reader.buffer.size() + take > kMaxPullLine) return DockerError::uncertain("拉取回执过长，已断开");
    reader.buffer.append(piece.substr(0, take));
    piece.remove_prefix(take);
    // The rest of the piece is an unfinished line. After `{"status":"a"}\n{"sta`, the first line
    // has been parsed and `{"sta` waits for the next read.
    if (newline == std::string_view::npos) break;
    PullLineResult result = parse_pull_progress(reader.state, reader.buffer, reader.strict);
    reader.buffer.clear();
    if (const auto* phase = std::get_if<PullPhase>(&result)) {
      reporter.step(phase->name, reader.state);
    } else if (const auto* registry = std::get_if<PullRegistryError>(&result)) {
      // The registry has given a definite answer, so this is a protocol error in strict mode too.
      return DockerError::protocol(registry->message);
    } else {
      const auto& malformed = std::get<PullMalformed>(result);
      // For an update a garbled line leaves the result open, hence the uncertain error; a first
      // pull reports the same fault as a protocol error.
      if (reader.strict) {
        return DockerError::uncertain(fmt::format("{}，请核对原任务与本地标签，不要重发", malformed.message));
      }
      return DockerError::protocol(malformed.message);
    }
  }
  return std::nullopt;
}

asio::awaitable<EngineResult<void>> pull_on_connection(EngineConnection& connection, const EngineClient& client,
                                                       const PullRequest& pull, std::string target, PullProgressSink sink) {
  // The identity check comes before the POST on the same connection. A pull without an Engine ID
  // skips it.
  if (pull.engine_id) {
    auto checked = co_await recheck_engine_before_pull(connection, client, *pull.engine_id);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto request = transport::build_engine_request(Method::Post, target, std::nullopt, false);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto sent = co_await transport::send_on_connection(connection, *request);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  transport::ReplyParser& parser = **sent;
  if (parser.get().result_int() != 200) {
    DockerError error = co_await transport::read_error_reply(connection, parser, true);
    // Only an HTTP error has its message mapped to a registry text, with the status kept; other
    // kinds pass through unchanged.
    if (error.kind() == DockerErrorKind::Http) {
      co_return std::unexpected(DockerError::http(error.status(), map_registry_error(error.message())));
    }
    co_return std::unexpected(std::move(error));
  }
  LineReader reader;
  reader.strict = pull.update;
  ProgressReporter reporter(std::move(sink));
  // One read at a time, so that each line is parsed and reported as soon as
  // it arrives: a whole read would wait until the chunk is full.
  std::array<char, 65536> chunk;
  while (!parser.is_done()) {
    // The parser advances the pointer and shrinks the size as it writes, so both must be reset
    // before each read. The size left over gives the byte count: 65536 minus 65000 left is 536
    // bytes received.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto result = co_await boost::beast::http::async_read_some(connection.stream, connection.buffer, parser,
                                                               asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(result);
    const std::size_t got = chunk.size() - parser.get().body().size;
    // Bytes are handled before the error code, because a read can deliver data and report an error
    // together.
    if (got > 0) {
      if (auto failed = take_piece(reader, reporter, std::string_view(chunk.data(), got))) {
        co_return std::unexpected(std::move(*failed));
      }
    }
    // need_buffer only means that the chunk has been filled; the next round offers it again.
    if (ec == boost::beast::http::error::need_buffer) continue;
    if (ec == boost::beast::error::timeout) co_return std::unexpected(DockerError::uncertain(std::string(transport::kReplyTimeout)));
    if (ec) co_return std::unexpected(DockerError::uncertain("拉取流中断，请先核对本地标签，不要重发"));
  }
  // A body that ends cleanly is not enough. The final status must have been seen, and a last line
  // without a newline, which was never parsed, also makes the outcome uncertain.
  if (!reader.buffer.empty() || !reader.state.finished) {
    co_return std::unexpected(DockerError::uncertain("Engine 未返回完整拉取终态，请核对镜像，不要重发"));
  }
  co_return EngineResult<void>{};
}

}  // namespace

asio::awaitable<EngineResult<void>> pull_image_stream_within(const EngineClient& client, const PullRequest& pull,
                                                             std::string repository, std::string tag,
                                                             PullProgressSink sink, std::chrono::nanoseconds timeout) {
  // The fixed platform matches the linux/amd64 Engine that the identity check accepts. Repository
  // and tag are encoded separately so that their characters cannot break the query.
  auto target = versioned_path(client, fmt::format("/images/create?fromImage={}&tag={}&platform=linux%2Famd64",
                                                   percent_encode_query(repository), percent_encode_query(tag)));
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto exchange = [&](EngineConnection& connection) -> asio::awaitable<EngineResult<void>> {
    // The target and the sink are moved out here, so this exchange can be run only once.
    return pull_on_connection(connection, client, pull, std::move(*target), std::move(sink));
  };
  co_return co_await transport::run_engine_exchange(client, timeout, exchange);
}

asio::awaitable<EngineResult<void>> pull_image_stream(const EngineClient& client, const PullRequest& pull,
                                                      std::string repository, std::string tag, PullProgressSink sink) {
  co_return co_await pull_image_stream_within(client, pull, std::move(repository), std::move(tag), std::move(sink),
                                              kPullTimeout);
}

}  // namespace vantreel::engine
