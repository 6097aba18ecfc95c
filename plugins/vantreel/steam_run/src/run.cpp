// The helper run, step by step. Every journal save comes before the Engine
// request it announces; a failure returns at once and cleans nothing up.
#include <limits>
#include <utility>

#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/helper_control/events.hpp"
#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/helper_control/relay.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/owner_marker.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/steam/image.hpp"
#include "vantreel/steam_helper/host_dirs.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel/steam_run/run.hpp"

namespace vantreel::steam_run {

using steam::check_steam_image;

using reconcile::parse_started_at;

namespace {

using helper_control::fail;
using helper_control::from_action;
using helper_control::from_docker;
using helper_control::from_file;
using helper_control::wrap;
using helper_journal::HelperPhase;
using helper_journal::Journal;

// Takes one SteamCMD helper from request to removed container and reports to the caller over a
// bridge stream. Checks of the image, the directories and the arguments come first, then
// admission, then create, attach, start, relay, exit check and removal. The steps share one
// journal record, whose phase moves through creating, created, starting and started and which is
// saved through a claim held until the run ends. Since a failing step leaves record and container
// as they are, the saved phase tells a later reconciliation how far the run came.
HelperResult<> failed(HelperFailure failure) { return std::unexpected(std::move(failure)); }

// The admission under the operations lock: the environment is the one the
// run checked, the owner marker is there, the account has no unfinished
// helper, and the journal is saved as creating.
ombrel::Async<HelperResult<>> admit_helper(const DockerContext& context,
                                           const helper_journal::HelperJournalClaim& claim, const Journal& journal,
                                           std::string_view engine_id) {
  // The transaction stays open until this coroutine returns, so the account scan and the journal
  // save below form one step for other admissions.
  auto ledger = co_await LedgerTransaction::open(context.paths);
  if (!ledger) co_return failed(from_action(ledger.error()));
  const Data& data = ledger->data();
  // A ledger without an engine passes; once one is recorded, both its id and its socket path must
  // match.
  if (data.retiring ||
      (data.engine && (data.engine->id != engine_id || data.engine->socket_path != context.engine_socket))) {
    co_return failed(fail(kEnvironmentChanged));
  }
  auto marker = ensure_owner_marker(context.paths);
  if (!marker) co_return failed(from_file(marker.error()));
  // A helper without an account, such as an anonymous probe, has nothing to compete for and skips
  // the scan.
  if (journal.account_id) {
    auto busy = helper_journal::scan_steam_helper_journals(context.paths.state_dir, journal.account_id);
    if (!busy) co_return failed(from_file(busy.error()));
    if (*busy) co_return failed(fail(kAccountBusy));
  }
  auto saved = helper_journal::save_helper_journal(claim, journal);
  if (!saved) co_return failed(from_file(saved.error()));
  co_return HelperResult<>{};
}

}  // namespace

ombrel::Async<HelperResult<>> run_steam_helper(steam_helper::RunRequest request,
                                               std::shared_ptr<DockerContext> context, ombrel::BridgeStream stream) {
  // Only the login stage takes input. The create body, the attach and the relay all get this same
  // value and must agree on it.
  const bool interactive = std::holds_alternative<steam_helper::stage::Login>(request.stage);

  auto bound = co_await helper_control::refuse_helper_while_retiring(*context);
  if (!bound) co_return failed(std::move(bound.error()));
  const engine::EngineClient client = bound->client;

  // Two layers: the outer error is a failed query, an empty inner value means the image is not
  // present.
  auto image = co_await check_steam_image(client);
  if (!image) co_return failed(from_docker(image.error()));
  if (!*image) co_return failed(fail(kNoSteamImage));

  auto home = steam_helper::check_steamcmd_home(context->paths, request);
  if (!home) co_return failed(from_file(home.error()));
  auto claimed = steam_helper::check_claimed_server_directory(context->paths, request);
  if (!claimed) co_return failed(from_file(claimed.error()));

  auto claim = helper_journal::claim_helper_journal(context->paths, helper_journal::kSteamHelperDir, request.nonce);
  if (!claim) co_return failed(from_file(claim.error()));
  // A record in whatever phase refuses the run, a finished one included, so a nonce serves for one
  // helper only.
  auto earlier = helper_journal::load_helper_journal(claim->journal_path());
  if (!earlier) co_return failed(from_file(earlier.error()));
  if (*earlier) co_return failed(fail(kJournalExists));

  const std::optional<std::string> install_dir = steam_install_dir(request.stage);
  // Built before admission, so refused arguments leave no journal behind.
  auto arguments = steam_helper::build_steamcmd_arguments(request.stage, install_dir, request.login_name);
  if (!arguments) co_return failed(fail(kArgumentsRefused));

  Journal journal;
  journal.node = context->node_id;
  journal.task_id = request.task_id;
  journal.nonce = request.nonce;
  journal.account_id = request.account_id;
  journal.minecraft = false;
  journal.engine_id = bound->engine_id;
  // The create request uses this id and not a tag, so moving the tag after the check cannot change
  // what runs.
  journal.image = **image;
  journal.phase = HelperPhase::Creating;
  journal.stop_attempted = false;

  auto admitted = co_await admit_helper(*context, *claim, journal, bound->engine_id);
  if (!admitted) co_return admitted;

  // Stays empty for a stage without a claimed directory, and the container then gets the home
  // mount alone.
  std::optional<std::string> claimed_dir;
  if (*claimed) claimed_dir = (*claimed)->string();
  // The helper runs as the owner of the home directory, so what SteamCMD writes there keeps that
  // owner: a home owned by 1000 and 1001 gives the user 1000:1001.
  auto spec = build_steam_helper_create_body(journal.image, home->path.string(), *arguments,
                                      steam_helper_labels(context->node_id, request.nonce), claimed_dir,
                                      home->status.st_uid, home->status.st_gid, interactive);
  if (!spec) co_return failed(wrap(kCreateFailed, from_docker(spec.error())));
  auto body = engine::write_helper_create_body(*spec);
  if (!body) co_return failed(wrap(kCreateFailed, from_docker(body.error())));
  const std::string name = steam_helper_name(request.nonce);
  auto created = co_await engine::create_container(client, name, std::move(*body));
  if (!created) co_return failed(wrap(kCreateFailed, from_docker(created.error())));

  // From here on the container is addressed by the id the Engine returned, so the id is saved
  // before anything else is asked of it.
  journal.container = created->id;
  journal.phase = HelperPhase::Created;
  auto saved = helper_journal::save_helper_journal(*claim, journal);
  if (!saved) co_return failed(from_file(saved.error()));

  auto checked = co_await helper_control::check_helper_container(client, journal);
  if (!checked) co_return failed(std::move(checked.error()));

  // Attaching has to come before the start. A short helper could print and exit before a later
  // attach, and with the log driver set to none that output could not be fetched again.
  auto attached = co_await engine::attach_container(client, created->id, interactive);
  if (!attached) co_return failed(wrap(kAttachFailed, from_docker(attached.error())));

  // Once this is saved, a start may have been sent; a run that ends between here and the reply
  // leaves that doubt on record.
  journal.phase = HelperPhase::Starting;
  saved = helper_journal::save_helper_journal(*claim, journal);
  if (!saved) co_return failed(from_file(saved.error()));

  auto started = co_await engine::start_container(client, created->id);
  if (!started) co_return failed(wrap(kStartUnconfirmed, from_docker(started.error())));

  // Checked a second time because the start time exists only after the start. It is saved together
  // with the started phase, so a record in that phase has one.
  auto running = co_await helper_control::check_helper_container(client, journal);
  if (!running) co_return failed(std::move(running.error()));
  auto started_at = parse_started_at(running->state.started_at);
  if (!started_at) co_return failed(from_action(started_at.error()));
  if (!*started_at) co_return failed(fail(kNoStartTime));
  journal.started_at = std::move(**started_at);
  journal.phase = HelperPhase::Started;
  saved = helper_journal::save_helper_journal(*claim, journal);
  if (!saved) co_return failed(from_file(saved.error()));

  // Sent after the save, so a caller that sees this event can count on the record being in the
  // started phase.
  helper_control::HelperEvent started_event = helper_control::helper_event::Started{};
  auto sent = co_await helper_control::send_helper_event(stream, started_event);
  if (!sent) co_return sent;

  auto relayed = co_await helper_control::relay_helper_stream(stream, std::move(*attached), interactive);
  if (!relayed) co_return failed(std::move(relayed.error()));
  // The stop is sent only for a requested cancel. When the relay ends in the ordinary way, the run
  // goes straight on to confirm the exit.
  if (*relayed == helper_control::RelayEnd::CancelRequested) {
    auto stopped = co_await helper_control::stop_helper_once(client, *claim, journal);
    if (!stopped) co_return stopped;
  }

  auto exited = co_await helper_control::confirm_helper_exit(client, journal);
  if (!exited) co_return failed(std::move(exited.error()));
  const std::int64_t code = exited->state.exit_code;
  // The Engine's code is held in 64 bits and the event carries 32. 143 passes, 2147483648 is
  // refused, and the refusal comes before the removal, so the container is still there to look at.
  if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max()) {
    co_return failed(fail(kBadExitCode));
  }

  // Both closing events wait for the removal. If it fails, the caller gets an error and neither
  // event, although the exit code is already known.
  auto removed = co_await helper_control::remove_original_helper(client, *claim, journal, *exited);
  if (!removed) co_return removed;

  helper_control::HelperEvent exited_event = helper_control::helper_event::Exited{static_cast<std::int32_t>(code)};
  sent = co_await helper_control::send_helper_event(stream, exited_event);
  if (!sent) co_return sent;
  helper_control::HelperEvent cleaned_event = helper_control::helper_event::Cleaned{};
  sent = co_await helper_control::send_helper_event(stream, cleaned_event);
  if (!sent) co_return sent;
  co_return HelperResult<>{};
}

}  // namespace vantreel::steam_run
