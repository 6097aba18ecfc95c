// Checks, single stop, exit confirmation and removal of helper containers.
#include <optional>
#include <string>

#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::helper_control {

using reconcile::parse_started_at;

namespace {

// A missing label and a label with another value both count as no match.
bool has_label(const engine::Labels& labels, std::string_view key, const std::string& value) {
  auto found = labels.find(std::string(key));
  return found != labels.end() && found->second == value;
}

// The node, helper and (Minecraft only) task labels, the image and the
// container settings of a helper container.
bool matches_journal(const engine::InspectedContainer& container, const Journal& journal) {
  const bool minecraft = journal.minecraft;
  if (!has_label(container.labels, minecraft ? kMinecraftNodeLabel : kSteamNodeLabel, journal.node.str())) return false;
  if (!has_label(container.labels, minecraft ? kMinecraftHelperLabel : kSteamHelperLabel, journal.nonce.str())) {
    return false;
  }
  if (minecraft && !has_label(container.labels, kMinecraftTaskLabel, journal.task_id.str())) return false;
  // With auto_remove Docker would delete the container when it exits, leaving no exit state to
  // inspect and no container to remove under the journal's control.
  return container.image == journal.image && !container.auto_remove && container.tty;
}

// The journal in memory changes only after the file was saved, so a failed save leaves the caller
// with the earlier state.
HelperResult<> save(const HelperJournalClaim& claim, Journal& journal, const Journal& next) {
  auto saved = helper_journal::save_helper_journal(claim, next);
  if (!saved) return std::unexpected(from_file(saved.error()));
  journal = next;
  return {};
}

}  // namespace

// Gate to pass before working with the engine: fails while the state is marked retiring, otherwise
// returns the checked socket binding, whose client and engine id the verification goes on to use.
ombrel::Async<HelperResult<OwnerSocketCheck>> refuse_helper_while_retiring(const DockerContext& context) {
  std::optional<EngineBinding> binding;
  {
    auto data = co_await read_state_snapshot(context.paths.data_dir);
    if (!data) co_return std::unexpected(from_action(data.error()));
    if ((*data)->retiring) co_return std::unexpected(fail(kRetiring));
    // The binding is copied out so that the snapshot can be dropped at the end of this block,
    // before the socket check is awaited.
    binding = (*data)->engine;
  }
  auto checked = co_await check_owner_socket_binding(context, binding);
  if (!checked) co_return std::unexpected(from_action(checked.error()));
  co_return std::move(*checked);
}

// Proves that the journal's container is still the one it describes, by engine identity, id,
// labels, image and settings. Stopping and exit confirmation run it again each time instead of
// relying on an earlier result.
ombrel::Async<HelperResult<engine::InspectedContainer>> check_helper_container(const engine::EngineClient& client,
                                                                              const Journal& journal) {
  auto identity = co_await engine::check_engine_identity(client);
  if (!identity) co_return std::unexpected(from_docker(identity.error()));
  if (!journal.container) co_return std::unexpected(fail(kNoContainerId));
  auto inspected = co_await engine::inspect_container(client, *journal.container);
  if (!inspected) co_return std::unexpected(from_docker(inspected.error()));
  if (!matches_journal(*inspected, journal)) co_return std::unexpected(fail(kContainerChanged));
  // A container keeps its id across restarts, so the start time is what tells one run from the
  // next. A container without a start time also differs from a recorded one and is refused.
  if (journal.started_at) {
    auto started = parse_started_at(inspected->state.started_at);
    if (!started) co_return std::unexpected(from_action(started.error()));
    if (*started != journal.started_at) co_return std::unexpected(fail(kNotOriginalRun));
  }
  co_return std::move(*inspected);
}

// Sends at most one stop for a journal. A container that is not running succeeds at once, even
// when a stop was attempted before, so repeating the call after the exit does no harm.
ombrel::Async<HelperResult<>> stop_helper_once(const engine::EngineClient& client, const HelperJournalClaim& claim,
                                               Journal& journal) {
  auto checked = co_await check_helper_container(client, journal);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (!checked->state.running) co_return HelperResult<>{};
  // A running container is stopped only if its start time is on record, since without it the check
  // above cannot tell this run from a later one.
  if (!journal.started_at || journal.stop_attempted) co_return std::unexpected(fail(kStopOnlyOnce));
  // The attempt is saved before the stop is sent. If the process dies in between, the next pass
  // finds stop_attempted set and refuses a second stop.
  Journal next = journal;
  next.stop_attempted = true;
  next.phase = HelperPhase::Stopping;
  auto saved = save(claim, journal, next);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto stopped = co_await engine::stop_container(client, *journal.container, kHelperStopGrace);
  // A failed call does not show whether the engine acted on it, so stop_attempted stays set and
  // the outcome is reported as unknown.
  if (!stopped) co_return std::unexpected(wrap(kStopUnknown, from_docker(stopped.error())));
  co_return HelperResult<>{};
}

// Polls up to kExitChecks times, checking first and pausing after each miss. An error from the
// check ends the wait at once.
ombrel::Async<HelperResult<engine::InspectedContainer>> confirm_helper_exit(const engine::EngineClient& client,
                                                                           const Journal& journal) {
  const std::chrono::steady_clock::duration pause = kExitCheckPause;
  for (unsigned attempt = 0; attempt < kExitChecks; ++attempt) {
    auto checked = co_await check_helper_container(client, journal);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    const engine::ContainerState& state = checked->state;
    // The status must be "exited": a container that was only created is not running either, but
    // has not exited.
    if (!state.running && !state.restarting && state.status == "exited") co_return std::move(*checked);
    co_await ombrel::sleep_for(pause);
  }
  co_return std::unexpected(fail(kExitUnconfirmed));
}

// Deletes the container and moves the journal through Removing to Cleaned. The container passed in
// must come from a check made after any stop, because its state decides whether removal may begin.
ombrel::Async<HelperResult<>> remove_original_helper(const engine::EngineClient& client,
                                                     const HelperJournalClaim& claim, Journal& journal,
                                                     const engine::InspectedContainer& container) {
  if (journal.phase == HelperPhase::Removing || container.state.running || container.state.restarting) {
    co_return std::unexpected(fail(kNotStoppedOrRemoving));
  }
  if (!journal.container) co_return std::unexpected(fail(kNoContainerId));
  // Removing is saved before the delete is sent. After an interruption the verification then only
  // inspects the container and does not send a second delete.
  Journal removing = journal;
  removing.phase = HelperPhase::Removing;
  auto saved = save(claim, journal, removing);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  const std::string id = *journal.container;
  auto deleted = co_await engine::delete_container(client, id);
  if (!deleted) co_return std::unexpected(wrap(kDeleteUnknown, from_docker(deleted.error())));
  auto after = co_await engine::inspect_container(client, id);
  // Only an HTTP 404 proves the container is gone. A successful inspect, a transport error or
  // another status leaves the journal at Removing.
  if (after || after.error().kind() != engine::DockerErrorKind::Http || after.error().status() != 404) {
    co_return std::unexpected(fail(kNotCleaned));
  }
  Journal cleaned = journal;
  cleaned.phase = HelperPhase::Cleaned;
  auto done = save(claim, journal, cleaned);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return HelperResult<>{};
}

}  // namespace vantreel::helper_control
