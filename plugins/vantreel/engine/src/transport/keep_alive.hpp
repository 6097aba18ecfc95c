// Several requests, one after the other, on one Engine connection: each
// request goes without "Connection: close", and after each reply the caller
// learns whether the connection can carry the next one.
#pragma once

#include <optional>
#include <string_view>

#include "core/json_events.hpp"
#include "transport/connection.hpp"

namespace vantreel::engine::transport {

// A request in plain form without the Connection header.
EngineResult<HttpRequest> build_keep_alive_request(Method method, std::string_view target);

struct JsonReply {
  // The 200 body as JSON, none for a 404 whose body carries a non-empty
  // message, or the failure (any other status, a broken or non-JSON body).
  EngineResult<std::optional<core::json::Value>> value;
  // The reply was read to its end and the Engine keeps the connection open.
  bool reusable = false;
};

// GET `target` on the connection and read its reply as JSON.
asio::awaitable<JsonReply> read_json_reply(EngineConnection& connection, std::string_view target);

// Whether a reply read to its end leaves the connection open.
bool connection_reusable(const ReplyParser& parser);

}  // namespace vantreel::engine::transport
