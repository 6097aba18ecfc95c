/*
 * Checks an Engine and one of its images over a single connection and, if a create request is
 * supplied, posts it there too. The outer coroutine builds the versioned paths, opens the socket
 * under the client's deadlines and hands everything to the inner one, which asks for /info, then
 * the image, then creates. Each step runs only if the one before it passed and left the connection
 * reusable. The result has three shapes: an error, an empty optional when the image is absent or
 * has another id, or a JSON value, which is the verified inspect without a create request and the
 * create reply with one.
 */
#include "vantreel/engine/images/project_image.hpp"

#include <fmt/format.h>

#include "transport/connection.hpp"
#include "transport/keep_alive.hpp"
#include "vantreel/engine/image_reference.hpp"
#include "vantreel/engine/images/pull.hpp"

namespace vantreel::engine {

namespace json = core::json;
namespace asio = boost::asio;
using transport::Clock;
using transport::EngineConnection;

namespace {

using CheckResult = EngineResult<std::optional<json::Value>>;

DockerError image_unavailable() { return DockerError::connect(std::string(kProjectImageUnavailable)); }

struct CheckInputs {
  std::string info_path;
  std::string image_path;
  std::string engine_id;
  std::string reference;
  // Compared only when create is set; a plain check ignores it.
  std::string expected_image_id;
  std::optional<ProjectCreateRequest> create;
};

asio::awaitable<CheckResult> verify_image_and_create(EngineConnection& connection, const CheckInputs& in) {
  transport::JsonReply info = co_await transport::read_json_reply(connection, in.info_path);
  if (!info.value || !info.value->has_value()) co_return std::unexpected(image_unavailable());
  // A returned value means refusal, so entering this branch means the ID, OS or architecture did
  // not match.
  if (read_info_platform(**info.value, in.engine_id)) {
    co_return std::unexpected(DockerError::connect(std::string(kProjectImageChanged)));
  }
  // The ID check covers only the Engine at the far end of this socket, so the inspect must not
  // move to a new one.
  if (!info.reusable) co_return std::unexpected(image_unavailable());
  transport::JsonReply image = co_await transport::read_json_reply(connection, in.image_path);
  if (!image.value) co_return std::unexpected(image_unavailable());
  // An answered lookup without a document becomes an empty optional, which lets the caller tell an
  // absent image from a failed check.
  if (!image.value->has_value()) co_return std::optional<json::Value>();
  auto verified = verify_image_inspect(in.reference, **image.value);
  if (!verified) co_return std::unexpected(image_unavailable());
  if (!in.create) co_return std::optional<json::Value>(std::move(*verified));
  // The tag now names a different image, so nothing is posted and the caller sees the same empty
  // result as for an absent image.
  if (verified->value("id", std::string()) != in.expected_image_id) co_return std::optional<json::Value>();
  if (!image.reusable) co_return std::unexpected(image_unavailable());

  auto request = transport::build_engine_request(Method::Post, in.create->target, in.create->body, false);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto sent = co_await transport::send_on_connection(connection, *request);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if ((*sent)->get().result_int() != 201) {
    co_return std::unexpected(co_await transport::read_error_reply(connection, **sent, true));
  }
  auto body = co_await transport::collect_limited_body(connection, **sent, kMaxReplyBody);
  // The 201 has already arrived, so the container may exist; a lost or unreadable body is
  // therefore uncertain, not a plain failure.
  if (!body) co_return std::unexpected(DockerError::uncertain("未读完 Minecraft helper 的创建回执"));
  auto created = json::parse_value(*body);
  if (!created) co_return std::unexpected(DockerError::uncertain("Minecraft helper 创建回执无效"));
  co_return std::optional<json::Value>(std::move(*created));
}

}  // namespace

asio::awaitable<CheckResult> create_with_image_check(const EngineClient& client, std::string reference,
                                                     std::string expected_image_id,
                                                     std::optional<ProjectCreateRequest> create) {
  auto info_path = versioned_path(client, "/info");
  if (!info_path) co_return std::unexpected(std::move(info_path.error()));
  auto image_path = versioned_path(client, "/images/" + percent_encode_query(reference) + "/json");
  if (!image_path) co_return std::unexpected(std::move(image_path.error()));
  // This frame stays suspended while the inner coroutine runs, which keeps the reference to these
  // inputs valid.
  CheckInputs in;
  in.info_path = std::move(*info_path);
  in.image_path = std::move(*image_path);
  in.engine_id = client.identity()->engine_id;
  in.reference = std::move(reference);
  in.expected_image_id = std::move(expected_image_id);
  in.create = std::move(create);
  const transport::Deadlines d = transport::deadlines_for(client.request_timeout());
  auto connection = co_await transport::connect_engine_socket(client, d.connect, d.request);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  CheckResult result = co_await verify_image_and_create(**connection, in);
  // A failure at or past the request deadline is replaced by the uncertain timeout, since the
  // create may already have been sent. A success that arrives late is kept.
  if (!result && Clock::now() >= d.request) {
    co_return std::unexpected(DockerError::uncertain(std::string(transport::kReplyTimeout)));
  }
  co_return result;
}

}  // namespace vantreel::engine
