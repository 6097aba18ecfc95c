/*
 * Checks and retires the provider's containers for one node state directory. run_owner_command
 * takes the ledger lock, refuses while a helper or an operation is unsettled, and then either
 * finishes without the Engine, when none is bound, or hands the loaded ledger to
 * owner_retire_or_check. That routine compares both ways: containers listed on the Engine against
 * the records, then the records against the containers. Retire then deletes one container at a
 * time and saves after each, so a run that breaks off can be repeated from the saved ledger.
 * FileError and ActionError become an ombrel::Status in run_owner_command.
 */
#include "vantreel/owner/owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "ombrel/async.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/owner_marker.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::owner {

using reconcile::find_container_by_create_id;
using reconcile::is_container_settled_stopped;

namespace {

namespace asio = boost::asio;

// These must equal the labels written when a container is created. With a different node label the
// listing would come back empty, and the ownership pass would succeed with nothing compared.
constexpr std::string_view kNodeLabel = "io.zelk.node";
constexpr std::string_view kProviderLabel = "io.zelk.provider";
constexpr std::string_view kInstanceLabel = "io.zelk.instance";

// The cause is handed on as an Error of its own, so the system's or parser's text stays apart from
// the message.
ombrel::Error to_error(FileError e) {
  if (!e.cause) return ombrel::Error(std::move(e.message));
  return ombrel::Error(std::move(e.message), ombrel::Error(std::move(*e.cause)));
}
// The overloads let run_owner_command return the error of whichever layer failed in the same way.
// The ActionError one passes on the message alone, so the difference between unknown, unavailable
// and missing ends here.
ombrel::Status fail(FileError e) { return std::unexpected(to_error(std::move(e))); }
ombrel::Status fail(ActionError e) { return std::unexpected(ombrel::Error(std::move(e.message))); }
ombrel::Status fail(std::string_view message) { return std::unexpected(ombrel::Error(std::string(message))); }

// One recorded container found stopped by the first pass of a retire.
struct RetireItem {
  core::Uuid instance_id;
  // The id seen in the first pass. The second pass deletes only if its own lookup still yields
  // this id.
  std::string container_id;
};

}  // namespace

std::array<std::uint8_t, 32> provider_id_digest() { return core::sha256(kProviderId); }

std::filesystem::path owner_config_path(const std::filesystem::path& state_dir) {
  // The 32 digest bytes become 64 hex digits, so the length of the file name does not depend on
  // the plugin id.
  const auto digest = provider_id_digest();
  return state_dir / "plugin-config" / fmt::format("{}.json", core::hex_lower(digest.data(), digest.size()));
}

FileResult<std::string> read_owner_socket_path(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a dangling link also reports ENOENT and yields the default socket.
  // Other failures, such as ENOTDIR when a parent is a plain file, are errors: they do not show
  // that the configuration is absent.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string(kDefaultSocketPath);
    return std::unexpected(FileError{std::string(kConfigMetadataFailed), last_os_text()});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{std::string(kConfigNotRegular), std::nullopt});
  // The path may have changed since the stat. O_NONBLOCK keeps the open from waiting for a writer
  // if it is a FIFO by now, and O_NOCTTY keeps a terminal from becoming the controlling one.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(FileError{last_os_text(), std::nullopt});
  // Tests the type again, this time on the descriptor that is read from.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError{last_os_text(), std::nullopt});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{std::string(kConfigNotRegular), std::nullopt});

  std::string bytes;
  char buf[65536];
  // Reads at most one byte past the limit, which tells a full file from one too long without
  // relying on its reported size. After 262144 bytes room is 1: end of file then accepts the file,
  // while one more byte makes 262145, ends the loop and is refused below.
  while (bytes.size() <= kOwnerConfigLimit) {
    const std::size_t room = std::min(sizeof buf, kOwnerConfigLimit + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{last_os_text(), std::nullopt});
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kOwnerConfigLimit) return std::unexpected(FileError{std::string(kConfigTooLarge), std::nullopt});
  // Broken JSON and a record with unknown keys get the same message; the cause tells them apart.
  auto settings = read_settings_record(bytes);
  if (!settings) return std::unexpected(FileError{std::string(kConfigNotJson), std::move(settings.error())});
  return std::move(settings->socket_path);
}

ActionResult<engine::EngineClient> bound_engine_client(const EngineBinding& binding) {
  // Uses the recorded socket, not the configured one. Whether the bound Engine answers there is
  // tested later by ensure_bound_engine.
  auto client = engine::new_engine_client(binding.socket_path);
  if (!client) return std::unexpected(engine::wrap_engine_error(std::move(client.error())));
  return std::move(*client);
}

asio::awaitable<ActionResult<void>> check_container_owner_labels(const DockerContext& context,
                                                                 const engine::EngineClient& client,
                                                                 const Data& data) {
  const std::string node = context.node_id.str();
  const std::string_view node_label = kNodeLabel;
  // Goes from the Engine to the ledger and so finds containers that the ledger does not know,
  // which find_container_by_create_id, starting from a record, would miss. The node label is
  // shared with other plugins, so the provider has to be read from each inspection.
  auto listed = co_await engine::list_containers_by_label(client, node_label, node);
  if (!listed) co_return std::unexpected(engine::wrap_engine_error(std::move(listed.error())));
  for (const std::string& id : *listed) {
    auto inspected = co_await engine::inspect_container(client, id);
    if (!inspected) co_return std::unexpected(engine::wrap_engine_error(std::move(inspected.error())));
    const engine::Labels& labels = inspected->labels;
    const auto provider = labels.find(std::string(kProviderLabel));
    if (provider == labels.end() || provider->second != kProviderId) continue;  // another plugin's

    const auto instance_label = labels.find(std::string(kInstanceLabel));
    if (instance_label == labels.end()) {
      co_return std::unexpected(ActionError::unknown(std::string(kMissingInstanceLabel)));
    }
    const auto instance_id = core::Uuid::parse(instance_label->second);
    // A label that is not a UUID names no instance and counts as missing.
    if (!instance_id) co_return std::unexpected(ActionError::unknown(std::string(kMissingInstanceLabel)));
    const auto entry = data.instances.find(*instance_id);
    // An entry without a binding records no container, so it cannot account for this one.
    if (entry == data.instances.end() || !entry->second.binding) {
      co_return std::unexpected(ActionError::unknown(std::string(kUnrecordedContainer)));
    }
    const Binding& binding = *entry->second.binding;
    // Refuses when the reply describes another container than the one asked for, when the binding
    // has no container id, or when it names a different one. Two containers labelled with the same
    // instance cannot both pass, since the binding holds a single id.
    if (inspected->id != id || !binding.container_id || *binding.container_id != id) {
      co_return std::unexpected(ActionError::unknown(std::string(kUnconfirmedContainer)));
    }
    auto owned = engine::check_container_ownership(context.node_id, *instance_id, binding.nonce, binding.digest,
                                                   *inspected);
    if (!owned) co_return std::unexpected(std::move(owned.error()));
  }
  co_return ActionResult<void>{};
}

asio::awaitable<ActionResult<void>> owner_retire_or_check(std::string_view subcommand,
                                                          const engine::EngineClient& client,
                                                          const DockerContext& context,
                                                          LedgerTransaction& ledger) {
  // A reference into the transaction: changes made through it are what the next save writes.
  Data& data = ledger.edit();
  const bool check = subcommand == "check";
  {
    // The identity test comes first because container ids, listings and 404 replies say nothing
    // about the bound Engine if another one gives them.
    auto bound = co_await ensure_bound_engine(client, data.engine);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    auto owned = co_await check_container_owner_labels(context, client, data);
    if (!owned) co_return std::unexpected(std::move(owned.error()));
  }

  // First pass: every recorded container must be settled stopped. Nothing
  // is written before it has passed.
  std::vector<RetireItem> work;
  for (const auto& instance : data.instances) {
    const core::Uuid& instance_id = instance.first;
    auto found = co_await find_container_by_create_id(context, client, data, instance_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Without a container there is nothing to delete; the entry itself goes when the instances are
    // cleared at the end.
    if (!*found) continue;
    // One unsettled container ends the command here, before the first delete, so the stopped ones
    // among the others survive too.
    if (!is_container_settled_stopped(**found)) {
      co_return std::unexpected(ActionError::unavailable(fmt::format(fmt::runtime(kNotStopped), instance_id.str())));
    }
    work.push_back(RetireItem{instance_id, (*found)->id});
  }
  if (check) co_return ActionResult<void>{};

  // Saved before the first delete, so that a run cut off between deletes leaves a ledger already
  // marked as retiring.
  data.retiring = true;
  auto retiring = co_await ledger.save();
  if (!retiring) co_return std::unexpected(std::move(retiring.error()));

  for (const RetireItem& item : work) {
    // Confirmed anew for each item, since the awaits of the previous one leave time for the socket
    // to lead to another Engine.
    auto bound = co_await ensure_bound_engine(client, data.engine);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    auto found = co_await find_container_by_create_id(context, client, data, item.instance_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // An empty result means the container went away after the first pass. That is the state retire
    // wants, so the binding is dropped without a delete.
    if (*found) {
      if ((*found)->id != item.container_id || !is_container_settled_stopped(**found)) {
        co_return std::unexpected(ActionError::unavailable(std::string(kChangedBeforeDelete)));
      }
      // The delete is sent once; only the inspection that follows judges it.
      auto deleted = co_await engine::delete_container(client, item.container_id);
      // Must come before the second lookup: a missing container proves the deletion only on the
      // bound Engine.
      auto rebound = co_await ensure_bound_engine(client, data.engine);
      if (!rebound) co_return std::unexpected(std::move(rebound.error()));
      auto again = co_await find_container_by_create_id(context, client, data, item.instance_id);
      if (!again) co_return std::unexpected(std::move(again.error()));
      // Presence decides, not the delete's reply. A delete that reported an error but left no
      // container, as when the reply was lost, counts as done; the reply only chooses the message
      // when the container is still there.
      if (*again) {
        if (deleted) co_return std::unexpected(ActionError::unknown(std::string(kDeletedButPresent)));
        co_return std::unexpected(
            ActionError::unknown(fmt::format(fmt::runtime(kDeleteUnconfirmed), engine::to_string(deleted.error()))));
      }
    }
    const auto entry = data.instances.find(item.instance_id);
    if (entry == data.instances.end()) co_return std::unexpected(ActionError::unknown(std::string(kEntryVanished)));
    // Saved per container: if the fourth of five fails, the first three are already stored without
    // a binding. If the run ends between a delete and its save, the old binding remains, and the
    // next retire finds no container for it and goes on.
    entry->second.binding.reset();
    auto saved = co_await ledger.save();
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }

  {
    // Lists once more before the records are thrown away. The handled entries have no binding now,
    // so a container that turned up for one of them during the deletes is refused as unrecorded.
    auto bound = co_await ensure_bound_engine(client, data.engine);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    auto owned = co_await check_container_owner_labels(context, client, data);
    if (!owned) co_return std::unexpected(std::move(owned.error()));
  }
  // The binding goes last because a repeated retire needs it to reach the Engine. The retiring
  // mark stays set.
  data.engine.reset();
  data.instances.clear();
  data.operations.clear();
  co_return co_await ledger.save();
}

asio::awaitable<ombrel::Status> run_owner_command(std::string subcommand, std::filesystem::path state_dir) {
  auto paths = prepare_private_dirs(state_dir);
  if (!paths) co_return fail(std::move(paths.error()));
  // Held until the command ends, on every path.
  auto ledger = LedgerTransaction::take_lock(*paths);
  if (!ledger) co_return fail(std::move(ledger.error()));

  // A failed scan refuses just like a helper that was found, because an unreadable journal cannot
  // show that no helper is left.
  auto steam = helper_journal::scan_steam_helper_journals(state_dir, std::nullopt);
  if (!steam) co_return fail(std::move(steam.error()));
  if (*steam) co_return fail(kSteamHelperBusy);
  auto minecraft = helper_journal::scan_helper_journals(state_dir, helper_journal::kMinecraftHelperDir);
  if (!minecraft) co_return fail(std::move(minecraft.error()));
  if (*minecraft) co_return fail(kMinecraftHelperBusy);

  auto read = co_await ledger->load();
  if (!read) co_return fail(std::move(read.error()));
  Data& data = ledger->edit();
  // Tested before the branch without an Engine, so one pending operation stops both subcommands
  // there as well.
  for (const auto& operation : data.operations) {
    if (operation.second.pending()) co_return fail(kPendingOperation);
  }

  if (!data.engine) {
    // With no Engine to ask, a recorded container could be neither confirmed nor deleted, so a
    // single binding refuses.
    for (const auto& instance : data.instances) {
      if (instance.second.binding) co_return fail(kUnboundInstance);
    }
    if (subcommand == "retire") {
      data.retiring = true;
      auto saved = co_await ledger->save();
      if (!saved) co_return fail(std::move(saved.error()));
    }
    co_return ombrel::Status{};
  }

  auto client = bound_engine_client(*data.engine);
  if (!client) co_return fail(std::move(client.error()));
  auto configured = read_owner_socket_path(owner_config_path(state_dir));
  if (!configured) co_return fail(std::move(configured.error()));
  if (auto valid = validate_engine_socket_path(*configured); !valid) co_return fail(valid.error());
  // Compared as paths rather than as text, so a doubled separator, "//run/engine.sock" against
  // "/run/engine.sock", is no difference.
  if (!same_socket_path(*configured, data.engine->socket_path)) co_return fail(kConfiguredSocketDiffers);
  auto context = open_docker_context(state_dir, Settings{*configured});
  if (!context) co_return fail(std::move(context.error()));

  // The routine is abandoned where it stands when the limit passes first;
  // whatever it saved stays saved.
  auto routine = owner_retire_or_check(subcommand, *client, **context, *ledger);
  const std::chrono::steady_clock::duration limit = kOwnerEngineLimit;
  auto outcome = co_await ombrel::with_deadline(std::move(routine), limit, ombrel::join_on_timeout);
  // An empty outcome means the limit passed; the routine's own verdict is the ActionResult inside
  // it.
  if (!outcome) co_return fail(kOwnerTimeout);
  ActionResult<void> result = std::move(*outcome);
  if (!result) co_return fail(std::move(result.error()));
  co_return ombrel::Status{};
}

}  // namespace vantreel::owner
