/*
 * Compares an instance with the maintenance leases of one state directory and turns lease failures
 * into Unavailable action errors. The asynchronous entry takes the lease lock on the blocking
 * pool, checks the instance id and then the mounts, and passes the held leases on when nothing
 * conflicts.
 */
#include "vantreel/lease_check/lease_check.hpp"

#include "ombrel/async.hpp"

namespace vantreel::lease_check {

ActionError maintenance_refusal(const sorvane::Error& error) { return ActionError::unavailable(error.message); }

ActionError data_mount_overlap_error() { return ActionError::unavailable(std::string(kDataMountOverlap)); }

ActionResult<bool> resolve_scope_or_refuse(const sorvane::Scope& scope, std::string_view host_path) {
  auto resolved = sorvane::resolve_maintenance_scope(host_path);
  if (!resolved) return std::unexpected(maintenance_refusal(resolved.error()));
  return sorvane::scopes_overlap(scope, *resolved);
}

sorvane::Result<void> check_instance_against_leases(const sorvane::HeldLeases& held, const core::Uuid& instance_id,
                                                    std::span<const Mount> mounts) {
  const auto& leases = held.leases();
  // Without leases nothing can conflict, so no mount is resolved and an unresolvable source causes
  // no refusal.
  if (leases.empty()) return {};
  if (auto named = sorvane::find_conflicting_lease(leases, instance_id, {}); !named) return named;
  for (const Mount& mount : mounts) {
    // A volume name or other relative source would fail resolution and wrongly refuse the
    // instance.
    if (!mount.source.starts_with('/')) continue;
    auto scope = sorvane::resolve_maintenance_scope(mount.source);
    if (!scope) return std::unexpected(std::move(scope.error()));
    // No instance id is passed, so only directories are compared; the span points at `scope`
    // itself, which must outlive the call.
    auto covered = sorvane::find_conflicting_lease(leases, std::nullopt, std::span(&*scope, 1));
    if (!covered) return covered;
  }
  return {};
}

boost::asio::awaitable<sorvane::Result<sorvane::HeldLeases>> lock_leases(std::filesystem::path state_dir) {
  auto job = [state_dir] { return sorvane::lock_maintenance_leases(state_dir); };
  co_return co_await ombrel::run_blocking(std::move(job));
}

boost::asio::awaitable<ActionResult<sorvane::HeldLeases>> check_instance_maintenance_lease(
    const std::filesystem::path& state_dir, const core::Uuid& instance_id, const Config& config) {
  auto held = co_await lock_leases(state_dir);
  if (!held) co_return std::unexpected(maintenance_refusal(held.error()));
  if (auto checked = check_instance_against_leases(*held, instance_id, config.mounts); !checked) {
    co_return std::unexpected(maintenance_refusal(checked.error()));  // the held leases go with this return
  }
  co_return std::move(*held);
}

}  // namespace vantreel::lease_check
