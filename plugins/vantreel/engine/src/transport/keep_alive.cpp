/*
 * Sends a GET over a connection the caller already holds, reads the reply under a size limit and
 * sorts it into a JSON value, no value, or an error. The request builder, the body reader and the
 * reuse check run in that order, because a reply must be read to its end before the connection can
 * carry another request.
 */
#include "transport/keep_alive.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

namespace vantreel::engine::transport {

namespace json = core::json;

EngineResult<HttpRequest> build_keep_alive_request(Method method, std::string_view target) {
  auto request = build_engine_request(method, target, std::nullopt, false);
  if (request) request->erase(http::field::connection);
  return request;
}

bool connection_reusable(const ReplyParser& parser) { return parser.is_done() && parser.keep_alive(); }

namespace {

bool carries_message(const std::string& body) {
  auto value = json::parse_value(body);
  if (!value || !value->is_object()) return false;
  auto it = value->find("message");
  // The type test must come before get_ref, which throws when the value is not a string.
  return it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

asio::awaitable<JsonReply> read_json_reply(EngineConnection& connection, std::string_view target) {
  JsonReply out;
  auto request = build_keep_alive_request(Method::Get, target);
  if (!request) {
    out.value = std::unexpected(std::move(request.error()));
    co_return out;
  }
  auto parser = co_await send_on_connection(connection, *request);
  if (!parser) {
    out.value = std::unexpected(std::move(parser.error()));
    co_return out;
  }
  const unsigned status = (*parser)->get().result_int();
  const std::size_t limit = status == 200 ? kMaxReplyBody : kMaxErrorBody;
  auto body = co_await collect_limited_body(connection, **parser, limit);
  if (!body) {
    out.value = std::unexpected(std::move(body.error()));
    co_return out;
  }
  // Set before the status is judged, so a 404 or 500 whose body was read whole can still leave the
  // connection usable. The earlier returns keep the default false.
  out.reusable = connection_reusable(**parser);
  if (status == 404 && carries_message(*body)) {
    out.value = std::optional<json::Value>();
    co_return out;
  }
  if (status != 200) {
    out.value = std::unexpected(DockerError::protocol(fmt::format("Engine 返回非预期的 HTTP {}", status_text(status))));
    co_return out;
  }
  auto value = decode_engine_value(*body);
  if (!value) {
    out.value = std::unexpected(std::move(value.error()));
    co_return out;
  }
  out.value = std::optional<json::Value>(std::move(*value));
  co_return out;
}

}  // namespace vantreel::engine::transport
