/*
 * Deletes and moves objects in two steps, with the staging directory in between. quarantine_move
 * renames an object to a random staging name and confirms its inode there; the caller then unlinks
 * it or renames it onward. Whole trees are first recorded by scan_tree, then emptied child by
 * child by remove_children under one shared CleanupBudget. A failed step tries to rename the
 * object back without replacing anything, and the error says when it had to stay in staging.
 * Parents are checked again around each move, because names can change between any two calls.
 */
#include "quillet/linux/quarantine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "quillet/linux/walk.hpp"

namespace quillet {
namespace {

const char* const kIdentityChanged = "file identity or revision changed";
const char* const kSpecial = "special or multiply-linked file is not accessible";

// The deadline is set when the budget is constructed, so scanning and removal share the same 60
// seconds. The steady clock keeps changes of the wall clock out of it.
Status check_deadline(const CleanupBudget& budget) {
  if (std::chrono::steady_clock::now() > budget.deadline) {
    return fail(ErrorKind::TimedOut, "目录清理达到执行时限");
  }
  return {};
}

// The object found now must be the one inspected before: same inode, same
// kind, and still accessible.
Status same_object(const struct stat& before, const struct stat& now) {
  // Only inode, directory kind and accessibility count. A file rewritten in place since the scan
  // still passes, but one that gained a second hard link is refused.
  if (!is_accessible(now)) return fail(ErrorKind::PermissionDenied, kSpecial);
  if (before.st_dev != now.st_dev || before.st_ino != now.st_ino ||
      S_ISDIR(before.st_mode) != S_ISDIR(now.st_mode) || !is_accessible(before)) {
    return fail(ErrorKind::InvalidData, kIdentityChanged);
  }
  return {};
}

// Removes the children of `node`'s directory: `held` when the caller holds it
// open (the top of the tree), otherwise found again under its quarantine name
// in the staging directory. Its own descriptor is closed while a child
// directory is emptied, so the removal holds a bounded number of descriptors
// whatever the depth.
Status remove_children(CleanupBudget& budget, int staging, int held, const std::string* quarantined,
                       const ScannedNode& node) {
  UniqueFd own;
  // Returns the open directory, reopening it when `own` was closed for a child. A reopened
  // directory must match the scanned inode, as its staging name could have been given to something
  // else.
  auto dir = [&]() -> Result<int> {
    if (quarantined == nullptr) return held;
    if (!own) {
      auto opened = open_beneath(staging, *quarantined, kDirectoryFlags);
      if (!opened) return std::unexpected(opened.error());
      struct stat st{};
      if (::fstat(opened->get(), &st) != 0) return fail_errno();
      if (auto s = same_object(node.st, st); !s) return std::unexpected(s.error());
      own = std::move(*opened);
    }
    return own.get();
  };
  for (const auto& child : node.children) {
    if (auto s = check_deadline(budget); !s) return s;
    auto parent = dir();
    if (!parent) return std::unexpected(parent.error());
    // Each child goes straight into staging under its own name, so a deep tree is never addressed
    // by a long path.
    auto moved = quarantine_move(staging, *parent, child);
    if (!moved) return std::unexpected(moved.error());
    bool is_directory = S_ISDIR(child.st.st_mode);
    Status step = [&]() -> Status {
      if (is_directory) {
        // Closes this directory before descending; the next dir() call opens it again. At the top
        // of the tree `own` is empty and the caller's descriptor stays open.
        own.reset();
        // Ends with the sync of the emptied directory.
        if (auto s = remove_children(budget, staging, -1, &*moved, child); !s) return s;
      }
      // A directory that gained an entry after the scan is not empty, so this fails and the child
      // is put back with that entry intact.
      return remove_name(staging, *moved, is_directory);
    }();
    if (!step) {
      // The child's former directory may have been closed above and is needed to put the child
      // back. If it cannot be reopened, the child stays in staging and the error names it.
      auto again = dir();
      if (!again) return std::unexpected(kept_in_quarantine(*moved, step.error(), again.error()));
      return std::unexpected(restore_quarantined(staging, *moved, *again, child.name, step.error()));
    }
    // Counted only after the unlink succeeded. Nested children were already counted by the
    // recursive call, so the sum stays correct when a later step fails.
    ++budget.removed;
  }
  auto self = dir();
  if (!self) return std::unexpected(self.error());
  return sync_directory(*self);
}

Error cleanup_failure(const CleanupBudget& budget, const TargetHandle& handle, int staging,
                      const std::string& quarantine, const Error& cause) {
  std::string detail;
  // The scan admits at most 16384 objects including the top directory, so a count of 16384 means
  // the top itself is gone and nothing is left to put back. With a smaller tree whose top is gone,
  // the rename fails and the other message is used.
  if (budget.removed <= CleanupBudget::kObjects - 1 && check_parent(handle) &&
      rename_names(staging, quarantine, handle.parent.get(), handle.name, false)) {
    (void)sync_directory(handle.parent.get());
    (void)sync_directory(staging);
    detail = "保留的原目录已放回原位置";
  } else {
    detail = fmt::format("未确认原目录恢复；从文件授权暂存区核对 {}，不要重放", quarantine);
  }
  return Error(ErrorKind::ConnectionAborted, fmt::format("已确认删除 {} 项；{}：{}", budget.removed, detail, cause.message()));
}

// After a failed second step: when the parent is no longer the one checked
// the object stays in quarantine, otherwise it goes back.
Error after_failed_step(int staging, const TargetHandle& source, const std::string& quarantined, Error cause) {
  // Putting the object back into a parent that no longer sits at its path would hide it somewhere
  // unexpected, so the parent is checked first.
  if (auto again = check_parent(source); !again) {
    return Error(ErrorKind::ConnectionAborted, fmt::format("原父目录已变化，保留隔离对象 {}：{}；{}", quarantined,
                                                           cause.message(), again.error().message()));
  }
  return restore_quarantined(staging, quarantined, source.parent.get(), source.name, std::move(cause));
}

}  // namespace

Result<HeldObject> hold_beneath(int dir, std::string_view name) {
  auto fd = open_beneath(dir, name, kPathFlags);
  if (!fd) return std::unexpected(fd.error());
  HeldObject held{std::move(*fd), {}};
  if (::fstat(held.fd.get(), &held.st) != 0) return fail_errno();
  return held;
}

Result<struct stat> stat_beneath(int dir, std::string_view name) {
  auto held = hold_beneath(dir, name);
  if (!held) return std::unexpected(held.error());
  return held->st;
}

std::string draw_quarantine_name() { return "cleanup-" + core::Uuid::v4().simple(); }

Error kept_in_quarantine(const std::string& quarantined, const Error& cause, const Error& failure) {
  return Error(ErrorKind::ConnectionAborted, fmt::format("保留隔离对象 {}，原位不能安全恢复：{}；{}", quarantined,
                                                         cause.message(), failure.message()));
}

namespace {

// `chain` always names the directory that the `dir` argument of scan_entry stands for, so it can
// be reopened from `base`. Scanning a/b pushes a, then b, and pops each one when its children are
// done.
struct ScanWalk {
  CleanupBudget& budget;
  int base;
  std::vector<WalkLevel> chain;  // from the base to the directory being scanned
};

// Scans `name` in the directory at the end of the walk's chain. `dir` is that
// directory while it is open; it is closed while a child directory is
// scanned and reopened from the base afterwards.
Result<ScannedNode> scan_entry(ScanWalk& walk, UniqueFd& dir, const std::string& name, unsigned depth) {
  if (auto s = check_deadline(walk.budget); !s) return std::unexpected(s.error());
  // The top directory has depth 0, so depths 0 to 64 pass and 65 is refused. Every object, the top
  // included, takes one unit of `remaining`.
  if (walk.budget.remaining == 0 || depth > CleanupBudget::kDepth) {
    return fail(ErrorKind::InvalidInput, "目录清理条目数或深度超出预算");
  }
  --walk.budget.remaining;
  // Empty on the first call from scan_tree, and again after a sibling directory closed it.
  if (!dir) {
    auto reopened = reopen_level(walk.base, walk.chain);
    if (!reopened) return std::unexpected(reopened.error());
    dir = std::move(*reopened);
  }
  ScannedNode node;
  node.name = name;
  auto st = stat_beneath(dir.get(), name);
  if (!st) return std::unexpected(st.error());
  node.st = *st;
  if (S_ISDIR(st->st_mode)) {
    auto opened = open_beneath(dir.get(), name, kDirectoryFlags);
    if (!opened) return std::unexpected(opened.error());
    struct stat again{};
    if (::fstat(opened->get(), &again) != 0) return fail_errno();
    // The name was looked up twice, once for the status and once to open the directory. Differing
    // inodes mean it was swapped in between.
    if (again.st_dev != st->st_dev || again.st_ino != st->st_ino) {
      return fail(ErrorKind::InvalidData, kIdentityChanged);
    }
    // The names are read completely before descending, so no directory stream stays open during
    // the recursion.
    auto names = directory_names(opened->get());
    if (!names) return std::unexpected(names.error());
    // Closing the parent here keeps the number of open descriptors independent of the tree's
    // depth.
    dir.reset();
    walk.chain.push_back(WalkLevel{name, st->st_dev, st->st_ino});
    UniqueFd self = std::move(*opened);
    Status children = [&]() -> Status {
      for (const auto& child : *names) {
        auto scanned = scan_entry(walk, self, child, depth + 1);
        if (!scanned) return std::unexpected(scanned.error());
        node.children.push_back(std::move(*scanned));
      }
      return {};
    }();
    // Popped before the error check, so the chain fits the caller's directory on both outcomes.
    walk.chain.pop_back();
    if (!children) return std::unexpected(children.error());
  } else if (!S_ISREG(st->st_mode) || st->st_nlink != 1) {
    // One special or multiply-linked file refuses the whole tree. As the scan runs before anything
    // is moved, the tree is still complete at that point.
    return fail(ErrorKind::PermissionDenied, kSpecial);
  }
  return node;
}

}  // namespace

Result<ScannedNode> scan_tree(CleanupBudget& budget, int dir, const std::string& name, unsigned depth) {
  ScanWalk walk{budget, dir, {}};
  UniqueFd start;
  return scan_entry(walk, start, name, depth);
}

Result<std::string> quarantine_move(int staging, int source_dir, const ScannedNode& node) {
  std::string name = draw_quarantine_name();
  // The look by name and the rename below are separate calls, so this comparison alone proves
  // nothing about what gets moved. It does stop the move when the object is already known to have
  // changed.
  auto found = stat_beneath(source_dir, node.name);
  if (!found) return std::unexpected(found.error());
  if (auto s = same_object(node.st, *found); !s) return std::unexpected(s.error());
  if (auto s = rename_names(source_dir, node.name, staging, name, false); !s) return std::unexpected(s.error());
  // Looks at what really arrived in staging. If another object took the name just before the
  // rename, the inode differs and that object goes back to where it was.
  auto moved = stat_beneath(staging, name);
  Status confirmed = moved ? same_object(*found, *moved) : Status(std::unexpected(moved.error()));
  if (!confirmed) return std::unexpected(restore_quarantined(staging, name, source_dir, node.name, confirmed.error()));
  return name;
}

Error restore_quarantined(int staging, const std::string& quarantine_name, int source_dir, const std::string& former,
                          Error cause) {
  // Renames without replacing, so an object that took the former name meanwhile is left alone. On
  // success the caller gets the original cause, on failure an error that names the staging entry.
  auto back = rename_names(staging, quarantine_name, source_dir, former, false);
  if (back) return cause;
  return kept_in_quarantine(quarantine_name, cause, back.error());
}

Result<std::uint64_t> remove_quarantined_tree(const TargetHandle& handle, CleanupBudget& budget, int staging,
                                              int dir, const ScannedNode& node, const std::string& quarantine_name) {
  // Any failing step, even a sync after the top directory is gone, leads to cleanup_failure, which
  // reports how many objects were removed. A directory holding two files and an empty subdirectory
  // gives 4 on success.
  Status removed = [&]() -> Status {
    if (auto s = check_parent(handle); !s) return s;
    if (auto s = remove_children(budget, staging, dir, nullptr, node); !s) return s;
    if (auto s = remove_name(staging, quarantine_name, true); !s) return s;
    ++budget.removed;
    if (auto s = sync_directory(handle.parent.get()); !s) return s;
    return sync_directory(staging);
  }();
  if (!removed) return std::unexpected(cleanup_failure(budget, handle, staging, quarantine_name, removed.error()));
  return budget.removed;
}

Status delete_through_quarantine(int staging, const TargetHandle& handle, const HeldObject& checked, bool directory) {
  if (directory) {
    // Only an empty directory can be removed: one that holds an entry stays
    // where it is. The look goes through the checked directory itself. An
    // entry made after it fails the removal below, and the directory goes
    // back, or stays in quarantine (named by the error) when its name was
    // taken meanwhile.
    auto opened = open_beneath(checked.fd.get(), ".", kDirectoryFlags);
    if (!opened) return std::unexpected(opened.error());
    auto full = holds_entries(opened->get());
    if (!full) return std::unexpected(full.error());
    if (*full) return fail_os(ENOTEMPTY);
  }
  // quarantine_move uses only the name and the status, so the children stay empty.
  ScannedNode node;
  node.name = handle.name;
  node.st = checked.st;
  if (auto s = check_parent(handle); !s) return s;
  auto quarantined = quarantine_move(staging, handle.parent.get(), node);
  if (!quarantined) return std::unexpected(quarantined.error());
  Status step = [&]() -> Status {
    // Last check before the irreversible step. If the parent changed since the move, the object is
    // not deleted.
    if (auto s = check_parent(handle); !s) return s;
    return remove_name(staging, *quarantined, directory);
  }();
  if (!step) return std::unexpected(after_failed_step(staging, handle, *quarantined, step.error()));
  if (auto s = sync_directory(handle.parent.get()); !s) return s;
  return sync_directory(staging);
}

Status scoped_delete(int staging, const TargetHandle& handle, bool directory,
                     const std::optional<std::string>& expected) {
  // The descriptor is kept until the deletion ends, so the checked inode number cannot be reused
  // for another object meanwhile.
  auto checked = hold_beneath(handle.parent.get(), handle.name);
  if (!checked) return std::unexpected(checked.error());
  const struct stat& st = checked->st;
  if (auto s = require_accessible(st); !s) return s;
  if (directory != S_ISDIR(st.st_mode) || (expected && *expected != identity_of(st))) {
    return fail(ErrorKind::InvalidData, kIdentityChanged);
  }
  return delete_through_quarantine(staging, handle, *checked, directory);
}

Status scoped_rename(int staging, const TargetHandle& from, const TargetHandle& to) {
  if (auto s = check_parent(from); !s) return s;
  if (auto s = check_parent(to); !s) return s;
  // Only NotFound lets the move go on; any other failure leaves open whether the name is taken.
  // This early look spares a pointless trip through staging, while the final rename without
  // replacement decides.
  if (auto existing = open_beneath(to.parent.get(), to.name, kPathFlags)) {
    return fail(ErrorKind::AlreadyExists, "entity already exists");
  } else if (existing.error().kind() != ErrorKind::NotFound) {
    return std::unexpected(existing.error());
  }
  ScannedNode node;
  node.name = from.name;
  auto st = stat_beneath(from.parent.get(), from.name);
  if (!st) return std::unexpected(st.error());
  if (auto s = require_accessible(*st); !s) return s;
  node.st = *st;
  if (auto s = check_parent(from); !s) return s;
  auto quarantined = quarantine_move(staging, from.parent.get(), node);
  if (!quarantined) return std::unexpected(quarantined.error());
  Status step = [&]() -> Status {
    if (auto s = check_parent(to); !s) return s;
    // If the target name appeared meanwhile, this fails and after_failed_step tries to return the
    // object to its source.
    return rename_names(staging, *quarantined, to.parent.get(), to.name, false);
  }();
  if (!step) return std::unexpected(after_failed_step(staging, from, *quarantined, step.error()));
  // Up to three directories changed: the source lost a name, the target gained one and staging
  // held one in between.
  if (auto s = sync_directory(from.parent.get()); !s) return s;
  if (auto s = sync_directory(to.parent.get()); !s) return s;
  return sync_directory(staging);
}

}  // namespace quillet
