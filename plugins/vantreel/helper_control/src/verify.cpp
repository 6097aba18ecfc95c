// The verification of an original helper, by journal phase:
//
//   cleaned               nothing
//   creating, no id       adopt the one container with the helper label, then
//                         as created; none or several: refuse
//   creating, created     stop once (only if running), check, remove if
//                         created or exited
//   starting, no id       refuse (a start may have been sent)
//   starting, created     prove it never started (Steam) or verify the
//                         publication record (Minecraft), remove
//   starting, other       record the start time (phase started), then as
//                         started; no start time: refuse
//   started               stop once, check, remove if exited
//   stopping              no second stop; a running container is refused
//   removing              inspect only: 404 gives cleaned, otherwise refuse
#include <string>

#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/mod_writer/publication.hpp"
#include "vantreel/reconcile/run_generation.hpp"

namespace vantreel::helper_control {

using reconcile::parse_started_at;

namespace {

HelperResult<> save(const HelperJournalClaim& claim, Journal& journal, const Journal& next) {
  auto saved = helper_journal::save_helper_journal(claim, next);
  if (!saved) return std::unexpected(from_file(saved.error()));
  journal = next;
  return {};
}

// A Steam helper that was created and never started.
bool proven_never_started(const Journal& journal, const engine::InspectedContainer& container) {
  const engine::ContainerState& state = container.state;
  return journal.container == container.id && !journal.stop_attempted && !journal.started_at && !state.running &&
         !state.restarting && !state.paused && !state.dead && state.started_at == kNeverStartedAt;
}


ombrel::Async<HelperResult<>> verify_claimed(const HelperJournalClaim& claim, const DockerContext& context,
                                             const core::Uuid& expected_nonce, HelperKind kind) {
  auto loaded = helper_journal::load_helper_journal(claim.journal_path());
  if (!loaded) co_return std::unexpected(from_file(loaded.error()));
  if (!*loaded) co_return HelperResult<>{};
  Journal journal = std::move(**loaded);
  const bool minecraft = kind == HelperKind::Minecraft;
  if (journal.nonce != expected_nonce || journal.node != context.node_id || journal.minecraft != minecraft) {
    co_return std::unexpected(fail(kForeignHelper));
  }
  if (journal.phase == HelperPhase::Cleaned) co_return HelperResult<>{};

  auto engine_check = co_await refuse_helper_while_retiring(context);
  if (!engine_check) co_return std::unexpected(std::move(engine_check.error()));
  const engine::EngineClient client = engine_check->client;
  if (engine_check->engine_id != journal.engine_id) co_return std::unexpected(fail(kOtherEngine));

  if (!journal.container) {
    if (journal.phase == HelperPhase::Starting) co_return std::unexpected(fail(kStartWithoutId));
    const std::string_view label = minecraft ? kMinecraftHelperLabel : kSteamHelperLabel;
    const std::string nonce = journal.nonce.str();
    auto listed = co_await engine::list_containers_by_label(client, label, nonce);
    if (!listed) co_return std::unexpected(from_docker(listed.error()));
    if (listed->size() != 1) co_return std::unexpected(fail(kCreateUncertain));
    Journal adopted = journal;
    adopted.container = listed->front();
    auto saved = save(claim, journal, adopted);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }

  if (journal.phase == HelperPhase::Removing) {
    auto inspected = co_await engine::inspect_container(client, *journal.container);
    if (inspected || inspected.error().kind() != engine::DockerErrorKind::Http || inspected.error().status() != 404) {
      co_return std::unexpected(fail(kRemovalUnknown));
    }
    Journal cleaned = journal;
    cleaned.phase = HelperPhase::Cleaned;
    auto saved = save(claim, journal, cleaned);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return HelperResult<>{};
  }

  auto checked = co_await check_helper_container(client, journal);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const engine::InspectedContainer x = std::move(*checked);

  if (journal.phase == HelperPhase::Starting) {
    if (x.state.status == "created") {
      if (minecraft) {
        auto verified = co_await verify_publication(context, journal, x);
        if (!verified) co_return std::unexpected(std::move(verified.error()));
      } else if (!proven_never_started(journal, x)) {
        co_return std::unexpected(fail(kNeverStartedUnproven));
      }
      co_return co_await remove_original_helper(client, claim, journal, x);
    }
    auto started = parse_started_at(x.state.started_at);
    if (!started) co_return std::unexpected(from_action(started.error()));
    if (!*started) co_return std::unexpected(fail(kStartUndecided));
    Journal recorded = journal;
    recorded.started_at = **started;
    recorded.phase = HelperPhase::Started;
    auto saved = save(claim, journal, recorded);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }

  auto stopped = co_await stop_helper_once(client, claim, journal);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  auto again = co_await check_helper_container(client, journal);
  if (!again) co_return std::unexpected(std::move(again.error()));
  const engine::InspectedContainer y = std::move(*again);
  if (y.state.status != "created" && y.state.status != "exited") co_return std::unexpected(fail(kUnsafeToClean));
  co_return co_await remove_original_helper(client, claim, journal, y);
}

}  // namespace

ombrel::Async<HelperResult<>> verify_publication(const DockerContext& context, const Journal& journal,
                                                 const engine::InspectedContainer& container) {
  auto check = [state_dir = context.paths.state_dir, journal, container] {
    return mod_writer::verify_minecraft_publication_record(state_dir, journal, container);
  };
  auto ran = co_await ombrel::run_blocking_described(std::move(check));
  if (!ran) co_return std::unexpected(fail(ran.error()));
  if (!*ran) co_return std::unexpected(from_file(ran->error()));
  co_return HelperResult<>{};
}

ombrel::Async<HelperResult<>> verify_original_helper(HelperJournalClaim claim, const DockerContext& context,
                                                     core::Uuid expected_nonce, HelperKind kind) {
  // The claim lives in this frame: its lock goes when the step ends.
  co_return co_await verify_claimed(claim, context, expected_nonce, kind);
}

ombrel::Async<HelperResult<>> reconcile_steam_helper_task(const DockerContext& context, core::Uuid nonce) {
  auto claim = helper_journal::claim_helper_journal(context.paths, helper_journal::kSteamHelperDir, nonce);
  if (!claim) co_return std::unexpected(from_file(claim.error()));
  co_return co_await verify_original_helper(std::move(*claim), context, nonce, HelperKind::Steam);
}

}  // namespace vantreel::helper_control
