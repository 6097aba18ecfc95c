/*
 * Publishes file content through a staging directory, so that a target name changes from its old
 * object to a complete new one in a single step. open_staging locks that directory and clears what
 * an earlier run left in it. Writer::begin then checks the target and creates a staged file, write
 * fills it, and commit copies the old file's attributes, syncs, checks the target again and
 * renames or exchanges the file into place. Between these calls pending_ records whether
 * staged_name_ still names a file the writer must remove, which the destructor does.
 */
#include "quillet/linux/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "quillet/linux/binding.hpp"
#include "quillet/linux/quarantine.hpp"
#include "quillet/linux/walk.hpp"

namespace quillet {
namespace {

const char* const kIdentityChanged = "file identity or revision changed";
const char* const kNotRegular = "replacement target is not a regular file";
constexpr std::size_t kRecoveryBudget = 100000;
constexpr unsigned kRecoveryDepth = 128;
constexpr std::size_t kMaxAcl = 65536;

Result<struct stat> fstat_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno();
  return st;
}

// Inode numbers are unique only within one device, so both fields are needed.
bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One pass of recovery (a check or a removal) over the staged objects.
struct RecoveryPass {
  int staging;
  std::vector<WalkLevel> chain;  // from the staging directory to the directory being visited
  std::size_t budget = kRecoveryBudget;
  bool remove;
  std::uint32_t run_uid;
};

// Visits `name` and everything beneath it in the directory at the end of
// the pass's chain. `dir` is that directory while it is open; it is closed
// while a child directory is visited and reopened from the staging directory
// afterwards, so the pass holds a bounded number of descriptors.
Status visit_staged(RecoveryPass& pass, UniqueFd& dir, const std::string& name, unsigned depth) {
  // The top-level entry has depth 0, so depth 128 is still visited and 129 is refused. The budget
  // counts visited objects, 100000 for each pass over one top-level entry.
  if (depth > kRecoveryDepth || pass.budget == 0) {
    return fail(ErrorKind::InvalidInput, "staging recovery traversal limit exceeded");
  }
  --pass.budget;
  auto open_dir = [&]() -> Status {
    if (dir) return {};
    auto reopened = reopen_level(pass.staging, pass.chain);
    if (!reopened) return std::unexpected(reopened.error());
    dir = std::move(*reopened);
    return {};
  };
  if (auto s = open_dir(); !s) return s;
  struct stat st{};
  {
    // A path-only descriptor gives the stat data without opening the object itself, so a FIFO or
    // device is not touched before its type is checked.
    auto fd = open_beneath(dir.get(), name, kPathFlags);
    if (!fd) return std::unexpected(fd.error());
    auto found = fstat_of(fd->get());
    if (!found) return std::unexpected(found.error());
    st = *found;
  }
  // Mode 0700 is demanded only of a top-level directory, the owner of everything. A staged file
  // that copy_target_attributes had already given to another owner before a crash therefore fails
  // here, and is reported and kept.
  if (st.st_uid != pass.run_uid || (depth == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700)) {
    return fail(ErrorKind::PermissionDenied, "staging entry ownership is not confirmed");
  }
  if (auto s = require_accessible(st); !s) return s;
  bool is_directory = S_ISDIR(st.st_mode);
  if (is_directory) {
    auto opened = open_beneath(dir.get(), name, kDirectoryFlags);
    if (!opened) return std::unexpected(opened.error());
    auto again = fstat_of(opened->get());
    if (!again) return std::unexpected(again.error());
    // The name was resolved twice, once for the checks and once for the listing; this ties both to
    // the same object.
    if (!same_object(st, *again)) return fail(ErrorKind::InvalidData, kIdentityChanged);
    auto names = directory_names(opened->get());
    if (!names) return std::unexpected(names.error());
    // The parent is closed before the descent, and the child's level must be on the chain first,
    // because the recursive calls reopen `self` from that chain.
    dir.reset();
    pass.chain.push_back(WalkLevel{name, st.st_dev, st.st_ino});
    UniqueFd self = std::move(*opened);
    Status children = [&]() -> Status {
      for (const auto& child : *names) {
        if (auto s = visit_staged(pass, self, child, depth + 1); !s) return s;
      }
      return {};
    }();
    pass.chain.pop_back();
    if (!children) return children;
  }
  // Children are handled before their directory, so in a removal pass the directory is empty by
  // now. The name is resolved once more because the walk beneath it may have taken long.
  if (!pass.remove) return {};
  if (auto s = open_dir(); !s) return s;
  auto last = open_beneath(dir.get(), name, kPathFlags);
  if (!last) return std::unexpected(last.error());
  auto final_st = fstat_of(last->get());
  if (!final_st) return std::unexpected(final_st.error());
  if (!same_object(st, *final_st)) return fail(ErrorKind::InvalidData, kIdentityChanged);
  return remove_name(dir.get(), name, is_directory);
}

// Whether a top-level staging name is one this program made: a version-4
// UUID in exactly its 32-character lower-case form.
bool is_staged_name(const std::string& name) {
  if (name.size() != 32) return false;
  auto uuid = core::Uuid::parse(name);
  // The version is the upper half of byte 6: 0x4a gives 4. Comparing with simple() rejects a
  // spelling that parses but differs, such as upper-case digits.
  return uuid && (uuid->bytes()[6] >> 4) == 4 && uuid->simple() == name;
}

// A quarantine name: "cleanup-" and a staged name. Such an entry is an
// object a move through the quarantine left behind.
bool is_quarantine_name(const std::string& name) {
  constexpr std::string_view kPrefix = "cleanup-";
  return name.starts_with(kPrefix) && is_staged_name(name.substr(kPrefix.size()));
}

void report_kept(const std::string& name, std::string_view reason) {
  std::string line = fmt::format("保留无法确认的暂存项 {}：{}\n", name, reason);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ENODATA means the attribute is not set, EOPNOTSUPP that the filesystem does not support it;
// neither leaves anything to preserve.
bool absent_attribute(int error) { return error == ENODATA || error == EOPNOTSUPP; }

}  // namespace

Status recover_staging(int staging, std::uint32_t run_uid) {
  auto names = directory_names(staging);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (is_quarantine_name(name)) {
      // Kept: it may be a removal or a move that a crash interrupted.
      report_kept(name, "未完成的隔离移动");
      continue;
    }
    // Names of any other form are left alone without a report.
    if (!is_staged_name(name)) continue;
    UniqueFd top;
    // A full check pass comes before the removal pass, so an entry with one unconfirmed object
    // deep inside stays whole. A failed check is reported and skipped, while a failed removal ends
    // the recovery and makes open_staging fail.
    RecoveryPass check{staging, {}, kRecoveryBudget, false, run_uid};
    if (auto checked = visit_staged(check, top, name, 0); !checked) {
      report_kept(name, checked.error().message());
      continue;
    }
    RecoveryPass removal{staging, {}, kRecoveryBudget, true, run_uid};
    if (auto removed = visit_staged(removal, top, name, 0); !removed) return removed;
  }
  return {};
}

Result<std::shared_ptr<RootContext>> open_staging(UniqueFd data, const std::string& staging_name,
                                                  std::uint32_t run_uid) {
  if (auto s = check_relative_path(staging_name); !s) return std::unexpected(s.error());
  // check_relative_path accepts several components, but the staging directory must lie directly
  // beneath the root.
  if (staging_name.find('/') != std::string::npos) return fail(ErrorKind::InvalidInput, "invalid staging name");
  auto staging = open_beneath(data.get(), staging_name, kDirectoryFlags);
  if (!staging) return std::unexpected(staging.error());
  auto st = fstat_of(staging->get());
  if (!st) return std::unexpected(st.error());
  if (st->st_uid != run_uid || (st->st_mode & 07777) != 0700) {
    return fail(ErrorKind::PermissionDenied, "staging directory must be owned exclusively by executor");
  }
  // Taken before recovery, so that a second process fails at once instead of deleting staged files
  // in use. The lock belongs to the open file description and lasts while this descriptor or a
  // duplicate of it is open.
  if (::flock(staging->get(), LOCK_EX | LOCK_NB) != 0) return fail_errno();
  if (auto s = recover_staging(staging->get(), run_uid); !s) return std::unexpected(s.error());
  auto context = std::make_shared<RootContext>();
  context->staging_name = staging_name;
  context->root = std::move(data);
  context->staging = std::move(*staging);
  return context;
}

// ---- Writer -----------------------------------------------------------------

Writer::~Writer() {
  if (pending_) ::unlinkat(staging_.get(), staged_name_.c_str(), 0);
}

Result<FileEntry> Writer::look_up_target(struct stat* found) const {
  auto st = stat_beneath(target_.parent.get(), target_.name);
  if (!st) return std::unexpected(st.error());
  // Replace accepts any regular file, whatever its link count; the other modes apply the
  // accessibility rule. A directory can pass that rule, so begin and copy_target_attributes refuse
  // it themselves.
  if (mode_.kind == WriteMode::Kind::Replace) {
    if (!S_ISREG(st->st_mode)) return fail(ErrorKind::InvalidInput, kNotRegular);
  } else if (auto s = require_accessible(*st); !s) {
    return std::unexpected(s.error());
  }
  if (found != nullptr) *found = *st;
  return entry_from_stat(target_.name, *st);
}

Result<std::unique_ptr<Writer>> Writer::begin(int staging, TargetHandle target, WriteMode mode) {
  if (target.instance && mode.kind == WriteMode::Kind::Replace) {
    return fail(ErrorKind::InvalidInput, "实例操作不支持无条件覆盖");
  }
  if (auto s = check_parent(target); !s) return std::unexpected(s.error());
  std::unique_ptr<Writer> writer(new Writer());
  writer->target_ = std::move(target);
  writer->mode_ = std::move(mode);
  auto found = writer->look_up_target();
  if (found) {
    writer->recorded_ = std::move(*found);
  } else if (found.error().kind() != ErrorKind::NotFound) {
    return std::unexpected(found.error());
  }
  const auto& recorded = writer->recorded_;
  const auto kind = writer->mode_.kind;
  // An absent target fails here only under IfRevision. An existing one fails under CreateNew, or
  // under IfRevision when its revision is not the one the caller gave.
  if (!recorded && kind == WriteMode::Kind::IfRevision) return fail(ErrorKind::InvalidData, kIdentityChanged);
  if (recorded && kind == WriteMode::Kind::CreateNew) return fail(ErrorKind::AlreadyExists, "entity already exists");
  if (recorded && kind == WriteMode::Kind::IfRevision && recorded->revision != writer->mode_.revision) {
    return fail(ErrorKind::InvalidData, kIdentityChanged);
  }
  if (recorded && recorded->kind == EntryKind::Directory) return fail(ErrorKind::InvalidInput, kNotRegular);

  writer->staging_ = UniqueFd(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
  if (!writer->staging_) return fail_errno();
  writer->staged_name_ = core::Uuid::v4().simple();
  // O_EXCL ensures the file is new, and mode 0600 keeps its content private until the target's
  // attributes are copied.
  writer->staged_ = UniqueFd(::openat(writer->staging_.get(), writer->staged_name_.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!writer->staged_) return fail_errno();
  // Set only once the file exists, so a writer dropped earlier unlinks nothing.
  writer->pending_ = true;
  return writer;
}

Status Writer::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers the
    // last 4. Zero is an error, since the loop would otherwise never end.
    ssize_t n = ::write(staged_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status Writer::copy_target_attributes(const FileEntry& recorded) {
  auto target = open_beneath(target_.parent.get(), target_.name, kReadFlags);
  if (!target) return std::unexpected(target.error());
  // Kept open until the writer goes away. While it is held, the inode number cannot be reused,
  // which makes the later same_object comparisons conclusive.
  held_ = std::move(*target);
  auto st = fstat_of(held_.get());
  if (!st) return std::unexpected(st.error());
  if (mode_.kind == WriteMode::Kind::Replace) {
    if (!S_ISREG(st->st_mode)) return fail(ErrorKind::InvalidInput, kNotRegular);
  } else {
    if (auto s = require_accessible(*st); !s) return s;
    if (S_ISDIR(st->st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  }
  if (revision_of(*st) != recorded.revision) return fail(ErrorKind::InvalidData, kIdentityChanged);
  // Set-user-ID, set-group-ID and sticky bits, like file capabilities below, cause a refusal
  // rather than being lost silently.
  if ((st->st_mode & 07000) != 0) return fail(ErrorKind::Unsupported, "cannot preserve special mode bits");

  if (::fgetxattr(held_.get(), "security.capability", nullptr, 0) >= 0) {
    return fail(ErrorKind::Unsupported, "cannot preserve file capabilities");
  }
  if (!absent_attribute(errno)) return fail_errno();

  // The owner changes while the mode is still 0600, so the wider permission bits never apply to
  // the former group.
  if (::fchown(staged_.get(), st->st_uid, st->st_gid) != 0) return fail_errno();
  if (::fchmod(staged_.get(), st->st_mode & 0777) != 0) return fail_errno();

  const char* const kAcl = "system.posix_acl_access";
  ssize_t size = ::fgetxattr(held_.get(), kAcl, nullptr, 0);
  if (size < 0) {
    if (!absent_attribute(errno)) return fail_errno();
    // The staged file may have inherited an ACL from a default ACL on the staging directory,
    // although the target has none.
    if (::fremovexattr(staged_.get(), kAcl) != 0 && !absent_attribute(errno)) return fail_errno();
  } else {
    if (static_cast<std::size_t>(size) > kMaxAcl) return fail(ErrorKind::InvalidInput, "POSIX ACL is too large");
    std::vector<char> acl(static_cast<std::size_t>(size));
    ssize_t again = ::fgetxattr(held_.get(), kAcl, acl.data(), acl.size());
    if (again < 0) return fail_errno();
    // The first call only asked for the size; another length now means the ACL changed in between.
    if (again != size) return fail(ErrorKind::InvalidData, kIdentityChanged);
    // Follows fchmod, because a later chmod would alter the mask of the ACL.
    if (::fsetxattr(staged_.get(), kAcl, acl.data(), acl.size(), 0) != 0) return fail_errno();
  }

  if (auto s = check_parent(target_); !s) return s;
  return confirm_target();
}

Status Writer::confirm_target() {
  // Needs recorded_ and held_, so copy_target_attributes must have opened the target first.
  // checked_ keeps this stat for the link count comparison in exchange_with_target.
  auto now = look_up_target(&checked_);
  if (!now) return std::unexpected(now.error());
  auto held = fstat_of(held_.get());
  if (!held) return std::unexpected(held.error());
  if (now->revision != recorded_->revision || !same_object(checked_, *held)) {
    return fail(ErrorKind::InvalidData, kIdentityChanged);
  }
  return {};
}

// By the time of the publication the target name may hold another object
// than the one checked. The staged file goes to a quarantine name and is
// exchanged with whatever the target name holds; what it displaced is
// removed only once confirmed to be the checked target, the very inode held
// open since the check, and anything else is exchanged back. Whatever
// happens, every object stays under a name: its own, or a quarantine name
// that the start-up reports.
Status Writer::exchange_with_target() {
  const int staging = staging_.get();
  std::string quarantined = draw_quarantine_name();
  // This move must precede the exchange. A crash right after an exchange under the plain staged
  // name would leave the old target where recover_staging deletes it, whereas quarantine names are
  // kept.
  if (auto s = rename_names(staging, staged_name_, staging, quarantined, false); !s) return s;
  // The staged file now waits under the quarantine name, and dropping the
  // writer removes it there.
  staged_name_ = std::move(quarantined);
  const std::string& name = staged_name_;
  if (auto s = exchange_names(staging, name, target_.parent.get(), target_.name); !s) {
    if (s.error().is_os(ENOENT)) return fail(ErrorKind::InvalidData, kIdentityChanged);
    return s;
  }
  // Published; the quarantine name holds what the target name held.
  pending_ = false;
  auto displaced = stat_beneath(staging, name);
  auto held = fstat_of(held_.get());
  // A link count that differs from the checked one, say 2 instead of 1, also sends the object
  // back.
  if (displaced && held && S_ISREG(displaced->st_mode) && same_object(*displaced, *held) &&
      displaced->st_nlink == checked_.st_nlink) {
    if (auto s = remove_name(staging, name, false); !s) return fail(ErrorKind::ConnectionAborted, s.error().message());
    return {};
  }
  Error cause(ErrorKind::InvalidData, kIdentityChanged);
  if (auto back = exchange_names(staging, name, target_.parent.get(), target_.name); !back) {
    return std::unexpected(kept_in_quarantine(name, cause, back.error()));
  }
  // Only the staged file may have come back: when the target name was
  // swapped once more in between, another object is in quarantine now.
  auto returned = stat_beneath(staging, name);
  if (!returned) return std::unexpected(kept_in_quarantine(name, cause, returned.error()));
  auto staged = fstat_of(staged_.get());
  if (!staged) return std::unexpected(kept_in_quarantine(name, cause, staged.error()));
  if (!same_object(*returned, *staged)) return std::unexpected(kept_in_quarantine(name, cause, cause));
  // The staged file is confirmed to be back, so the destructor may remove it again. The error
  // returns above leave the flag false and the quarantined object in place.
  pending_ = true;
  return std::unexpected(cause);
}

Result<FileEntry> Writer::commit(std::optional<std::uint64_t> deadline_ms) {
  if (auto s = check_parent(target_); !s) return std::unexpected(s.error());
  if (recorded_) {
    if (auto s = copy_target_attributes(*recorded_); !s) return std::unexpected(s.error());
  } else if (target_.instance) {
    auto st = fstat_of(staged_.get());
    if (!st) return std::unexpected(st.error());
    // A new file in an instance gets the caller as owner; -1 leaves the group unchanged.
    if (st->st_uid != target_.instance->caller &&
        ::fchown(staged_.get(), target_.instance->caller, static_cast<gid_t>(-1)) != 0) {
      return fail_errno();
    }
  }
  // Content must reach the disk before the name does, or a crash could leave a visible file with
  // missing data.
  while (::fsync(staged_.get()) != 0) {
    if (errno != EINTR) return fail_errno();
  }
  auto staged_st = fstat_of(staged_.get());
  if (!staged_st) return std::unexpected(staged_st.error());
  if (auto s = require_accessible(*staged_st); !s) return std::unexpected(s.error());
  FileEntry entry = entry_from_stat(target_.name, *staged_st);

  if (target_.instance) {
    if (auto s = check_parent(target_); !s) return std::unexpected(s.error());
  }
  // The sync may take long; the target is checked once more after it.
  if (recorded_) {
    if (auto s = confirm_target(); !s) return std::unexpected(s.error());
  }
  if (deadline_ms) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Checked after the slow sync, directly before publication. The deadline itself is already too
    // late: with 1000, a clock at 999 passes and one at 1000 is refused.
    if (now_ms < 0 || static_cast<std::uint64_t>(now_ms) >= *deadline_ms) {
      return fail(ErrorKind::PermissionDenied, "实例上传的发布许可已到期，未发布");
    }
  }

  // An exchange needs an existing target. Otherwise the rename runs without replacement, even in
  // Replace mode, so that a file created at that name since begin is not overwritten.
  if (recorded_ && mode_.kind != WriteMode::Kind::CreateNew) {
    if (auto s = exchange_with_target(); !s) return std::unexpected(s.error());
  } else if (auto s = rename_names(staging_.get(), staged_name_, target_.parent.get(), target_.name, false); !s) {
    return std::unexpected(s.error());
  }
  // Published: every failure from here on is reported as an aborted
  // connection, because a visible change has happened.
  pending_ = false;
  // Both directories changed, one gaining an object and the other losing one, so both are synced.
  if (auto s = sync_directory(target_.parent.get()); !s) return std::unexpected(s.error());
  if (auto s = sync_directory(staging_.get()); !s) return std::unexpected(s.error());
  if (target_.instance) {
    if (auto s = check_parent(target_); !s) return fail(ErrorKind::ConnectionAborted, s.error().message());
  }
  // staged_ still refers to the published inode, so this does not depend on what the name holds
  // now. The revision returned is thus read after the rename, not before it.
  auto published = fstat_of(staged_.get());
  if (!published) return fail(ErrorKind::ConnectionAborted, published.error().message());
  if (published->st_nlink > 1) {
    return fail(ErrorKind::ConnectionAborted, "special or multiply-linked file is not accessible");
  }
  entry.revision = revision_of(*published);
  return entry;
}

Status Writer::abort() {
  if (::unlinkat(staging_.get(), staged_name_.c_str(), 0) != 0) return fail_errno();
  // Reached only after a successful unlink; after a failure the destructor tries again.
  pending_ = false;
  return {};
}

}  // namespace quillet
