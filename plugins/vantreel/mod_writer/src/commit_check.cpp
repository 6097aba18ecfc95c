// The re-verification of a prepared publication, run at the end of the
// preparation, before the writer is attached and right before the commit.
#include <sys/stat.h>

#include <string>

#include "core/paths.hpp"
#include "json_members.hpp"
#include "vantreel/lease_check/lease_check.hpp"
#include "vantreel/mod_writer/publication.hpp"

namespace vantreel::mod_writer {

namespace fs = std::filesystem;
using detail::error_of;

namespace {

// The lease lock's bounded wait runs on the blocking pool.
ombrel::Async<FileResult<void>> check_lease(const PublicationContext& publication, const PublishRequest& request) {
  // `held` lives until the function returns, so the lease found below is examined while the locked
  // lease list still exists.
  auto held = co_await lease_check::lock_leases(publication.state_dir);
  if (!held) co_return std::unexpected(FileError{held.error().message, held.error().cause});
  const sorvane::Lease* lease = sorvane::find_lease_by_task(held->leases(), request.task_id);
  if (!lease) co_return std::unexpected(error_of(kLeaseReleased));
  // Finding the task is not enough: its lease must cover the same root scope and name the same
  // instance.
  if (!(lease->scope == publication.root_scope) || lease->instance != publication.instance_id) {
    co_return std::unexpected(error_of(kLeaseElsewhere));
  }
  co_return FileResult<void>{};
}

// A path that no longer resolves counts as a mismatch, not as a separate error.
bool resolves_to(std::string_view path, const sorvane::Scope& scope) {
  auto now = sorvane::resolve_maintenance_scope(path);
  return now && *now == scope;
}

// Two descriptors whose identities cannot be read are never equal, so a failed lookup cannot pass
// as unchanged.
bool same_identity(int a, int b) {
  auto x = descriptor_identity(a);
  auto y = descriptor_identity(b);
  return x && y && *x == *y;
}

// Opens root, folder and candidate again by path and compares the results with the descriptors
// pinned during preparation, so an object swapped under the same name is noticed.
FileResult<void> check_pinned(const PublicationContext& publication) {
  struct stat folder_st{};
  if (::fstat(publication.folder.get(), &folder_st) != 0) {
    return std::unexpected(FileError{last_os_text(), std::nullopt});
  }
  auto root = pin_publish_object(std::nullopt, publication.root_scope.path, true);
  if (!root) return std::unexpected(std::move(root.error()));
  // Only the last name of the folder path is used, looked up beneath the root just opened: for a
  // folder path ending in "mods", "mods" must be a direct entry of that root, reached without a
  // symbolic link or a mount crossing.
  auto names = core::path_names(publication.folder_scope.path);
  if (names.empty()) return std::unexpected(error_of(kFolderNameMissing));
  auto folder = pin_publish_object(root->get(), names.back(), true);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto candidate = pin_publish_object(std::nullopt, (publication.staging / kCandidateName).native(), false);
  if (!candidate) return std::unexpected(std::move(candidate.error()));

  // Built from the pinned folder's current owner in the "<uid>:<gid>" form of folder_owner, such
  // as "1000:1000"; a chown since preparation makes the texts differ.
  const std::string owner = std::to_string(folder_st.st_uid) + ":" + std::to_string(folder_st.st_gid);
  // The third resolution goes through the held descriptor itself, so a folder that was moved away
  // is caught even if another now sits at the old path. Any single mismatch gives the same
  // kPinnedChanged.
  const bool unchanged = resolves_to(publication.root_scope.path, publication.root_scope) &&
                         resolves_to(publication.folder_scope.path, publication.folder_scope) &&
                         resolves_to(proc_fd_path(publication.folder.get()), publication.folder_scope) &&
                         same_identity(folder->get(), publication.folder.get()) &&
                         owner == publication.folder_owner &&
                         same_identity(candidate->get(), publication.candidate.get());
  if (!unchanged) return std::unexpected(error_of(kPinnedChanged));
  return {};
}

}  // namespace

// Goes from the instance to the lease to the pinned objects and stops at the first refusal. The
// pin comparison comes last and does not suspend, which keeps it closest to whatever the caller
// does next.
ombrel::Async<FileResult<void>> verify_instance_before_commit(const PublicationContext& publication,
                                                              const PublishRequest& request,
                                                              const InstanceCheck& check) {
  lease_check::CheckRequest instance_check;
  instance_check.task_id = request.task_id;
  instance_check.instance_id = publication.instance_id;
  instance_check.revision = publication.revision;
  lease_check::MinecraftCheck minecraft;
  minecraft.mode = "docker";
  minecraft.program = publication.program;
  minecraft.args = publication.args;
  minecraft.engine_id = request.engine_id;
  instance_check.minecraft = std::move(minecraft);
  std::string expected_image = request.expected_image_id;
  auto instance = co_await check(std::move(instance_check), std::move(expected_image));
  // The refusal text is passed on unchanged and without a system cause.
  if (!instance) co_return std::unexpected(FileError{std::move(instance.error()), std::nullopt});

  auto lease = co_await check_lease(publication, request);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return check_pinned(publication);
}

}  // namespace vantreel::mod_writer
