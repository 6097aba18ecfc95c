/*
 * Answers whether the project image is ready, and turns a run request into one helper run.
 * Preflight hands out the engine id, image id and Java versions that a run request has to name. A
 * run goes through reading, validation, the claim check, the helper and the sending of its answer,
 * and the first failure ends the call with a bridge error. The recovery form leaves this path at
 * once for recover_mod_publication.
 */
#include "vantreel/minecraft_run/bridge.hpp"

#include <optional>
#include <string>

#include "vantreel/helper_control/events.hpp"
#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/minecraft_helper/claim.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/minecraft_run/run.hpp"

namespace vantreel::minecraft_run {

using minecraft_image::check_minecraft_image;
using minecraft_image::kMinecraftImageUnavailable;
using minecraft_image::kMinecraftProjectImage;
using minecraft_image::minecraft_image_error;

namespace {

using core::json::Value;
namespace mh = minecraft_helper;

std::unexpected<ombrel::BridgeError> refuse(std::string_view code, std::string_view message) {
  return std::unexpected(ombrel::BridgeError{std::string(code), std::string(message)});
}

constexpr std::string_view kRecoverKey = "recoverPublication";

// A Run request and its claim; the operation must be minecraftRun.
BridgeReply run_normal_form(std::shared_ptr<DockerContext> context, std::string_view operation, Value params,
                            ombrel::BridgeStream stream) {
  std::optional<Value> claim;
  if (const auto found = params.find("claim"); found != params.end()) {
    // The value is moved out before the erase, which invalidates the iterator. From here on, the
    // request and its claim are handled apart.
    claim = std::move(*found);
    params.erase("claim");
  }
  const Value request = params;
  auto run = mh::read_minecraft_run(request);
  // The order protects the dereference: *run is reached only when reading succeeded.
  if (!run || operation != "minecraftRun" || !mh::is_valid_minecraft_run(*run)) {
    co_return refuse("invalidArgument", mh::kRunRequestInvalid);
  }
  auto claimed = mh::check_minecraft_run_claim(context->paths, *run, params, claim);
  if (!claimed) co_return refuse("helperFailed", mh::kClaimRefused);

  std::string reference(kMinecraftProjectImage);
  // The stream is passed as a copy because it is needed again below to send the answer.
  RunAnswer answer = co_await run_minecraft_helper(context, std::move(*run), stream, std::move(reference));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto sent = co_await helper_control::send_helper_event(stream, std::move(*answer));
  // The helper has already ended, but the caller has not learned how. The "unknown" error tells it
  // not to send the run again, whereas a plain failure text would invite a retry.
  if (!sent) co_return std::unexpected(helper_unknown());
  co_return ombrel::BridgeOutcome{};
}

BridgeReply minecraft_preflight(std::shared_ptr<DockerContext> context, Value params, ombrel::BridgeStream stream) {
  // Non-empty params take the run path, where the operation name alone ensures an invalidArgument
  // refusal before a claim is checked or a helper started.
  if (!params.empty()) {
    auto refused = co_await run_normal_form(std::move(context), "minecraftPreflight", std::move(params),
                                            std::move(stream));
    co_return refused;
  }
  const ombrel::BridgeError unavailable = minecraft_image_error(kMinecraftImageUnavailable);
  auto owner = co_await helper_control::refuse_helper_while_retiring(*context);
  if (!owner) co_return std::unexpected(unavailable);
  // The caller learns the id from this very answer, so none can be expected yet, and an absent tag
  // counts as unavailable, not changed. The object is named so that it outlives the co_await.
  const std::optional<std::string> no_expected_id;
  auto image = co_await check_minecraft_image(owner->client, no_expected_id);
  if (!image) co_return std::unexpected(minecraft_image_error(image.error()));

  Value majors = Value::array();
  for (const auto major : mh::kJavaMajors) majors.push_back(major);
  Value answer = Value::object();
  answer["ready"] = true;
  answer["engineId"] = owner->engine_id;
  answer["expectedImageId"] = *image;
  answer["reference"] = std::string(kMinecraftProjectImage);
  answer["javaMajors"] = std::move(majors);
  auto sent = co_await helper_control::send_helper_event(stream, std::move(answer));
  if (!sent) co_return std::unexpected(unavailable);
  co_return ombrel::BridgeOutcome{};
}

BridgeReply minecraft_run(std::shared_ptr<DockerContext> context, Value params, ombrel::BridgeStream stream) {
  // Recovery needs this to be the only key. With other keys beside it the request goes to the
  // normal form, whose reader refuses it.
  if (params.is_object() && params.size() == 1 && params.contains(kRecoverKey)) {
    auto recovered = co_await recover_mod_publication(std::move(context), std::move(params), std::move(stream));
    co_return recovered;
  }
  auto ran = co_await run_normal_form(std::move(context), "minecraftRun", std::move(params), std::move(stream));
  co_return ran;
}

}  // namespace

// constexpr implies const and thus internal linkage; the extern declarations in the header make
// both rows visible to other code.
constexpr BridgeRow kMinecraftPreflightBridge{kMinecraftHelperContract, "minecraftPreflight", minecraft_preflight};
constexpr BridgeRow kMinecraftRunBridge{kMinecraftHelperContract, "minecraftRun", minecraft_run};

}  // namespace vantreel::minecraft_run
