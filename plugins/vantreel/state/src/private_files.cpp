/*
 * Opens, reads, creates and replaces files and directories that must pass the owner-only checks.
 * Reads examine the open descriptor before taking bytes from it, and are bounded by a limit.
 * Directories are made, checked and then have their parents flushed, either one at a time or as a
 * batch. Writes go through a temporary file that replaces the target.
 */
#include "vantreel/state/private_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace vantreel {

std::string FileError::full_text() const {
  if (!cause) return message;
  return message + ": " + *cause;
}

std::string display_path(const std::filesystem::path& path) { return core::utf8_lossy(path.native()); }

bool is_private_file(const struct stat& st) { return core::is_owner_only_file(st); }

bool is_private_dir(const struct stat& st) { return core::is_owner_only_dir(st); }

// True for a file that would pass as private but for a link count of 0, as happens when a rename
// replaces it while it is open. Setting the count to 1 in a copy lets the usual check judge
// everything else.
bool lost_its_last_link(const struct stat& st) {
  struct stat linked = st;
  linked.st_nlink = 1;
  return st.st_nlink == 0 && is_private_file(linked);
}

core::SysResult<core::UniqueFd> open_private_file(const std::filesystem::path& path, bool create,
                                                  struct stat* examined) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before fstat can examine it.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  flags |= create ? (O_RDWR | O_CREAT) : O_RDONLY;
  core::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return std::unexpected(core::last_sys_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(core::last_sys_error());
  // Filled before the check, so a caller can still see why a file was refused; left untouched when
  // open or fstat fails.
  if (examined != nullptr) *examined = st;
  if (!is_private_file(st)) return std::unexpected(core::sys_refusal(std::string(kPrivateFileRefused)));
  return fd;
}

FileResult<std::optional<std::string>> read_private_file_bounded(const std::filesystem::path& path, std::size_t max) {
  auto fd = open_private_file(path, false);
  if (!fd) {
    // An absent file gives an empty optional, while an existing file with no content gives an
    // empty string.
    if (fd.error().code == ENOENT) return std::optional<std::string>{};
    return std::unexpected(FileError{"无法读取 " + display_path(path), fd.error().description_with_code()});
  }
  struct stat st {};
  // The size is only a hint for the first buffer, so a failed fstat counts as 0 and the read goes
  // on.
  const std::size_t expected = ::fstat(fd->get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  auto bytes = read_open_file_bounded(fd->get(), max, expected);
  fd->reset();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

FileResult<std::string> read_open_file_bounded(int fd, std::size_t max, std::size_t expected) {
  // At most max + 1 bytes: enough to tell that the file is over its limit.
  // The reads go straight into the result, sized for the file as fstat saw
  // it plus the byte that shows its end, and grown only if it grew.
  const std::size_t want = max + 1;
  std::string out;
  out.resize(std::min(want, expected > 0 ? expected + 1 : std::size_t{65536}));
  std::size_t filled = 0;
  while (filled < want) {
    // With max 10 and expected 4, the buffer starts at 5 bytes; if the file has meanwhile grown to
    // 12, it becomes 10, then 11, and the 11 bytes read exceed max, so the file is refused.
    if (filled == out.size()) out.resize(std::min(want, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{last_os_text(), std::nullopt});
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  if (out.size() > max) return std::unexpected(FileError{std::string(kFileOverLimit), std::nullopt});
  return out;
}

core::SysResult<void> fsync_dir(const std::filesystem::path& dir) { return core::fsync_directory(dir); }

namespace {

std::filesystem::path parent_dir(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A bare name has an empty parent path; "." names the directory it really lies in, so it can be
  // flushed.
  if (parent.empty()) parent = ".";
  return parent;
}

FileResult<void> check_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is judged as a link and not as the
  // directory it points to.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(FileError{last_os_text(), std::nullopt});
  if (!is_private_dir(st)) {
    return std::unexpected(FileError{"Docker 私有目录类型或权限不正确：" + display_path(path), std::nullopt});
  }
  return {};
}

// mkdir with mode 0700: true when made now, false when something was there.
FileResult<bool> make_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // EEXIST says only that the name is taken, perhaps by a file or a link, so callers must still
  // run check_private_dir.
  if (errno == EEXIST) return false;
  return std::unexpected(FileError{"无法创建私有目录 " + display_path(path), last_os_text()});
}

FileResult<void> flush_parent(const std::filesystem::path& path) {
  if (auto r = fsync_dir(parent_dir(path)); !r) {
    return std::unexpected(FileError{r.error().description_with_code(), std::nullopt});
  }
  return {};
}

}  // namespace

FileResult<void> ensure_private_dir(const std::filesystem::path& path) {
  auto made = make_dir(path);
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made) {
    if (auto r = flush_parent(path); !r) return r;
  }
  return check_private_dir(path);
}

FileResult<void> ensure_private_dirs(std::span<const std::filesystem::path> paths) {
  auto made_now = make_private_dirs(paths);
  if (!made_now) return std::unexpected(std::move(made_now.error()));
  return flush_parents(*made_now);
}

FileResult<std::vector<std::filesystem::path>> make_private_dirs(std::span<const std::filesystem::path> paths) {
  // Every directory is made and checked before any parent is flushed. The
  // creations then share one journal commit: the first flush writes them
  // all and the later ones find nothing left to commit, which on a fresh
  // node saves a disk round trip per directory after the first.
  std::vector<std::filesystem::path> made_now;
  // mkdir makes one level only, so a parent that may be missing has to come before its children in
  // paths.
  for (const auto& path : paths) {
    auto made = make_dir(path);
    if (!made) return std::unexpected(std::move(made.error()));
    if (auto checked = check_private_dir(path); !checked) return std::unexpected(std::move(checked.error()));
    if (*made) made_now.push_back(path);
  }
  return made_now;
}

FileResult<void> flush_parents(std::span<const std::filesystem::path> made_now) {
  for (const auto& path : made_now) {
    if (auto r = flush_parent(path); !r) return r;
  }
  return {};
}

FileResult<void> write_private_file_atomic(const std::filesystem::path& dir, const std::filesystem::path& target,
                                           std::string_view bytes) {
  // The random name keeps concurrent writers from sharing a temporary file. dir must be on the
  // target's filesystem, as a rename cannot cross from one to another.
  const auto temp = dir / (".tmp-" + core::Uuid::v4().str());
  if (auto r = core::write_file_atomic_via(temp, target, bytes, 0600); !r) {
    return std::unexpected(FileError{"无法保存 Docker 持久状态 " + display_path(target), r.error().description_with_code()});
  }
  return {};
}

}  // namespace vantreel
