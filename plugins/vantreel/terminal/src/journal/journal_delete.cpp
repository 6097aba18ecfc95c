/*
 * Removes the on-disk terminal journals of one instance, given the set of runs the caller knows. A
 * first pass over the root refuses the whole request if a directory of that instance matches none
 * of those runs; after it the runs' directories are taken down one by one. Within a directory the
 * order is: check the names, open every file and take the locks, validate the head, then unlink,
 * comparing identities again before each removal. Up to the first unlink a failure leaves that
 * directory as it was.
 */
#include "vantreel/terminal/journal_delete.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "vantreel/terminal/journal.hpp"

namespace vantreel::terminal {
namespace {

constexpr std::string_view kForeignFile = "存在归属不明的终端日志文件，未删除该代次";
constexpr std::string_view kDirReplaced = "终端日志目录已被替换";
constexpr std::string_view kFileReplaced = "终端日志对象已被替换";
constexpr std::string_view kUnknownGeneration = "发现没有原运行记录的终端目录，已保留";
// The complete set of names a generation directory may hold. Any other name stops the deletion, so
// a new journal file has to be listed here too.
constexpr std::array<std::string_view, 5> kJournalFiles{"ring", "head", "pending", "live.lock", "writer.lock"};

JournalError err(JournalErrorKind kind, std::string_view text) { return {kind, std::string(text)}; }
// Reads errno at the call, so nothing that may change it can come between the failed system call
// and this.
JournalError os_error(std::string_view what, const std::filesystem::path& path) {
  return journal_os_error(what, path, errno);
}

JournalResult<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(os_error("无法列出", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // closedir may overwrite errno, so the value is kept and put back for os_error.
  const int saved = errno;
  ::closedir(d);
  if (saved != 0) {
    errno = saved;
    return std::unexpected(os_error("无法列出", dir));
  }
  return names;
}

// Device and inode together name one object, whatever path led to it.
bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct OpenFile {
  std::string name;
  core::UniqueFd fd;
  struct stat st {};
};

JournalResult<OpenFile> open_checked(const std::filesystem::path& dir, const std::string& name) {
  auto fd = open_journal_file_checked(dir, name, false, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OpenFile f{name, std::move(*fd), {}};
  // Takes the identity from the descriptor, not the path, so it describes the file that was really
  // opened.
  if (::fstat(f.fd.get(), &f.st) != 0) return std::unexpected(os_error("无法检查", dir / name));
  return f;
}

JournalResult<void> check_head(int fd) {
  // One byte more than a head has, so an overlong file reaches the decoder as overlong instead of
  // being cut to a plausible size.
  std::array<char, kJournalHeadBytes + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0) return std::unexpected(JournalError{JournalErrorKind::Os, core::sys_error(errno).description(), errno});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto head = decode_journal_head(std::string_view(buf.data(), got));
  if (!head) return std::unexpected(std::move(head.error()));
  return {};
}

// Gives true when the directory was removed and false when there was none. Any subset of the known
// files is accepted, a missing head included.
JournalResult<bool> delete_generation(const std::filesystem::path& root, const std::filesystem::path& dir) {
  struct stat probe {};
  // lstat looks at the entry itself, so a symbolic link is not followed to its target.
  if (::lstat(dir.c_str(), &probe) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error("无法检查", dir));
  }
  auto dir_st = check_journal_dir(dir);
  if (!dir_st) return std::unexpected(std::move(dir_st.error()));
  auto names = list_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<OpenFile> files;
  for (const auto& name : *names) {
    bool known = false;
    for (auto k : kJournalFiles) known = known || name == k;
    if (!core::is_valid_utf8(name) || !known) return std::unexpected(err(JournalErrorKind::InvalidData, kForeignFile));
  }
  for (const auto& name : *names) {
    auto f = open_checked(dir, name);
    if (!f) return std::unexpected(std::move(f.error()));
    // LOCK_NB makes a lock held elsewhere an error at once instead of a wait. The descriptors stay
    // in `files`, which keeps the locks taken so far until their entry is closed.
    if (name.ends_with(".lock") && ::flock(f->fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return std::unexpected(os_error("无法锁定", dir / name));
    }
    files.push_back(std::move(*f));
  }
  // A separate loop, because readdir gives no fixed order: the head is read only after both lock
  // files, where present, are locked.
  for (const auto& f : files) {
    if (f.name != "head") continue;
    if (auto head = check_head(f.fd.get()); !head) return std::unexpected(std::move(head.error()));
  }
  for (auto& f : files) {
    struct stat now {};
    if (::lstat(dir.c_str(), &now) != 0 || !same_object(now, *dir_st)) {
      return std::unexpected(err(JournalErrorKind::InvalidData, kDirReplaced));
    }
    const auto path = dir / f.name;
    // The descriptor still open in `f` keeps its inode number from being reused, so equal numbers
    // mean the same file. A link count other than 1 means the file also has another name, or none.
    if (::lstat(path.c_str(), &now) != 0 || !same_object(now, f.st) || now.st_nlink != 1) {
      return std::unexpected(err(JournalErrorKind::InvalidData, kFileReplaced));
    }
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error("无法删除", path));
    f.fd.reset();
  }
  struct stat now {};
  if (::lstat(dir.c_str(), &now) != 0 || !same_object(now, *dir_st)) {
    return std::unexpected(err(JournalErrorKind::InvalidData, kDirReplaced));
  }
  // rmdir fails on a directory that is not empty, so a file that appeared after the listing is not
  // lost.
  if (::rmdir(dir.c_str()) != 0) return std::unexpected(os_error("无法删除", dir));
  // Makes the removal of the directory entry durable. If this fails the directory is already gone,
  // and a repeated call gives false for it.
  if (auto synced = core::fsync_directory(root); !synced) return std::unexpected(os_error("无法刷新", root));
  return true;
}

}  // namespace

// The lookup in delete_journal_generation takes this name apart again, so the two have to change
// together.
std::filesystem::path journal_generation_dir(const std::filesystem::path& root, const core::Uuid& instance_id,
                                             const core::Uuid& run_id) {
  return root / (instance_id.str() + "-" + run_id.str());
}

JournalResult<std::uint64_t> delete_journal_generation(const std::filesystem::path& root,
                                                       const core::Uuid& instance_id,
                                                       const std::set<core::Uuid>& runs) {
  auto names = list_names(root);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::string prefix = instance_id.str() + "-";
  for (const auto& name : *names) {
    if (!core::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    auto run = core::Uuid::parse(rest);
    // Comparing the text again accepts only the spelling that str() produces, the one
    // journal_generation_dir uses to build the path.
    if (!run || run->str() != rest || !runs.contains(*run)) {
      return std::unexpected(err(JournalErrorKind::Other, kUnknownGeneration));
    }
  }
  std::uint64_t removed = 0;
  for (const auto& run : runs) {
    auto done = delete_generation(root, journal_generation_dir(root, instance_id, run));
    if (!done) {
      // The first failure ends the work: directories removed before it stay removed, later runs
      // are not tried. With two removed and the third failing, the message reports 2.
      return std::unexpected(JournalError{
          JournalErrorKind::Other,
          fmt::format("已清理 {} 个终端目录；代次 {} 待核查：{}", removed, run.str(), done.error().message)});
    }
    if (*done) ++removed;
  }
  return removed;
}

}  // namespace vantreel::terminal
