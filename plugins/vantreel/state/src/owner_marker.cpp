/*
 * Keeps a marker file named kProviderId in the plugin-owners directory, whose exact text shows the
 * owner. An absent marker reads as false, a matching one as true, and a different text is an error
 * that also stops the marker from being overwritten.
 */
#include "vantreel/state/owner_marker.hpp"

#include "vantreel/records/provider.hpp"

namespace vantreel {

namespace {
std::filesystem::path owners_dir(const StatePaths& paths) { return paths.state_dir / "plugin-owners"; }
}  // namespace

FileResult<bool> read_owner_marker(const StatePaths& paths) {
  auto bytes = read_private_file_bounded(owners_dir(paths) / kProviderId, kOwnerMarkerText.size());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return false;
  if (**bytes != kOwnerMarkerText) return std::unexpected(FileError{"Docker 所有者标记不兼容", std::nullopt});
  return true;
}

FileResult<void> ensure_owner_marker(const StatePaths& paths) {
  auto present = read_owner_marker(paths);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  const auto dir = owners_dir(paths);
  if (auto r = ensure_private_dir(dir); !r) return r;
  if (auto r = write_private_file_atomic(dir, dir / kProviderId, kOwnerMarkerText); !r) return r;
  // ensure_private_dir flushes the parent only when it made the directory; this flush also covers
  // one that was already there.
  if (auto r = fsync_dir(paths.state_dir); !r) return std::unexpected(FileError{r.error().description_with_code(), std::nullopt});
  return {};
}

}  // namespace vantreel
