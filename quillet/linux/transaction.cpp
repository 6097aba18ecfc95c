/*
 * Builds a directory tree under a random name in the staging directory, then moves it into place
 * by rename, whole or one top-level child at a time. `begin` fixes the target and makes the staged
 * directory; the staging calls fill it, parents before children; `commit` and `publish_child`
 * check the target's parent again just before renaming. `pending_` records that a staged tree
 * still needs removing, and the destructor acts on it unless a commit or a removal has cleared it.
 */
#include "quillet/linux/transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "quillet/linux/binding.hpp"
#include "quillet/linux/walk.hpp"

namespace quillet {
namespace {

const char* const kIdentityChanged = "file identity or revision changed";
const char* const kDepthExceeded = "staging directory depth exceeded";
// Levels below a staged directory that emptying it, and the start-up
// recovery, go down to; nothing deeper is ever made.
constexpr std::size_t kStagedDepth = 128;

constexpr int kDropAttempts = 100;
constexpr auto kDropPause = std::chrono::milliseconds(10);

// Errors that can pass once other descriptors or memory are released; the destructor retries on
// these alone.
bool is_exhaustion(const Error& error) {
  return error.is_os(EMFILE) || error.is_os(ENFILE) || error.is_os(ENOBUFS) || error.is_os(ENOMEM);
}

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Removes everything inside a staged directory: the one `chain` leads to
// from `base`, open as `self` when the caller still holds it. Only the level
// being emptied is held open; it is reopened from the base after each child
// directory.
Status empty_staged_directory(int base, std::vector<WalkLevel>& chain, UniqueFd self) {
  if (chain.size() > kStagedDepth) return fail(ErrorKind::InvalidInput, kDepthExceeded);
  auto open_self = [&]() -> Status {
    if (self) return {};
    auto reopened = reopen_level(base, chain);
    if (!reopened) return std::unexpected(reopened.error());
    self = std::move(*reopened);
    return {};
  };
  if (auto s = open_self(); !s) return s;
  // The names are all read before anything is removed, so removals cannot disturb the listing.
  auto names = directory_names(self.get());
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (auto s = open_self(); !s) return s;
    auto entry = entry_of(self.get(), name);
    if (!entry) return std::unexpected(entry.error());
    bool is_directory = entry->kind == EntryKind::Directory;
    if (is_directory) {
      auto child = open_beneath(self.get(), name, kDirectoryFlags);
      if (!child) return std::unexpected(child.error());
      auto level = level_of(child->get(), name);
      if (!level) return std::unexpected(level.error());
      // This level is closed before descending, and the child's descriptor passes to the recursive
      // call. For a/b under the base the chain grows to [a], then [a, b]; with b emptied it
      // shrinks to [a], from which a is reopened to remove b.
      self.reset();
      chain.push_back(std::move(*level));
      auto emptied = empty_staged_directory(base, chain, std::move(*child));
      chain.pop_back();
      if (!emptied) return emptied;
      if (auto s = open_self(); !s) return s;
    }
    if (auto s = remove_name(self.get(), name, is_directory); !s) return s;
  }
  return {};
}

// Without an instance the owner stays as created. The group id of -1 leaves the group unchanged.
Status give_to_caller(int fd, const std::shared_ptr<const InstanceRoot>& instance) {
  if (!instance) return {};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno();
  if (st.st_uid != instance->caller && ::fchown(fd, instance->caller, static_cast<gid_t>(-1)) != 0) {
    return fail_errno();
  }
  return {};
}

}  // namespace

DirectoryTransaction::~DirectoryTransaction() {
  if (!pending_) return;
  // Other connections may hold every descriptor for a moment; the tree is
  // tried again while that lasts, for about a second.
  for (int attempt = 0; attempt < kDropAttempts; ++attempt) {
    auto removed = remove_staged_tree();
    if (removed || !is_exhaustion(removed.error())) return;
    std::this_thread::sleep_for(kDropPause);
  }
}

Result<std::unique_ptr<DirectoryTransaction>> DirectoryTransaction::begin(const RootContext& context,
                                                                          std::string_view path) {
  auto resolved = resolve(context, path);
  if (!resolved) return std::unexpected(resolved.error());
  std::unique_ptr<DirectoryTransaction> tx(new DirectoryTransaction());
  // The root has no parent to open, so it stands as its own parent under the name ".";
  // publish_child can work on it, while commit refuses it.
  if (*resolved == ".") {
    tx->target_.parent_path = ".";
    tx->target_.name = ".";
    tx->target_.instance = context.instance;
    tx->target_.root = duplicate(context.root.get());
    tx->target_.parent = duplicate(context.root.get());
    if (!tx->target_.root || !tx->target_.parent) return fail_errno();
  } else {
    auto handle = open_parent(context, path);
    if (!handle) return std::unexpected(handle.error());
    tx->target_ = std::move(*handle);
  }
  // A missing target is allowed: `target_dir_` then stays empty, so publish_child refuses, but
  // commit can still create the name.
  auto existing = open_beneath(tx->target_.parent.get(), tx->target_.name, kDirectoryFlags);
  if (existing) {
    tx->target_dir_ = std::move(*existing);
  } else if (existing.error().kind() != ErrorKind::NotFound) {
    return std::unexpected(existing.error());
  }
  tx->staging_ = duplicate(context.staging.get());
  if (!tx->staging_) return fail_errno();
  tx->staged_name_ = core::Uuid::v4().simple();
  if (::mkdirat(tx->staging_.get(), tx->staged_name_.c_str(), 0700) != 0) return fail_errno();
  auto staged = open_beneath(tx->staging_.get(), tx->staged_name_, kDirectoryFlags);
  // `pending_` is not set yet, so the destructor would leave the new directory behind; it is
  // removed here.
  if (!staged) {
    ::unlinkat(tx->staging_.get(), tx->staged_name_.c_str(), AT_REMOVEDIR);
    return std::unexpected(staged.error());
  }
  tx->staged_ = std::move(*staged);
  // Set only once `staged_` is open, because the removal works through that descriptor.
  tx->pending_ = true;
  return tx;
}

Result<TargetHandle> DirectoryTransaction::staged_path(std::string_view path) const {
  if (auto s = check_relative_path(path); !s) return std::unexpected(s.error());
  // Components are one more than slashes: 127 slashes make 128 levels, the deepest that
  // empty_staged_directory still empties; 128 slashes are refused.
  if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= kStagedDepth) {
    return fail(ErrorKind::InvalidInput, kDepthExceeded);
  }
  TargetHandle handle;
  // "a/b/c" splits into parent "a/b" and name "c"; a bare "c" gets parent ".". The parent must
  // already be staged, as missing levels are not created here.
  auto slash = path.rfind('/');
  handle.parent_path = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  handle.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto parent = open_beneath(staged_.get(), handle.parent_path, kDirectoryFlags);
  if (!parent) return std::unexpected(parent.error());
  handle.parent = std::move(*parent);
  handle.root = duplicate(staged_.get());
  if (!handle.root) return fail_errno();
  return handle;
}

Status DirectoryTransaction::stage_mkdir(std::string_view path) {
  auto handle = staged_path(path);
  if (!handle) return std::unexpected(handle.error());
  if (::mkdirat(handle->parent.get(), handle->name.c_str(), 0777) != 0) return fail_errno();
  if (!target_.instance) return {};
  auto created = open_beneath(handle->parent.get(), handle->name, kDirectoryFlags);
  if (!created) return std::unexpected(created.error());
  return give_to_caller(created->get(), target_.instance);
}

Result<std::unique_ptr<Writer>> DirectoryTransaction::stage_begin_write(std::string_view path) {
  auto handle = staged_path(path);
  if (!handle) return std::unexpected(handle.error());
  handle->instance = target_.instance;
  // The writer stages its file in the staging directory, beside this tree, while its target lies
  // inside the tree; the file joins the tree when the writer commits.
  return Writer::begin(staging_.get(), std::move(*handle), WriteMode{WriteMode::Kind::CreateNew, {}});
}

Status DirectoryTransaction::publish_child(std::string_view path) {
  if (!check_relative_path(path) || path.find('/') != std::string_view::npos) {
    return fail(ErrorKind::InvalidInput, "expected a top-level entry");
  }
  // Published into the root of the context, the child's name is a first
  // component there, and those names are kept for staging directories.
  if (target_.name == "." && path.starts_with(kStagingPrefix)) {
    return fail(ErrorKind::PermissionDenied, "reserved staging directory");
  }
  if (!target_dir_) return fail(ErrorKind::InvalidInput, "merge directory did not exist at staging");
  if (auto s = check_parent(target_); !s) return s;
  // The target is opened again by name and compared with the directory held since `begin`. As both
  // are open, equal device and inode numbers mean the same object, not a reused inode.
  auto now = open_beneath(target_.parent.get(), target_.name, kDirectoryFlags);
  if (!now) return std::unexpected(now.error());
  struct stat current{}, held{};
  if (::fstat(now->get(), &current) != 0 || ::fstat(target_dir_.get(), &held) != 0) return fail_errno();
  if (current.st_dev != held.st_dev || current.st_ino != held.st_ino) {
    return fail(ErrorKind::InvalidData, kIdentityChanged);
  }
  // Repeated right before the rename, since the parent could have changed during the checks above.
  if (auto s = check_parent(target_); !s) return s;
  if (auto s = rename_names(staged_.get(), path, target_dir_.get(), path, false); !s) return s;
  // The new name is synced before the old one's removal. An error here comes after the rename, so
  // the child has already moved.
  if (auto s = sync_directory(target_dir_.get()); !s) return s;
  return sync_directory(staged_.get());
}

Status DirectoryTransaction::commit() {
  if (target_.name == ".") return fail(ErrorKind::InvalidInput, "cannot replace the authorization root");
  if (auto s = check_parent(target_); !s) return s;
  if (auto s = give_to_caller(staged_.get(), target_.instance); !s) return s;
  while (::fsync(staged_.get()) != 0) {
    if (errno != EINTR) return fail_errno();
  }
  if (auto s = check_parent(target_); !s) return s;
  if (auto s = rename_names(staging_.get(), staged_name_, target_.parent.get(), target_.name, false); !s) return s;
  // Cleared before the syncs: `staged_` now refers to the published directory, and a sync error
  // with the flag still set would let the destructor empty it.
  pending_ = false;
  if (auto s = sync_directory(target_.parent.get()); !s) return s;
  return sync_directory(staging_.get());
}

Status DirectoryTransaction::remove_staged_tree() {
  std::vector<WalkLevel> chain;
  if (auto s = empty_staged_directory(staged_.get(), chain, UniqueFd()); !s) return s;
  if (auto s = remove_name(staging_.get(), staged_name_, true); !s) return s;
  // An earlier failure leaves the flag set, so the destructor tries again after a failed abort.
  pending_ = false;
  return {};
}

Status DirectoryTransaction::abort() { return remove_staged_tree(); }

}  // namespace quillet
