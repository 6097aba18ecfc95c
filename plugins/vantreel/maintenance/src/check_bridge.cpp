/*
 * Turns the params into a layout and a request, hands both to the verification and sends one
 * packet of true flags when it passes. Refusals of the request itself come first, so a malformed
 * call takes no lock and asks no Engine. Nothing goes out on the stream until the verification has
 * succeeded.
 */
#include <optional>
#include <string>
#include <utility>

#include "ombrel/bridge.hpp"
#include "vantreel/maintenance/bridge.hpp"
#include "vantreel/maintenance/verify.hpp"
#include "vantreel/lease_check/check_request.hpp"

namespace vantreel::maintenance {
namespace {

std::unexpected<ombrel::BridgeError> bridge_error(std::string_view code, std::string_view message) {
  return std::unexpected(ombrel::BridgeError{std::string(code), std::string(message)});
}

}  // namespace

BridgeReply maintenance_check(std::shared_ptr<DockerContext> context, core::json::Value params,
                              ombrel::BridgeStream stream) {
  DirectoryLayout layout = DirectoryLayout::Server;
  if (params.is_object()) {
    auto found = params.find("directoryLayout");
    if (found != params.end()) {
      // An explicit "server" is refused like any other value; the server layout is chosen only by
      // leaving the key out.
      if (!found->is_string() || found->get_ref<const std::string&>() != "root") {
        co_return bridge_error("invalidArgument", kCheckLayoutInvalid);
      }
      layout = DirectoryLayout::Root;
      // The request reader refuses keys it does not know, so the layout has to be gone before it
      // runs.
      params.erase(found);
    }
  }
  auto request = lease_check::read_check_request(params);
  if (!request) co_return bridge_error("invalidArgument", kCheckRequestInvalid);

  core::json::Value answer = core::json::Value::object();  // keys kept in ascending order
  answer["betaBranch"] = true;
  answer["inspectAppInfo"] = true;
  answer["prefetchAppInfo"] = true;
  answer["rootLayout"] = true;
  answer["safe"] = true;
  if (request->minecraft) {
    if (layout == DirectoryLayout::Root) co_return bridge_error("invalidArgument", kCheckMinecraftRootLayout);
    answer["minecraftChecked"] = true;
    answer["modWriter"] = true;
    answer["modWriterBind"] = true;
  }

  std::optional<std::string> no_expected_image;
  auto verified = co_await verify_instance_for_maintenance(*context, std::move(*request), layout, no_expected_image);
  if (!verified) co_return bridge_error("unavailable", verified.error().message);
  co_return co_await ombrel::bridge_stream_next(stream, std::move(answer));
}

constexpr BridgeRow kMaintenanceCheckBridge{kSteamMaintenanceContract, "check", maintenance_check};

}  // namespace vantreel::maintenance
