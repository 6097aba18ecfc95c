/*
 * Decides whether a leased directory may be worked on, by comparing the lease with the saved
 * definitions and with the containers the Engine reports. Control copies the lease, checks the
 * target's definition, reaches the Engine if needed, then walks the instances. The target must
 * match the lease exactly, while the others must merely not overlap it. A host path that cannot be
 * resolved is a refusal, not a mismatch to skip. The ledger transaction stays open throughout, so
 * reconciliation works on the same data the earlier phases read.
 */
#include "vantreel/maintenance/verify.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "vantreel/records/data_mounts.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/steam/mounts.hpp"
#include "vantreel/lease_check/lease_check.hpp"

namespace vantreel::maintenance {

using steam::check_steam_data_mounts;
using steam::is_steam_server_container;
using steam::kSteamDataDir;
using steam::kSteamServerDir;

using minecraft_image::kMinecraftProjectImage;

using reconcile::find_instance;
using reconcile::find_unfinished_operation;
using reconcile::reconcile_pending_operation;

namespace {

using lease_check::CheckRequest;
using lease_check::MinecraftCheck;

ActionError refused(std::string_view text) { return ActionError::unavailable(std::string(text)); }

std::unexpected<ActionError> refuse(std::string_view text) { return std::unexpected(refused(text)); }

// The saved definition is the Minecraft deployment the request describes.
bool is_described_deployment(const Config& config, const MinecraftCheck& minecraft) {
  // An engine id is required and an environment id rules the match out, so a Minecraft request
  // that names an instance must name its Engine too, which phase 3 compares.
  if (minecraft.mode != "docker" || !minecraft.engine_id || minecraft.environment_id) return false;
  if (config.image != kMinecraftProjectImage) return false;
  if (config.working_dir != std::optional<std::string>("/data")) return false;
  if (config.args.empty() || config.args.front() != minecraft.program) return false;
  // The first saved argument is the program and the rest must equal the request's args in order:
  // {"java", "-jar", "s.jar"} matches program java with args {"-jar", "s.jar"}. The empty test
  // above keeps begin() + 1 valid.
  if (!std::equal(config.args.begin() + 1, config.args.end(), minecraft.args.begin(), minecraft.args.end())) {
    return false;
  }
  return count_data_mounts(config.mounts) == 1;
}

// A container that was created but never started counts as stopped. One flagged paused, restarting
// or dead does not, whatever its status says.
bool stopped_container(const engine::ContainerState& state) {
  return !state.paused && !state.restarting && !state.dead && (state.status == "exited" || state.status == "created");
}

// Resolves a host path for a comparison with the lease; a failure is a
// maintenance refusal.
ActionResult<sorvane::Scope> resolve_or_refuse(std::string_view host_path) {
  auto scope = sorvane::resolve_maintenance_scope(host_path);
  if (!scope) return std::unexpected(lease_check::maintenance_refusal(scope.error()));
  return std::move(*scope);
}

// The definition mounts of an instance other than the target must stay clear
// of the leased directory.
ActionResult<void> check_other_definition(const Config& config, const sorvane::Scope& leased) {
  // Read-only mounts count too, and the container path is ignored, since only the host source
  // matters. A lease on games/a/server is refused when another instance mounts games/a.
  for (const Mount& mount : config.mounts) {
    auto overlaps = lease_check::resolve_scope_or_refuse(leased, mount.source);
    if (!overlaps) return std::unexpected(std::move(overlaps.error()));
    if (*overlaps) return std::unexpected(lease_check::data_mount_overlap_error());
  }
  return {};
}

// The actual bind mounts of another instance's container likewise.
ActionResult<void> check_other_container(const engine::InspectedContainer& container, const sorvane::Scope& leased) {
  // An absent mount list means unknown, not empty, so it cannot pass as having no overlap.
  if (!container.mounts) return refuse(kOtherMountsUnknown);
  for (const engine::InspectMount& mount : *container.mounts) {
    if (mount.type != "bind") continue;
    if (!mount.source) return refuse(kOtherSourceUnknown);
    auto overlaps = lease_check::resolve_scope_or_refuse(leased, *mount.source);
    if (!overlaps) return std::unexpected(std::move(overlaps.error()));
    if (*overlaps) return std::unexpected(lease_check::data_mount_overlap_error());
  }
  return {};
}

// The target's Steam server container: its one /data/server bind comes from
// the leased directory and the container is stopped.
ActionResult<void> check_steam_target(const engine::InspectedContainer& container, const Config& config,
                                      const sorvane::Scope& leased) {
  auto source = check_steam_data_mounts(container, is_steam_server_container(config));
  if (!source) return std::unexpected(std::move(source.error()));
  auto scope = resolve_or_refuse(*source);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The check above only yields a source; whether it is the leased directory is decided here. A
  // running container is also refused here, before the caller's own running test.
  if (!scope_paths_equal(*scope, leased) || !stopped_container(container.state)) {
    return refuse(kSteamContainerDiffers);
  }
  return {};
}

// The target's Minecraft container: one writable bind at exactly /data from
// the leased directory, nothing else over or under /data, stopped, and
// running the expected image when one is given.
ActionResult<void> check_minecraft_target(const engine::InspectedContainer& container, const sorvane::Lease& lease,
                                          const std::optional<std::string>& expected_image_id) {
  // Points into container.mounts at the first mount that reaches /data; a second one sets covered,
  // whatever its type. With /data and /data/mods both mounted, the container is refused.
  const engine::InspectMount* bind = nullptr;
  bool covered = false;
  if (container.mounts) {
    for (const engine::InspectMount& mount : *container.mounts) {
      if (!reaches_data_dir(mount.destination)) continue;
      if (bind == nullptr) {
        bind = &mount;
      } else {
        covered = true;
      }
    }
  }
  if (bind == nullptr) return refuse(kNoWritableDataBind);
  // The kept mount may be a volume or lie below /data, so type and exact destination are tested
  // here. The source test also makes the dereferences below valid.
  if (covered || bind->type != "bind" || bind->destination != "/data" || bind->rw != true || !bind->source) {
    return refuse(kContainerDiffers);
  }
  if (expected_image_id &&
      (container.image != *expected_image_id || !same_socket_path(*bind->source, lease.scope.path))) {
    return refuse(kContainerDiffers);
  }
  auto scope = resolve_or_refuse(*bind->source);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (!scope_paths_equal(*scope, lease.scope) || !stopped_container(container.state)) return refuse(kContainerDiffers);
  return {};
}

bool has_pending_operation(const Data& data, const core::Uuid& instance_id) {
  for (const auto& item : data.operations) {
    if (item.second.instance_id == instance_id && item.second.pending()) return true;
  }
  return false;
}

// The definition of the target instance (phase 2).
ActionResult<void> check_target_definition(const Data& data, const CheckRequest& request, const sorvane::Lease& lease,
                                           bool steam_layout, const std::optional<std::string>& expected_image_id) {
  auto found = find_instance(data, *request.instance_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const Entry& entry = **found;
  const Config& config = entry.instance.config;
  if (expected_image_id && (!entry.binding || !request.minecraft)) return refuse(kPublishWithoutContainer);
  if (request.minecraft && !is_described_deployment(config, *request.minecraft)) {
    return refuse(kMinecraftDefinitionDiffers);
  }
  // Revisions are compared as text, so revision 1 matches only "1", and a request without one is
  // refused. An unfinished operation refuses here, before reconciliation could settle it.
  if (lease.instance != request.instance_id || !request.revision ||
      *request.revision != std::to_string(entry.instance.revision) ||
      find_unfinished_operation(data, *request.instance_id)) {
    return refuse(kRevisionOrLeaseChanged);
  }
  // The count takes in mounts anywhere that reaches /data, while the loop below wants a writable
  // one at exactly /data/server. A single mount at /data passes the count but leaves the loop
  // empty-handed and is refused.
  if (steam_layout && count_data_mounts(config.mounts) != 1) return refuse(kSteamServerBindMissing);
  const std::string_view data_dir = steam_layout ? kSteamServerDir : kSteamDataDir;
  const Mount* mount = nullptr;
  for (const Mount& m : config.mounts) {
    if (!m.read_only && m.target == data_dir) {
      mount = &m;
      break;
    }
  }
  if (mount == nullptr) return refuse(fmt::format(fmt::runtime(kNoDataMount), data_dir));
  auto scope = resolve_or_refuse(mount->source);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (!scope_paths_equal(*scope, lease.scope)) return refuse(kDataMountNotLeased);
  return {};
}

}  // namespace

bool scope_paths_equal(const sorvane::Scope& a, const sorvane::Scope& b) {
  // Without a leaf on both sides the answer is false, so two equal paths to a missing directory do
  // not match.
  return a.leaf && b.leaf && a.path == b.path;
}

boost::asio::awaitable<ActionResult<void>> verify_instance_for_maintenance(
    const DockerContext& context, lease_check::CheckRequest request, DirectoryLayout layout,
    std::optional<std::string> expected_image_id) {
  // Phase 1: the ledger under its lock, then the task's lease.
  auto ledger = co_await LedgerTransaction::open(context.paths);
  if (!ledger) co_return std::unexpected(std::move(ledger.error()));
  // A reference into the transaction, so ledger must live as long as data is used; reconciliation
  // below changes the ledger through it.
  Data& data = ledger->edit();
  if (auto open = ledger->refuse_while_retiring(); !open) co_return std::unexpected(std::move(open.error()));
  sorvane::Lease lease;
  {
    auto held = co_await lease_check::lock_leases(context.paths.state_dir);
    if (!held) co_return std::unexpected(lease_check::maintenance_refusal(held.error()));
    const sorvane::Lease* found = sorvane::find_lease_by_task(held->leases(), request.task_id);
    if (found == nullptr) co_return refuse(kMaintenanceLeaseMissing);
    // Copied, because found points into the leases of held, which ends with this block.
    lease = *found;
  }  // the lease lock goes before any Engine request

  // A Minecraft deployment keeps its files at /data whatever the layout.
  const bool steam_layout = layout == DirectoryLayout::Server && !request.minecraft;

  // Phase 2: the target's definition.
  if (request.instance_id) {
    auto checked = check_target_definition(data, request, lease, steam_layout, expected_image_id);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }

  // Phase 3: the Engine, when something needs it.
  bool engine_needed = request.minecraft && request.minecraft->engine_id;
  // One bound instance is enough, target or not. With none, and no engine id in the request, the
  // check finishes without contacting the Engine.
  for (const auto& item : data.instances) engine_needed = engine_needed || item.second.binding.has_value();
  std::optional<OwnerSocketCheck> engine;
  if (engine_needed) {
    auto checked = co_await check_owner_socket_binding(context, data.engine);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (request.minecraft && request.minecraft->engine_id && *request.minecraft->engine_id != checked->engine_id) {
      co_return refuse(kEngineNotRecorded);
    }
    engine.emplace(std::move(*checked));
  }

  // Phase 4: every instance, in ascending id order.
  std::vector<core::Uuid> ids;
  // The ids are copied first because reconciliation receives data for changing in the middle of
  // the loop; each step then looks its instance up again by id.
  for (const auto& item : data.instances) ids.push_back(item.first);
  for (const core::Uuid& id : ids) {
    // Without an instance id in the request no id equals it, so each instance is held to the rules
    // for the others.
    const bool target = request.instance_id == id;
    if (!target) {
      auto clear = check_other_definition(data.instances.at(id).instance.config, lease.scope);
      if (!clear) co_return std::unexpected(std::move(clear.error()));
    }
    if (data.instances.at(id).binding) {
      // Phase 3 set engine if an instance was bound then; this keeps a binding that appeared since
      // from dereferencing an empty optional.
      if (!engine) co_return refuse(kMountsUncheckable);
      auto found = co_await reconcile_pending_operation(context, engine->client, ledger->lock(), data, id);
      if (!found) co_return std::unexpected(std::move(found.error()));
      const std::optional<engine::InspectedContainer>& container = *found;
      const Config& config = data.instances.at(id).instance.config;
      if (target) {
        // A Steam target in the root layout may have no container left; it then rests on the state
        // test further down.
        if ((request.minecraft || steam_layout) && !container) co_return refuse(kContainerUnverifiable);
        if (container && steam_layout) {
          auto checked = check_steam_target(*container, config, lease.scope);
          if (!checked) co_return std::unexpected(std::move(checked.error()));
        }
        if (container && request.minecraft) {
          auto checked = check_minecraft_target(*container, lease, expected_image_id);
          if (!checked) co_return std::unexpected(std::move(checked.error()));
        }
        // The two checks above already demand a stopped container, so this one decides for a Steam
        // target in the root layout.
        if (container && container->state.running) co_return refuse(kTargetStillRunning);
      } else if (container) {
        auto clear = check_other_container(*container, lease.scope);
        if (!clear) co_return std::unexpected(std::move(clear.error()));
      }
    }
    if (target) {
      // Read after reconciliation, which may have settled an operation. Unbound targets come here
      // too, and for them the saved state and operations are the only evidence of a stop.
      const InstanceState state = data.instances.at(id).instance.state;
      if ((state != InstanceState::Stopped && state != InstanceState::Exited) || has_pending_operation(data, id)) {
        co_return refuse(kTargetNotStopped);
      }
    }
  }
  co_return ActionResult<void>{};
}

}  // namespace vantreel::maintenance
