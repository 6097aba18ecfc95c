/*
 * Establishes which Engine a client is talking to, and later confirms that it is still the same
 * one. The probe goes through /_ping, /version and /info in that order, checks the replies against
 * each other, and freezes the resulting ID and API version on the client. The platform check
 * relies on that frozen identity, so it fails until a probe has succeeded. Image inspection uses a
 * versioned path too and passes the reply to verify_image_inspect.
 */
#include "vantreel/engine/identity.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "vantreel/engine/image_reference.hpp"

namespace vantreel::engine {

namespace json = core::json;
namespace asio = boost::asio;

// The body must be exactly "OK", with no trailing newline. The version is returned as an owned
// string because the header text belongs to the reply.
EngineResult<std::string> check_ping_reply(const EngineReply& reply) {
  if (reply.body != "OK") return std::unexpected(DockerError::protocol("Engine /_ping 未返回 OK"));
  auto version = header_value_text(find_header(reply.headers, "api-version"));
  if (!version) return std::unexpected(DockerError::protocol("Engine /_ping 缺少有效 API-Version"));
  return std::string(*version);
}

// Chooses the highest API version both sides support. If the Engine offered 1.24 to 1.43 and the
// client 1.40 to 1.45, `chosen` would be 1.43 and `floor` 1.40, so 1.43 is used. An Engine that
// stopped at 1.39 would give 1.39 below 1.40 and be refused.
EngineResult<ApiVersion> negotiate_api_version(const VersionReply& version, std::string_view ping_version) {
  auto max = parse_api_version(version.api_version);
  if (!max) return std::unexpected(std::move(max.error()));
  auto min = parse_api_version(version.min_api_version);
  if (!min) return std::unexpected(std::move(min.error()));
  auto ping = parse_api_version(ping_version);
  if (!ping) return std::unexpected(std::move(ping.error()));
  // The ping header has to name the Engine's maximum version; any difference means the two replies
  // do not describe the same Engine. The second test also rejects a range whose minimum exceeds
  // its maximum.
  if (*ping != *max || *min > *ping) {
    return std::unexpected(DockerError::protocol("Engine /_ping 和 /version API 版本不一致"));
  }
  if (version.os != "linux" || core::is_blank(version.version)) {
    return std::unexpected(DockerError::protocol("Engine /version 未报告有效的 Linux Engine 版本"));
  }
  const ApiVersion chosen = std::min(*max, kMaxApiVersion);
  const ApiVersion floor = std::max(*min, kMinApiVersion);
  if (chosen < floor) {
    return std::unexpected(DockerError::protocol(fmt::format(
        "Engine API {}–{} 与客户端 {}–{} 不兼容", format_api_version(*min), format_api_version(*max),
        format_api_version(kMinApiVersion), format_api_version(kMaxApiVersion))));
  }
  return chosen;
}

// Ties /info to the earlier /version reply by requiring the same server version, which catches an
// Engine replaced or upgraded between the two requests.
EngineResult<void> check_info_reply(const InfoReply& info, const VersionReply& version) {
  if (!is_plain_token(info.id)) return std::unexpected(DockerError::protocol("Engine /info 未报告有效的 Engine ID"));
  if (info.os_type != "linux" || info.server_version != version.version) {
    return std::unexpected(DockerError::protocol("Engine /version 和 /info 的平台或 Engine 版本不一致"));
  }
  return {};
}

// Runs the requests one after another because each depends on the last: the ping version feeds the
// negotiation, and the negotiated version forms the /info path. The first failure ends the probe
// with that error.
asio::awaitable<EngineResult<ProbedEngine>> probe_engine_identity(const EngineClient& client) {
  auto ping = co_await engine_get(client, "/_ping");
  if (!ping) co_return std::unexpected(std::move(ping.error()));
  auto ping_version = check_ping_reply(*ping);
  if (!ping_version) co_return std::unexpected(std::move(ping_version.error()));

  // Requested without a version prefix, since no API version has been agreed yet.
  auto version_reply = co_await engine_get(client, "/version");
  if (!version_reply) co_return std::unexpected(std::move(version_reply.error()));
  auto version = read_version_reply(version_reply->body);
  if (!version) co_return std::unexpected(std::move(version.error()));
  auto chosen = negotiate_api_version(*version, *ping_version);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));

  auto info_reply = co_await engine_get(client, fmt::format("/v{}/info", format_api_version(*chosen)));
  if (!info_reply) co_return std::unexpected(std::move(info_reply.error()));
  auto info = read_info_reply(info_reply->body);
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (auto ok = check_info_reply(*info, *version); !ok) co_return std::unexpected(std::move(ok.error()));

  const EngineIdentity found{*chosen, info->id};
  // Done last, so a probe that fails an earlier check freezes nothing. The identity the client
  // holds afterwards must equal the one just found, otherwise a repeated probe has reached a
  // different Engine or API version.
  if (client.freeze_identity(found) != found) {
    co_return std::unexpected(DockerError::protocol("此 Engine 客户端的已核验 ID 或 API 版本发生变化"));
  }
  co_return ProbedEngine{info->id, format_api_version(*chosen), version->version, info->capabilities};
}

namespace {

// Keeps only strings that start with a lower-case http or https scheme. A '#', '?' or '@' anywhere
// rules the entry out, so URLs with a fragment, a query or embedded credentials do not reach the
// status.
bool usable_mirror(const json::Value& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.find_first_of("#?@") != std::string::npos) return false;
  return s.starts_with("https://") || s.starts_with("http://");
}

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without type checks. The pointer refers into `object` and is valid only while that
// object lives unchanged.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Builds the status object after confirming that the reply still comes from the expected Linux
// Engine. Only the ID and the OS type are required; other fields may be missing or have the wrong
// type without causing an error.
EngineResult<json::Value> engine_status_from_info(const json::Value& info, std::string_view engine_id) {
  const json::Value* id = member(info, "ID");
  const json::Value* os = member(info, "OSType");
  // The null and type tests must come before get_ref, which throws when the value is not a string.
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != engine_id || os == nullptr ||
      !os->is_string() || os->get_ref<const std::string&>() != "linux") {
    return std::unexpected(DockerError::protocol("Engine 身份或平台已改变"));
  }
  std::string architecture;
  if (const json::Value* arch = member(info, "Architecture"); arch != nullptr && arch->is_string()) {
    architecture = arch->get<std::string>();
  }
  json::Value mirrors = json::Value::array();
  if (const json::Value* registry = member(info, "RegistryConfig")) {
    if (const json::Value* list = member(*registry, "Mirrors"); list != nullptr && list->is_array()) {
      for (const auto& m : *list) {
        if (usable_mirror(m)) mirrors.push_back(m);
      }
    }
  }
  json::Value status = json::Value::object();
  status["architecture"] = architecture;
  status["engineId"] = std::string(engine_id);
  // Accepts both spellings of the architecture. When it was not reported the string is empty, so
  // this is false while `ready` remains true.
  status["linuxAmd64"] = architecture == "amd64" || architecture == "x86_64";
  status["ready"] = true;
  status["registryMirrors"] = std::move(mirrors);
  status["status"] = "ready";
  const json::Value* version = member(info, "ServerVersion");
  // Copied as the Engine sent it, or an explicit null when absent, so the key is present either
  // way.
  status["version"] = version != nullptr ? *version : json::Value(nullptr);
  return status;
}

// Compares a fresh /info reply with the engine ID stored by the probe. Without a stored identity
// there is nothing to compare, so it returns a connect error before sending anything.
asio::awaitable<EngineResult<json::Value>> check_engine_platform(const EngineClient& client) {
  auto identity = client.identity();
  if (!identity) co_return std::unexpected(DockerError::connect(std::string(kNotProbed)));
  auto path = versioned_path(client, "/info");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto reply = co_await engine_get(client, std::move(*path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto info = decode_engine_value(reply->body);
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return engine_status_from_info(*info, identity->engine_id);
}

asio::awaitable<EngineResult<std::optional<json::Value>>> inspect_image_checked(const EngineClient& client,
                                                                                std::string_view reference) {
  const std::string requested(reference);
  // The reference is encoded as a whole, so that its slashes and colon stay within the one path
  // segment group between "/images/" and "/json".
  auto path = versioned_path(client, "/images/" + percent_encode_query(requested) + "/json");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto reply = co_await engine_get(client, std::move(*path));
  if (!reply) {
    // A 404 means the image is not present locally. It is reported as success with an empty
    // optional, so callers can tell it from a failed request.
    if (reply.error().kind() == DockerErrorKind::Http && reply.error().status() == 404) {
      co_return std::optional<json::Value>();
    }
    co_return std::unexpected(std::move(reply.error()));
  }
  auto value = decode_engine_value(reply->body);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto verified = verify_image_inspect(requested, *value);
  // verify_image_inspect reports plain text, which is wrapped here as a protocol error; an image
  // with the wrong tag or platform therefore counts as an error and not as absent.
  if (!verified) co_return std::unexpected(DockerError::protocol(std::move(verified.error())));
  co_return std::optional<json::Value>(std::move(*verified));
}

}  // namespace vantreel::engine
