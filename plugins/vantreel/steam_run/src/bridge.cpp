// The operations of steam.deployment.helper. Each reads its request and
// refuses what it cannot read; from then on every failure is a
// "steamHelper" error.
#include "vantreel/steam_run/bridge.hpp"

#include <utility>

#include "vantreel/helper_control/events.hpp"
#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/steam/image.hpp"
#include "vantreel/steam/mounts.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel/steam_helper/requests.hpp"
#include "vantreel/steam_run/run.hpp"

namespace vantreel::steam_run {

using steam::check_steam_image;
using steam::steam_image_full_reference;

namespace {

using helper_control::from_docker;
using helper_control::from_file;
using helper_control::HelperEvent;

// Answers the five operations of the Steam helper service. Each handler reads its parameters first
// and refuses bad ones through this function; later failures pass through steam_helper_error,
// mostly by way of outcome_of. The handlers send their answer or closing event on the stream, and
// the returned outcome says only whether the call succeeded. The bridge rows at the end tie the
// operation names to the handlers.
ombrel::BridgeOutcome refuse(std::string_view message) {
  return std::unexpected(ombrel::BridgeError{"invalidArgument", std::string(message)});
}

ombrel::BridgeOutcome outcome_of(const HelperResult<>& result) {
  if (!result) return std::unexpected(steam_helper_error(result.error()));
  return {};
}

// Handlers take the context pointer by value, so the coroutine keeps it alive across its
// suspensions.
BridgeReply steam_preflight(std::shared_ptr<DockerContext> context, core::json::Value params,
                            ombrel::BridgeStream stream) {
  // Only an empty object is accepted; null or an empty array is refused as well.
  if (!params.is_object() || !params.empty()) co_return refuse(kUnknownOperation);
  // Comes first because it yields the client for the image check and ends the call if helpers are
  // being refused.
  auto bound = co_await helper_control::refuse_helper_while_retiring(*context);
  if (!bound) co_return std::unexpected(steam_helper_error(bound.error()));
  auto image = co_await check_steam_image(bound->client);
  if (!image) co_return std::unexpected(steam_helper_error(from_docker(image.error())));
  core::json::Value answer = core::json::Value::object();
  answer["betaBranch"] = true;
  answer["image"] = steam_image_full_reference();
  // A missing image is an answer, not an error: the check succeeded with an empty optional, and
  // imageId is sent as null.
  answer["imageId"] = *image ? core::json::Value(**image) : core::json::Value(nullptr);
  answer["inspectAppInfo"] = true;
  answer["prefetchAppInfo"] = true;
  answer["rootLayout"] = true;
  auto sent = co_await helper_control::send_helper_event(stream, std::move(answer));
  co_return outcome_of(sent);
}

BridgeReply steam_run(std::shared_ptr<DockerContext> context, core::json::Value params,
                      ombrel::BridgeStream stream) {
  auto request = steam_helper::read_run_request(params);
  // A request can be well formed and still break the run rule, such as a probe with an account.
  // Both cases get the same refusal.
  if (!request || !steam_helper::validate_run_request(*request)) co_return refuse(kRunRequestInvalid);
  // The run takes over the stream and sends the exited and cleaned events itself, so nothing is
  // sent after it.
  auto result = co_await run_steam_helper(std::move(*request), std::move(context), std::move(stream));
  co_return outcome_of(result);
}

BridgeReply steam_reconcile(std::shared_ptr<DockerContext> context, core::json::Value params,
                            ombrel::BridgeStream stream) {
  auto request = steam_helper::read_reconcile(params);
  // The nil UUID parses without error, so it needs its own test.
  if (!request || request->nonce.is_nil()) co_return refuse(kNonceInvalid);
  auto verified = co_await helper_control::reconcile_steam_helper_task(*context, request->nonce);
  if (!verified) co_return outcome_of(verified);
  // Reached only after the reconcile succeeded, so the caller can take cleaned as confirmation.
  HelperEvent cleaned = helper_control::helper_event::Cleaned{};
  auto sent = co_await helper_control::send_helper_event(stream, cleaned);
  co_return outcome_of(sent);
}

BridgeReply steam_task_reconcile(std::shared_ptr<DockerContext> context, core::json::Value params,
                                 ombrel::BridgeStream stream) {
  auto request = steam_helper::read_original_task(params);
  if (!request || request->task_id.is_nil()) co_return refuse(kTaskInvalid);
  auto nonces =
      helper_journal::list_steam_helper_journals_of_task(context->paths.state_dir, context->node_id, request->task_id);
  if (!nonces) co_return std::unexpected(steam_helper_error(from_file(nonces.error())));
  // Stops at the first failure: with three nonces and the second failing, the third is not tried
  // and no cleaned event is sent. With no journals for the task, the loop does nothing and cleaned
  // is sent at once.
  for (const core::Uuid& nonce : *nonces) {
    auto verified = co_await helper_control::reconcile_steam_helper_task(*context, nonce);
    if (!verified) co_return outcome_of(verified);
  }
  HelperEvent cleaned = helper_control::helper_event::Cleaned{};
  auto sent = co_await helper_control::send_helper_event(stream, cleaned);
  co_return outcome_of(sent);
}

BridgeReply steam_account_idle(std::shared_ptr<DockerContext> context, core::json::Value params,
                               ombrel::BridgeStream stream) {
  auto request = steam_helper::read_account_ref(params);
  if (!request || request->account_id.is_nil()) co_return refuse(kAccountInvalid);
  const std::optional<core::Uuid> account = request->account_id;
  // A scan that fails is not safe; its error is not reported.
  auto busy = helper_journal::scan_steam_helper_journals(context->paths.state_dir, account);
  core::json::Value answer = core::json::Value::object();
  // Safe is true only if the scan succeeded and found the account not busy. Testing has_value
  // first also keeps a failed scan from being dereferenced.
  answer["safe"] = busy.has_value() && !*busy;
  auto sent = co_await helper_control::send_helper_event(stream, std::move(answer));
  co_return outcome_of(sent);
}

}  // namespace

// The error code is the same for every failure; only the shortened text tells them apart.
ombrel::BridgeError steam_helper_error(const HelperFailure& failure) {
  return ombrel::BridgeError{"steamHelper", ombrel::truncate_chars(failure.alternate(), kSteamHelperMessageChars)};
}

// A constexpr variable at namespace scope is normally private to its source file. The extern
// declarations in the included header give these rows external linkage, so that other files can
// refer to them.
constexpr BridgeRow kSteamPreflightBridge{kSteamHelperContract, "preflight", steam_preflight};
constexpr BridgeRow kSteamRunBridge{kSteamHelperContract, "run", steam_run};
constexpr BridgeRow kSteamReconcileBridge{kSteamHelperContract, "reconcile", steam_reconcile};
constexpr BridgeRow kSteamAccountIdleBridge{kSteamHelperContract, "accountIdle", steam_account_idle};
constexpr BridgeRow kSteamTaskReconcileBridge{kSteamHelperContract, "taskReconcile", steam_task_reconcile};

}  // namespace vantreel::steam_run
