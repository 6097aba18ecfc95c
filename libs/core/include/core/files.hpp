// File building blocks: descriptors owned by RAII, atomic replacement of a
// file, and the checks of the plugin's private files and directories.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/sys_error.hpp"

namespace core {

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR.
SysResult<void> write_all(int fd, std::string_view data);
// Fills `out` from the descriptor, retrying short reads and EINTR. The count
// is out.size(), or less when the input ended first (0: it had already
// ended).
SysResult<std::size_t> read_exact(int fd, std::span<char> out);
// Reads the whole descriptor from its current offset, at most `limit` bytes;
// more than `limit` bytes is reported with the code EFBIG.
SysResult<std::string> read_all(int fd, std::size_t limit);

// Atomic replacement: writes a temporary file in the target's directory with
// `mode`, flushes it, renames it over the target and flushes the directory.
// On failure the target is untouched and the temporary file removed.
SysResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0600);
// The same with the temporary file at `temp` (in the target's directory),
// created exclusively (anything already there, a dangling link included,
// fails it): for a caller whose temporary files follow a naming rule of
// their own.
SysResult<void> write_file_atomic_via(const std::filesystem::path& temp, const std::filesystem::path& target,
                                      std::string_view data, mode_t mode = 0600);

// Publishes `data` at `target` only when nothing is there yet: a temporary
// file in the same directory, flushed, then renameat2(RENAME_NOREPLACE), or
// link and unlink where the file system lacks it. EEXIST when the target
// exists; the temporary file never stays behind.
SysResult<void> write_file_no_replace(const std::filesystem::path& target, std::string_view data, mode_t mode = 0600);

// Flushes a directory's entries to disk.
SysResult<void> fsync_directory(const std::filesystem::path& dir);

// Two rule sets for private files and directories. They differ in how the
// permission bits are judged: the exact-mode rules want exactly 0600 / 0700
// and the effective user as owner of both; the owner-only rules want no
// permission bit for group or others and leave the owner's own bits (and a
// file's owner) alone.

// What is wrong with a file or directory under the exact-mode rules.
enum class PrivateFault {
  None,
  NotRegular,     // not a regular file (a link, a directory, ...)
  NotDirectory,   // not a directory
  WrongOwner,     // not owned by the effective user
  WrongMode,      // permission bits other than 0600 / 0700
  MultipleLinks,  // a regular file with more than one hard link
};

// Exact mode, on a stat result of a file: regular, owned by the effective
// user, mode exactly 0600, one link.
PrivateFault check_exact_mode_file(const struct stat& st);
// Exact mode, on a stat result of a directory: a directory owned by the
// effective user with mode exactly 0700.
PrivateFault check_exact_mode_dir(const struct stat& st);

// Owner only, on a stat result of a file: (st_mode & 0xF03F) == 0x8000 and
// one link; the owner's bits, the set-id and sticky bits and the file's
// owner are not examined (mode 0400 passes).
bool is_owner_only_file(const struct stat& st);
// Owner only, on an lstat result of a directory: (st_mode & 0xF03F) ==
// 0x4000 and owned by the effective user.
bool is_owner_only_dir(const struct stat& st);

}  // namespace core
