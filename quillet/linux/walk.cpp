/*
 * Records a directory's device and inode, and later finds it again by name from a base, refusing a
 * different object under that name.
 */
#include "quillet/linux/walk.hpp"

namespace quillet {

Result<WalkLevel> level_of(int fd, std::string name) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno();
  return WalkLevel{std::move(name), st.st_dev, st.st_ino};
}

Result<UniqueFd> reopen_level(int base, std::span<const WalkLevel> levels) {
  // Opening "." gives a separate descriptor, so the caller's `base` stays open when `current` is
  // replaced or returned.
  auto current = open_beneath(base, ".", kDirectoryFlags);
  if (!current) return std::unexpected(current.error());
  for (const auto& level : levels) {
    auto next = open_beneath(current->get(), level.name, kDirectoryFlags);
    if (!next) return std::unexpected(next.error());
    struct stat st{};
    if (::fstat(next->get(), &st) != 0) return fail_errno();
    if (st.st_dev != level.dev || st.st_ino != level.ino) {
      return fail(ErrorKind::InvalidData, "file identity or revision changed");
    }
    *current = std::move(*next);
  }
  return current;
}

}  // namespace quillet
