/*
 * Performs file operations beneath a root descriptor, so that caller paths cannot lead out of it.
 * resolve checks a path as text, then open_beneath lets the kernel refuse links, mounts and
 * escapes during the lookup. Changes go through open_parent, which splits a path into an open
 * parent and a final name, and check_parent, which confirms that the parent is still at its path.
 * Decisions are made on the status of opened descriptors, and changed directories are synced
 * afterwards.
 */
#include "quillet/linux/root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "core/utf8.hpp"
#include "quillet/linux/binding.hpp"
#include "quillet/linux/quarantine.hpp"

namespace quillet {
namespace {

const char* const kInvalidPath = "invalid relative path";
const char* const kInvalidComponent = "invalid relative path component";
const char* const kIdentityChanged = "file identity or revision changed";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<std::string> to_c_name(std::string_view name) {
  // A C string ends at the first NUL, so without this check the kernel would act on a shorter name
  // than the one given.
  if (has_nul(name)) return fail(ErrorKind::InvalidInput, "invalid file name");
  return std::string(name);
}

Result<struct stat> fstat_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno();
  return st;
}

// "a/b" gives "b", and a path without a slash, such as ".", is returned whole.
std::string last_component(std::string_view resolved) {
  auto slash = resolved.rfind('/');
  return std::string(slash == std::string_view::npos ? resolved : resolved.substr(slash + 1));
}

bool is_staging_name(const RootContext& context, std::string_view name) {
  return name == context.staging_name || name.starts_with(kStagingPrefix);
}

}  // namespace

// Every component must be a real name. "/a", "a//b" and "a/" all fail because splitting at the
// slashes yields an empty component, and ".." fails wherever it appears.
Status check_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 4096 || has_nul(path)) return fail(ErrorKind::InvalidInput, kInvalidPath);
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") {
      return fail(ErrorKind::InvalidInput, kInvalidComponent);
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<std::string> resolve(const RootContext& context, std::string_view path) {
  if (!context.instance) {
    // Outside a scope one leading slash is dropped, so "/a/b" becomes "a/b" while "//a" still
    // fails the check below. Within a scope the slash stays and the path is refused.
    if (path.starts_with('/')) path.remove_prefix(1);
    // "/" alone, like the empty path, names the root.
  }
  // The root is spelled "." from here on, because openat2 does not accept an empty path here.
  // Callers compare against this spelling.
  if (path.empty()) return std::string(".");
  if (auto s = check_relative_path(path); !s) return std::unexpected(s.error());
  auto first = path.substr(0, path.find('/'));
  // Staging names are reserved at the top level only, so just the first component is compared.
  if (is_staging_name(context, first)) return fail(ErrorKind::PermissionDenied, "reserved staging directory");
  return std::string(path);
}

Result<UniqueFd> open_beneath(int dir, std::string_view path, int flags) {
  auto c_path = to_c_name(path);
  if (!c_path) return std::unexpected(c_path.error());
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = 0;
  // The rules hold for each component while the kernel walks the path, so a link put in place
  // during the lookup is caught too. A check in user space before the open could not give that.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, c_path->c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int error = errno;
    if (error == EINTR) continue;
    // EXDEV reports a step out of `dir` or onto another mount, ELOOP a link. Both become
    // PermissionDenied, which list_directory relies on to show such entries as Other.
    if (error == EXDEV || error == ELOOP) {
      return fail(ErrorKind::PermissionDenied, "links and child mounts are not accessible");
    }
    if (error == ENOSYS) return fail(ErrorKind::Unsupported, "openat2 is required");
    return fail_os(error);
  }
}

// A file with a second hard link may also be reachable under a name outside the root, so only a
// link count of 1 passes. Directories are exempt because their count normally grows with their
// subdirectories.
bool is_accessible(const struct stat& st) { return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1); }

Status require_accessible(const struct stat& st) {
  if (!is_accessible(st)) {
    return fail(ErrorKind::PermissionDenied, "special or multiply-linked file is not accessible");
  }
  return {};
}

std::string identity_of(const struct stat& st) {
  return identity_text(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

// The change time is part of the text because a program can set the modification time back after a
// write, but not the change time directly.
std::string revision_of(const struct stat& st) {
  return revision_text(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

FileEntry entry_from_stat(std::string name, const struct stat& st) {
  FileEntry entry;
  entry.name = std::move(name);
  entry.kind = S_ISDIR(st.st_mode) ? EntryKind::Directory : S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  std::int64_t ms = 0;
  // Converts to milliseconds, so 12 s and 345678901 ns give 12345. If the arithmetic overflows,
  // modified_ms keeps its default instead of a wrapped number.
  if (!__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000}, &ms) &&
      !__builtin_add_overflow(ms, static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1000000), &ms)) {
    entry.modified_ms = ms;
  }
  entry.revision = revision_of(st);
  entry.identity = identity_of(st);
  return entry;
}

Result<FileEntry> entry_of(int dir, std::string_view name) {
  auto fd = open_beneath(dir, name, kPathFlags);
  if (!fd) return std::unexpected(fd.error());
  auto st = fstat_of(fd->get());
  if (!st) return std::unexpected(st.error());
  if (auto s = require_accessible(*st); !s) return std::unexpected(s.error());
  return entry_from_stat(std::string(name), *st);
}

// Opens the directory that holds the path's last component; that component itself need not exist.
// "a/b/c" gives the parent "a/b" and the name "c".
Result<TargetHandle> open_parent(const RootContext& context, std::string_view path) {
  auto resolved = resolve(context, path);
  if (!resolved) return std::unexpected(resolved.error());
  // resolve returns "." for the root, and this second check refuses it. The root therefore cannot
  // be created, deleted or renamed through a handle.
  if (auto s = check_relative_path(*resolved); !s) {
    return std::unexpected(s.error());
  }
  TargetHandle handle;
  auto slash = resolved->rfind('/');
  if (slash == std::string::npos) {
    // assign() rather than = ".": g++ 12 with the sanitizers reports a false
    // -Wrestrict overlap for that assignment.
    handle.parent_path.assign(1, '.');
    handle.name = *resolved;
  } else {
    handle.parent_path = resolved->substr(0, slash);
    handle.name = resolved->substr(slash + 1);
  }
  auto parent = open_beneath(context.root.get(), handle.parent_path, kDirectoryFlags);
  if (!parent) return std::unexpected(parent.error());
  handle.parent = std::move(*parent);
  // The handle owns a duplicate of the root, so check_parent can walk the path again without the
  // context.
  handle.root = UniqueFd(::fcntl(context.root.get(), F_DUPFD_CLOEXEC, 0));
  if (!handle.root) return fail_errno();
  handle.instance = context.instance;
  return handle;
}

// The held descriptor follows a directory that was moved, so the recorded path is opened afresh
// and both inodes are compared. The result describes only the moment of the call, which is why
// callers repeat it close to each change.
Status check_parent(const TargetHandle& handle) {
  if (handle.instance) {
    // In a scope, the scope's own root must still be in place too; otherwise the walk below would
    // succeed inside a directory that was moved away.
    if (auto s = verify_instance_root(*handle.instance); !s) return s;
  }
  auto fresh = open_beneath(handle.root.get(), handle.parent_path, kDirectoryFlags);
  if (!fresh) return std::unexpected(fresh.error());
  auto now = fstat_of(fresh->get());
  if (!now) return std::unexpected(now.error());
  auto held = fstat_of(handle.parent.get());
  if (!held) return std::unexpected(held.error());
  if (now->st_dev != held->st_dev || now->st_ino != held->st_ino) {
    return fail(ErrorKind::InvalidData, kIdentityChanged);
  }
  return {};
}

Status remove_name(int dir, std::string_view name, bool is_directory) {
  auto c_name = to_c_name(name);
  if (!c_name) return std::unexpected(c_name.error());
  if (::unlinkat(dir, c_name->c_str(), is_directory ? AT_REMOVEDIR : 0) != 0) return fail_errno();
  return {};
}

Status rename_names(int from_dir, std::string_view from_name, int to_dir, std::string_view to_name, bool replace) {
  auto from = to_c_name(from_name);
  if (!from) return std::unexpected(from.error());
  auto to = to_c_name(to_name);
  if (!to) return std::unexpected(to.error());
  // With RENAME_NOREPLACE the kernel tests for an existing target and renames in one step, failing
  // with EEXIST. A separate look beforehand would leave a gap.
  if (::renameat2(from_dir, from->c_str(), to_dir, to->c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    return fail_errno();
  }
  return {};
}

Status exchange_names(int dir_a, std::string_view name_a, int dir_b, std::string_view name_b) {
  auto a = to_c_name(name_a);
  if (!a) return std::unexpected(a.error());
  auto b = to_c_name(name_b);
  if (!b) return std::unexpected(b.error());
  // Both names must exist. They swap in one step, so at no moment is either of them missing.
  if (::renameat2(dir_a, a->c_str(), dir_b, b->c_str(), RENAME_EXCHANGE) != 0) return fail_errno();
  return {};
}

Status sync_directory(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    Error cause = Error::last_os();
    // Callers sync after the change was made, so the kind is ConnectionAborted whatever errno
    // said; the message keeps the cause.
    return fail(ErrorKind::ConnectionAborted, cause.message());
  }
  return {};
}

namespace {

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A stream over the entries of an open directory, read through a duplicate
// descriptor (close-on-exec).
Result<DirStream> open_stream(int dir) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and `dir` stays
  // with the caller. Both share one read position: a second stream on the same descriptor would go
  // on where the first stopped.
  int duplicate = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return fail_errno();
  DIR* stream = ::fdopendir(duplicate);
  if (stream == nullptr) {
    // Saved before close(), which may overwrite errno.
    Error error = Error::last_os();
    ::close(duplicate);
    return std::unexpected(error);
  }
  return DirStream(stream, ::closedir);
}

// The next name of a stream, "." and ".." left out; none at its end.
Result<std::optional<std::string_view>> next_name(DIR* stream) {
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and it is
    // not cleared on a normal end.
    errno = 0;
    dirent* item = ::readdir(stream);
    if (item == nullptr) {
      if (errno != 0) return fail_errno();
      return std::nullopt;
    }
    // The view points into the stream's buffer and is valid only until the next readdir or
    // closedir, so callers copy a name they keep.
    std::string_view name(item->d_name);
    if (name != "." && name != "..") return name;
  }
}

// The next name of a stream, which must be valid UTF-8.
Result<std::optional<std::string_view>> next_unicode_name(DIR* stream) {
  auto name = next_name(stream);
  if (name && *name && !core::is_valid_utf8(**name)) {
    return fail(ErrorKind::InvalidInput, "directory entry is not valid Unicode");
  }
  return name;
}

}  // namespace

Result<std::vector<std::string>> directory_names(int dir) {
  auto stream = open_stream(dir);
  if (!stream) return std::unexpected(stream.error());
  std::vector<std::string> names;
  for (;;) {
    auto name = next_unicode_name(stream->get());
    if (!name) return std::unexpected(name.error());
    if (!*name) return names;
    names.emplace_back(**name);
  }
}

Result<bool> holds_entries(int dir) {
  auto stream = open_stream(dir);
  if (!stream) return std::unexpected(stream.error());
  // Uses the reader without the UTF-8 check, because an entry with an undecodable name still makes
  // the directory non-empty.
  auto name = next_name(stream->get());
  if (!name) return std::unexpected(name.error());
  return name->has_value();
}

Result<FileEntry> stat_path(const RootContext& context, std::string_view path) {
  auto resolved = resolve(context, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto fd = open_beneath(context.root.get(), *resolved, kPathFlags);
  if (!fd) return std::unexpected(fd.error());
  auto st = fstat_of(fd->get());
  if (!st) return std::unexpected(st.error());
  if (auto s = require_accessible(*st); !s) return std::unexpected(s.error());
  return entry_from_stat(last_component(*resolved), *st);
}

// Returns the `limit` smallest names after `after`, in byte order. The stream has no useful order,
// so each call reads the whole directory but holds at most one entry more than the page. A caller
// gets the next page by passing the last name received.
Result<std::vector<FileEntry>> list_directory(const RootContext& context, std::string_view path,
                                              const std::optional<std::string>& after, std::uint64_t limit) {
  if (limit < 1 || limit > 1024) return fail(ErrorKind::InvalidInput, "invalid page size");
  auto resolved = resolve(context, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto dir = open_beneath(context.root.get(), *resolved, kDirectoryFlags);
  if (!dir) return std::unexpected(dir.error());
  auto stream = open_stream(dir->get());
  if (!stream) return std::unexpected(stream.error());
  const bool listing_root = *resolved == ".";
  std::map<std::string, FileEntry> held;
  for (;;) {
    auto next = next_unicode_name(stream->get());
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    std::string_view name = **next;
    if (listing_root && is_staging_name(context, name)) continue;
    if (after && name <= std::string_view(*after)) continue;
    // A full page has no room for a name at or past its largest, so the entry is skipped without
    // being opened. With limit 2 and c, a, b read in turn, b passes because it is below c, and c
    // is dropped afterwards.
    if (held.size() >= limit && name >= std::string_view(held.rbegin()->first)) continue;
    auto entry = entry_of(dir->get(), name);
    if (!entry) {
      // The entry vanished between reading its name and opening it, so it is left out.
      if (entry.error().kind() == ErrorKind::NotFound) continue;
      if (entry.error().kind() != ErrorKind::PermissionDenied) return std::unexpected(entry.error());
      // Links, special files and other refused entries stay visible, but only with their name and
      // the kind Other.
      FileEntry other;
      other.name = std::string(name);
      other.kind = EntryKind::Other;
      entry = std::move(other);
    }
    held.insert_or_assign(std::string(name), std::move(*entry));
    if (held.size() > limit) held.erase(std::prev(held.end()));
  }
  std::vector<FileEntry> page;
  page.reserve(held.size());
  for (auto& [name, entry] : held) page.push_back(std::move(entry));
  return page;
}

Result<OpenedFile> open_read(const RootContext& context, std::string_view path) {
  auto resolved = resolve(context, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto fd = open_beneath(context.root.get(), *resolved, kReadFlags);
  if (!fd) return std::unexpected(fd.error());
  // The checks run on the opened descriptor, so the returned entry describes the very file that
  // will be read, even if the name is replaced meanwhile.
  auto st = fstat_of(fd->get());
  if (!st) return std::unexpected(st.error());
  if (auto s = require_accessible(*st); !s) return std::unexpected(s.error());
  if (S_ISDIR(st->st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  return OpenedFile{std::move(*fd), entry_from_stat(last_component(*resolved), *st)};
}

Status make_directory(const RootContext& context, std::string_view path) {
  auto handle = open_parent(context, path);
  if (!handle) return std::unexpected(handle.error());
  if (auto s = check_parent(*handle); !s) return s;
  auto name = to_c_name(handle->name);
  if (!name) return std::unexpected(name.error());
  // An existing object at the name makes this fail with EEXIST, and the mode is narrowed by the
  // process umask.
  if (::mkdirat(handle->parent.get(), name->c_str(), 0777) != 0) return fail_errno();
  return sync_directory(handle->parent.get());
}

Status delete_path(const RootContext& context, std::string_view path, bool directory,
                   const std::optional<std::string>& expected) {
  auto handle = open_parent(context, path);
  if (!handle) return std::unexpected(handle.error());
  if (auto s = check_parent(*handle); !s) return s;
  auto checked = hold_beneath(handle->parent.get(), handle->name);
  if (!checked) return std::unexpected(checked.error());
  const struct stat& st = checked->st;
  if (auto s = require_accessible(st); !s) return s;
  // Compared before the kind, so a caller with an outdated identity hears of the change and not of
  // a file/directory mismatch.
  if (expected && *expected != identity_of(st)) return fail(ErrorKind::InvalidData, kIdentityChanged);
  if (directory != S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidInput, "file/directory mismatch");
  // The name may be swapped for another object after the check; only the
  // object moved aside and confirmed there is removed.
  if (expected) return delete_through_quarantine(context.staging.get(), *handle, *checked, directory);
  // Without an expected identity the caller asked only for the name, so whatever it holds now is
  // unlinked directly, provided it fits `directory`.
  if (auto s = remove_name(handle->parent.get(), handle->name, directory); !s) return s;
  return sync_directory(handle->parent.get());
}

Status rename_path(const RootContext& context, std::string_view from, std::string_view to) {
  auto source = open_parent(context, from);
  if (!source) return std::unexpected(source.error());
  auto target = open_parent(context, to);
  if (!target) return std::unexpected(target.error());
  auto first = entry_of(source->parent.get(), source->name);
  if (!first) return std::unexpected(first.error());
  if (auto s = check_parent(*source); !s) return s;
  if (auto s = check_parent(*target); !s) return s;
  // A second look after both parent checks narrows the time in which the source name could change.
  // Identity is compared, not revision, so a write to the file meanwhile does not stop the rename.
  auto second = entry_of(source->parent.get(), source->name);
  if (!second) return std::unexpected(second.error());
  if (second->identity != first->identity) return fail(ErrorKind::InvalidData, kIdentityChanged);
  if (auto s = rename_names(source->parent.get(), source->name, target->parent.get(), target->name, false); !s) {
    return s;
  }
  // Both directories are synced, as one lost a name and the other gained one.
  if (auto s = sync_directory(source->parent.get()); !s) return s;
  return sync_directory(target->parent.get());
}

}  // namespace quillet
