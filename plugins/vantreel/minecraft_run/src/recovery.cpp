// The recovery form of minecraftRun: an earlier mod publication, named by
// its task and nonce, whose writer was left behind (a lost caller, a
// provider that was killed). Its writer is removed only when it provably
// never started and its record proves that no commit line was ever sent.
// Every failure is the unknown outcome: the caller must not publish again.
#include <string>

#include "vantreel/helper_control/events.hpp"
#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/minecraft_run/bridge.hpp"
#include "vantreel/minecraft_run/run.hpp"
#include "vantreel/helper_journal/journal.hpp"

namespace vantreel::minecraft_run {

using minecraft_image::lock_minecraft_project_image;

namespace {

using core::json::Value;
using helper_control::HelperResult;
namespace mh = minecraft_helper;

constexpr std::string_view kRecoverKey = "recoverPublication";
constexpr std::string_view kJournalMissing = "缺少原发布台账";
constexpr std::string_view kJournalMismatch = "原发布台账与请求不一致";
constexpr std::string_view kOtherEngine = "不是原 Engine";

// Claims the journal, proves it and cleans its writer; the claim and the
// pull locks are released when this returns.
ombrel::Async<HelperResult<>> recover(const DockerContext& context, const mh::Publication& publication) {
  auto locks = lock_minecraft_project_image(context.paths);
  if (!locks) co_return std::unexpected(helper_control::fail(locks.error()));
  auto claim = helper_journal::claim_helper_journal(context.paths, helper_journal::kMinecraftHelperDir, publication.nonce);
  if (!claim) co_return std::unexpected(helper_control::from_file(claim.error()));
  auto loaded = helper_journal::load_helper_journal(claim->journal_path());
  if (!loaded) co_return std::unexpected(helper_control::from_file(loaded.error()));
  if (!*loaded) co_return std::unexpected(helper_control::fail(kJournalMissing));
  helper_journal::Journal journal = std::move(**loaded);
  if (journal.node != context.node_id || !journal.minecraft || journal.task_id != publication.task_id ||
      journal.nonce != publication.nonce) {
    co_return std::unexpected(helper_control::fail(kJournalMismatch));
  }
  if (journal.phase == helper_journal::HelperPhase::Cleaned) co_return HelperResult<>{};

  auto owner = co_await helper_control::refuse_helper_while_retiring(context);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (owner->engine_id != journal.engine_id) co_return std::unexpected(helper_control::fail(kOtherEngine));
  auto container = co_await helper_control::check_helper_container(owner->client, journal);
  if (!container) co_return std::unexpected(std::move(container.error()));
  auto proven = co_await helper_control::verify_publication(context, journal, *container);
  if (!proven) co_return std::unexpected(std::move(proven.error()));
  auto removed = co_await helper_control::remove_original_helper(owner->client, *claim, journal, *container);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return HelperResult<>{};
}

}  // namespace

BridgeReply recover_mod_publication(std::shared_ptr<DockerContext> context, Value params, ombrel::BridgeStream stream) {
  auto publication = mh::read_publication(params[std::string(kRecoverKey)]);
  if (!publication) {
    co_return std::unexpected(ombrel::BridgeError{"invalidArgument", std::string(mh::kPublicationInvalid)});
  }
  auto recovered = co_await recover(*context, *publication);
  if (!recovered) co_return std::unexpected(helper_unknown());
  Value answer = Value::object();
  answer["taskId"] = publication->task_id.str();
  answer["nonce"] = publication->nonce.str();
  answer["cleaned"] = true;
  auto sent = co_await helper_control::send_helper_event(std::move(stream), std::move(answer));
  if (!sent) co_return std::unexpected(helper_unknown());
  co_return ombrel::BridgeOutcome{};
}

}  // namespace vantreel::minecraft_run
