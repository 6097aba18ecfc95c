// The maintenance leases of Steam directories as the actions see them: an
// instance whose task would touch a leased directory is refused, and
// maintenance code turns lease failures into refusals.
//
// Lock order: operations.lock before the lease lock, never the reverse. The
// lease lock is taken with a short bounded retry (about 250 ms at most) on
// the runtime's blocking pool (lock_leases), while the caller waits.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "sorvane/leases.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::lease_check {

inline constexpr std::string_view kDataMountOverlap = "目标目录与另一个 Docker 实例的数据挂载重叠；未运行 SteamCMD";

// Unavailable, with the failure's text.
ActionError maintenance_refusal(const sorvane::Error& error);

// Unavailable kDataMountOverlap.
ActionError data_mount_overlap_error();

// Resolves `host_path` and tells whether it overlaps `scope`; a failed
// resolution is a maintenance refusal.
ActionResult<bool> resolve_scope_or_refuse(const sorvane::Scope& scope, std::string_view host_path);

// A lease naming the instance first, then each mount with an absolute
// source in order, resolved and compared with every lease.
sorvane::Result<void> check_instance_against_leases(const sorvane::HeldLeases& held, const core::Uuid& instance_id,
                                                    std::span<const Mount> mounts);

// sorvane::lock_maintenance_leases of S on the blocking pool: its bounded
// wait for the lease lock never holds a thread that serves calls.
boost::asio::awaitable<sorvane::Result<sorvane::HeldLeases>> lock_leases(std::filesystem::path state_dir);

// Locks and reads the leases of S and checks the instance against them.
// The caller drops the held leases at once; its task runs without them.
boost::asio::awaitable<ActionResult<sorvane::HeldLeases>> check_instance_maintenance_lease(
    const std::filesystem::path& state_dir, const core::Uuid& instance_id, const Config& config);

}  // namespace vantreel::lease_check
