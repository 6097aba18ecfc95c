// The Engine identity probe (/_ping, /version, /info), API version
// negotiation within 1.43 to 1.44, the frozen identity, and the platform
// check that builds the Engine status object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/engine/records.hpp"
#include "vantreel/engine/transport/request.hpp"

namespace vantreel::engine {

struct ProbedEngine {
  std::string engine_id;
  std::string api_version;  // negotiated, e.g. "1.44"
  std::string server_version;
  ResourceCapabilities capabilities;
};

// The steps of the probe that judge replies, in probe order.
// /_ping: body exactly "OK", and the first api-version value (visible ASCII
// or tab), still unparsed.
EngineResult<std::string> check_ping_reply(const EngineReply& reply);
// /version against the ping version: the negotiated version.
EngineResult<ApiVersion> negotiate_api_version(const VersionReply& version, std::string_view ping_version);
// /info against /version.
EngineResult<void> check_info_reply(const InfoReply& info, const VersionReply& version);

// Probes the Engine and freezes the client's identity on first success; a
// later probe that finds another ID or version fails and changes nothing.
boost::asio::awaitable<EngineResult<ProbedEngine>> probe_engine_identity(const EngineClient& client);

// GET /info as a free value: the frozen ID and "linux", else Protocol
// "Engine 身份或平台已改变"; gives the Engine status object.
boost::asio::awaitable<EngineResult<core::json::Value>> check_engine_platform(const EngineClient& client);
EngineResult<core::json::Value> engine_status_from_info(const core::json::Value& info, std::string_view engine_id);

// GET /images/{reference}/json: none for 404, else the verified image.
boost::asio::awaitable<EngineResult<std::optional<core::json::Value>>> inspect_image_checked(
    const EngineClient& client, std::string_view reference);

}  // namespace vantreel::engine
