/*
 * Reads and writes whole descriptors, and publishes files so that a target name shows either its
 * old state or the complete new content. Data goes into a temporary file, which is flushed and
 * closed before it takes the target name; then the directory is flushed so that the name itself
 * survives a crash. Reversing those steps could leave the name on incomplete data. Errors are
 * built from errno before any cleanup call can change it. The permission checks at the end judge a
 * stat result the caller has already filled.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/uuid.hpp"

namespace core {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  // A negative number means no descriptor. The result of close is dropped here, so code that must
  // know it closes by hand.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

SysResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(last_sys_error("write"));
    }
    // write may take fewer bytes than offered; the rest goes out in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A count below `out.size()` means that the input ended early; it is not an error, so the caller
// has to compare.
SysResult<std::size_t> read_exact(int fd, std::span<char> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_sys_error("read"));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

SysResult<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_sys_error("read"));
    }
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit: with a limit of 10, 10 bytes
    // pass and an 11th gives EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(sys_error(EFBIG, "read"));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A rename or new link is durable only once the directory that holds the name has been flushed.
SysResult<void> fsync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_sys_error("open " + dir.string()));
  if (::fsync(fd.get()) != 0) return std::unexpected(last_sys_error("fsync " + dir.string()));
  return {};
}

namespace {

std::filesystem::path parent_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  // A bare name such as "state.json" has an empty parent, which open would refuse; "." names the
  // same directory.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Creates `temp` exclusively with exactly `mode`, writes `data` and flushes
// it; EEXIST when something is there. Nothing is left behind on failure.
SysResult<void> write_temporary_at(const std::filesystem::path& temp, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  // No unlink on this path: with EEXIST the file there belongs to someone else.
  if (!fd) return std::unexpected(last_sys_error("create " + temp.string()));
  // The argument is evaluated before the body runs, so unlink cannot overwrite the errno being
  // reported.
  auto fail = [&](SysError e) -> SysResult<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask may have taken bits away; the file gets exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return fail(last_sys_error("chmod " + temp.string()));
  // Keeps only the errno of write_all, whose own operation text lacks the path.
  if (auto w = write_all(fd.get(), data); !w) return fail(sys_error(w.error().code, "write " + temp.string()));
  if (::fsync(fd.get()) != 0) return fail(last_sys_error("fsync " + temp.string()));
  // Closed by hand because the destructor would hide a late write error; release() comes first so
  // that the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return fail(last_sys_error("close " + temp.string()));
  return {};
}

// Creates a uniquely named temporary file beside `target`, writes `data` and
// flushes it. The caller publishes or removes it.
SysResult<std::filesystem::path> write_temporary(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  const auto dir = parent_of(target);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto temp = dir / ("." + target.filename().string() + "." + Uuid::v4().simple() + ".tmp");
    auto written = write_temporary_at(temp, data, mode);
    if (written) return temp;
    // Only a name collision is worth another attempt with a fresh UUID; a full disk or missing
    // directory would fail again.
    if (written.error().code != EEXIST) return std::unexpected(std::move(written.error()));
  }
  return std::unexpected(sys_error(EEXIST, "create a temporary file beside " + target.string()));
}

// Renames the flushed `temp` over `target` and flushes the directory; the
// temporary file is removed when the rename fails.
SysResult<void> replace_with(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto e = last_sys_error("rename " + temp.string() + " to " + target.string());
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  }
  // An error from here is returned although the target already has the new content.
  return fsync_directory(parent_of(target));
}

}  // namespace

SysResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  auto temp = write_temporary(target, data, mode);
  if (!temp) return std::unexpected(temp.error());
  return replace_with(*temp, target);
}

SysResult<void> write_file_atomic_via(const std::filesystem::path& temp, const std::filesystem::path& target,
                                      std::string_view data, mode_t mode) {
  // The caller chose this name, so a leftover file there gives EEXIST with no second attempt.
  if (auto written = write_temporary_at(temp, data, mode); !written) return written;
  return replace_with(temp, target);
}

SysResult<void> write_file_no_replace(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  auto temp = write_temporary(target, data, mode);
  if (!temp) return std::unexpected(temp.error());
  const int rc = static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, temp->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE));
  if (rc != 0) {
    // EINVAL and ENOSYS say that the flag or the call is unsupported and lead to the fallback;
    // others, such as EEXIST for a taken target, are final.
    if (errno != EINVAL && errno != ENOSYS) {
      auto e = last_sys_error("publish " + target.string());
      ::unlink(temp->c_str());
      return std::unexpected(std::move(e));
    }
    // No RENAME_NOREPLACE on this file system: a hard link never replaces.
    if (::link(temp->c_str(), target.c_str()) != 0) {
      auto e = last_sys_error("publish " + target.string());
      ::unlink(temp->c_str());
      return std::unexpected(std::move(e));
    }
    ::unlink(temp->c_str());
  }
  return fsync_directory(parent_of(target));
}

PrivateFault check_exact_mode_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return PrivateFault::NotRegular;
  if (st.st_uid != ::geteuid()) return PrivateFault::WrongOwner;
  // The mask includes the set-user-ID, set-group-ID and sticky bits, so 04600 is refused just like
  // 0640 or 0400.
  if ((st.st_mode & 07777) != 0600) return PrivateFault::WrongMode;
  if (st.st_nlink != 1) return PrivateFault::MultipleLinks;
  return PrivateFault::None;
}

PrivateFault check_exact_mode_dir(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return PrivateFault::NotDirectory;
  if (st.st_uid != ::geteuid()) return PrivateFault::WrongOwner;
  // The link count is not examined for directories, since on many file systems subdirectories
  // raise it.
  if ((st.st_mode & 07777) != 0700) return PrivateFault::WrongMode;
  return PrivateFault::None;
}

// The mask keeps the file type and the group and other bits, and 0x8000 is a regular file. The
// owner's bits are free: 0400, 0600 and 0700 pass, 0640 does not.
bool is_owner_only_file(const struct stat& st) { return (st.st_mode & 0xF03F) == 0x8000 && st.st_nlink == 1; }

bool is_owner_only_dir(const struct stat& st) { return (st.st_mode & 0xF03F) == 0x4000 && st.st_uid == ::geteuid(); }

}  // namespace core
