/*
 * Checks the host directories of a run request without changing them. The SteamCMD home is judged
 * by its own status, the owner of the state directory and its resolved path. The download target
 * is found through the task's lease, then resolved again and compared with what was leased.
 * Failures carry a fixed text, with the system's text as cause where there is one, or pass on the
 * system or lease error.
 */
#include "vantreel/steam_helper/host_dirs.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "sorvane/leases.hpp"

namespace vantreel::steam_helper {
namespace {

FileError failed(std::string_view message, std::optional<std::string> cause = std::nullopt) {
  return FileError{std::string(message), std::move(cause)};
}

// Call it straight after the failing system call, before another call can replace the error.
FileError os_failure() { return FileError{last_os_text(), std::nullopt}; }

FileError lease_failure(const sorvane::Error& e) { return FileError{e.message, e.cause}; }

// realpath allocates its result with malloc, so it has to be released with free.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

FileResult<SteamcmdHome> check_steamcmd_home(const StatePaths& paths, const RunRequest& request) {
  const auto base = paths.state_dir / "steam-deployment-data";
  const auto dir = request.account_id ? base / "accounts" / request.account_id->str()
                                      : base / "transient" / request.nonce.str();
  SteamcmdHome home{dir, {}};
  // lstat does not follow a link at the last component, so a linked home fails the directory test
  // below.
  if (::lstat(dir.c_str(), &home.status) != 0) return std::unexpected(failed(kHomeNotReady, last_os_text()));
  struct stat state {};
  if (::lstat(paths.state_dir.c_str(), &state) != 0) return std::unexpected(os_failure());
  // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
  if (!S_ISDIR(home.status.st_mode) || home.status.st_uid != state.st_uid || (home.status.st_mode & 077) != 0) {
    return std::unexpected(failed(kHomeOwnerOrMode));
  }
  std::unique_ptr<char, FreeDeleter> canonical(::realpath(dir.c_str(), nullptr));
  if (!canonical) return std::unexpected(os_failure());
  // Catches links in the parent components, which lstat follows. The comparison is textual, so
  // state_dir itself must be given in resolved form.
  if (dir.native() != canonical.get()) return std::unexpected(failed(kHomeRedirected));
  return home;
}

FileResult<std::optional<std::filesystem::path>> check_claimed_server_directory(const StatePaths& paths,
                                                                                const RunRequest& request) {
  const auto* download = std::get_if<stage::Download>(&request.stage);
  if (download == nullptr) return std::optional<std::filesystem::path>{};
  // A copy, because the lease is still needed after the lock and its list are gone.
  std::optional<sorvane::Lease> lease;
  {
    auto held = sorvane::lock_maintenance_leases(paths.state_dir);
    if (!held) return std::unexpected(lease_failure(held.error()));
    if (const auto* found = sorvane::find_lease_by_task(held->leases(), request.task_id)) lease = *found;
  }  // the lease lock is released here
  if (!lease) return std::unexpected(failed(kNoClaimedDirectory));
  auto fresh = sorvane::resolve_maintenance_scope(lease->scope.path);
  if (!fresh) return std::unexpected(lease_failure(fresh.error()));
  if (!sorvane::scope_leaves_equal(*fresh, lease->scope)) return std::unexpected(failed(kTargetIdentityChanged));
  std::filesystem::path dir(lease->scope.path);
  if (download->root_layout) return std::optional(std::move(dir));
  struct stat st {};
  if (::lstat((dir / "server").c_str(), &st) != 0) {
    // A missing server child is accepted. The result is the leased directory in either layout, not
    // the child.
    if (errno == ENOENT) return std::optional(std::move(dir));
    return std::unexpected(failed(kServerUncheckable, last_os_text()));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(failed(kServerNotDirectory));
  return std::optional(std::move(dir));
}

}  // namespace vantreel::steam_helper
