/*
 * Creates, recognises and removes directories that a caller identifies by a proof of inode
 * identity and birth time. A new directory is prepared under a random name in staging and renamed
 * into place, while removal scans the tree, moves it to staging and empties it there. Both compare
 * proofs on open descriptors, so a path that now leads elsewhere is noticed. enter_scope turns a
 * proven directory into the root of a new context, and verify_instance_root later repeats that
 * comparison from the outer root.
 */
#include "quillet/linux/binding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uuid.hpp"
#include "quillet/linux/quarantine.hpp"

namespace quillet {
namespace {

const char* const kIdentityChanged = "file identity or revision changed";

std::unexpected<Error> identity_changed() { return fail(ErrorKind::InvalidData, kIdentityChanged); }

Result<DirectoryProof> proof_beneath(int dir, std::string_view path) {
  auto fd = open_beneath(dir, path, kDirectoryFlags);
  if (!fd) return std::unexpected(fd.error());
  return proof_of(fd->get());
}

}  // namespace

Result<DirectoryProof> proof_of(int dir) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidInput, "目标不是目录");
  DirectoryProof proof;
  proof.identity = identity_of(st);
  struct statx stx{};
  if (::statx(dir, "", AT_EMPTY_PATH, STATX_BTIME, &stx) != 0) {
    // A kernel or file system without this call is no failure: the proof just carries no birth
    // time. remove_bound_directory and enter_scope refuse such a proof.
    if (errno != ENOSYS && errno != EOPNOTSUPP) return fail_errno();
  } else if ((stx.stx_mask & STATX_BTIME) != 0) {
    // The mask bit must be tested first, because statx succeeds even when the file system supplies
    // no birth time.
    proof.birth = birth_text(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  }
  return proof;
}

Status verify_instance_root(const InstanceRoot& instance) {
  // The lookup starts at the outer root, not at the scope's own descriptor, which would keep
  // following the directory after a rename.
  auto proof = proof_beneath(instance.data.get(), instance.path);
  if (!proof) return std::unexpected(proof.error());
  if (*proof != instance.proof) return identity_changed();
  return {};
}

Result<DirectoryProof> directory_proof(const RootContext& context, std::string_view path) {
  auto resolved = resolve(context, path);
  if (!resolved) return std::unexpected(resolved.error());
  return proof_beneath(context.root.get(), *resolved);
}

Result<DirectoryProof> create_bound(const RootContext& context, std::string_view path,
                                    const std::optional<DirectoryProof>& parent, std::uint32_t owner) {
  auto handle = open_parent(context, path);
  if (!handle) return std::unexpected(handle.error());
  // The parent is proven through the descriptor used for the later rename, so the proof and the
  // publication concern the same directory.
  if (parent) {
    auto current = proof_of(handle->parent.get());
    if (!current) return std::unexpected(current.error());
    if (*current != *parent) return identity_changed();
  }
  const std::string temporary = core::Uuid::v4().simple();
  if (::mkdirat(context.staging.get(), temporary.c_str(), 0777) != 0) return fail_errno();

  // Until the rename, a failure takes the temporary directory away again.
  bool renamed = false;
  // `renamed` is held by reference, so the destructor sees the value at scope exit. The directory
  // is still empty then, which is what AT_REMOVEDIR needs.
  struct Cleanup {
    int staging;
    const std::string& name;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlinkat(staging, name.c_str(), AT_REMOVEDIR);
    }
  } cleanup{context.staging.get(), temporary, renamed};

  auto created = open_beneath(context.staging.get(), temporary, kDirectoryFlags);
  if (!created) return std::unexpected(created.error());
  struct stat st{};
  if (::fstat(created->get(), &st) != 0) return fail_errno();
  // Ownership changes through the descriptor, before the directory is visible at its final path. A
  // group of -1 leaves the group as it is.
  if (st.st_uid != owner && ::fchown(created->get(), owner, static_cast<gid_t>(-1)) != 0) return fail_errno();
  // A rename keeps inode and birth time, so the proof taken here must still match after
  // publication.
  auto proof = proof_of(created->get());
  if (!proof) return std::unexpected(proof.error());
  if (auto s = check_parent(*handle); !s) return std::unexpected(s.error());
  // The directory itself reaches the disk before a name outside staging points to it.
  while (::fsync(created->get()) != 0) {
    if (errno != EINTR) return fail_errno();
  }
  if (auto s = rename_names(context.staging.get(), temporary, handle->parent.get(), handle->name, false); !s) {
    return std::unexpected(s.error());
  }
  // Must follow the rename directly: later errors concern a published directory, and the cleanup
  // must no longer act on the staging name.
  renamed = true;
  // The rename changed two directories, the one that lost the name and the one that gained it, so
  // both are synced.
  if (auto s = sync_directory(context.staging.get()); !s) return std::unexpected(s.error());
  if (auto s = sync_directory(handle->parent.get()); !s) return std::unexpected(s.error());
  auto published = proof_beneath(handle->parent.get(), handle->name);
  // From here on the directory already exists at its path, so failures are ConnectionAborted
  // instead of the kind of the check that failed.
  if (!published) return fail(ErrorKind::ConnectionAborted, published.error().message());
  if (*published != *proof) return fail(ErrorKind::ConnectionAborted, kIdentityChanged);
  if (!check_parent(*handle)) return fail(ErrorKind::ConnectionAborted, kIdentityChanged);
  return proof;
}

Result<std::uint64_t> remove_bound_directory(const RootContext& context, std::string_view path,
                                             const DirectoryProof& proof) {
  // An inode number can be reused after a deletion. Without a birth time, a later directory with
  // the same number would match the proof.
  if (!proof.birth) return fail(ErrorKind::Unsupported, "目录没有可用于长期清理的创建时间");
  auto handle = open_parent(context, path);
  if (!handle) return std::unexpected(handle.error());
  auto dir = open_beneath(handle->parent.get(), handle->name, kDirectoryFlags);
  if (!dir) return std::unexpected(dir.error());
  auto current = proof_of(dir->get());
  if (!current) return std::unexpected(current.error());
  if (*current != proof) return identity_changed();
  CleanupBudget budget;
  auto tree = scan_tree(budget, handle->parent.get(), handle->name, 0);
  if (!tree) return std::unexpected(tree.error());
  struct stat st{};
  if (::fstat(dir->get(), &st) != 0) return fail_errno();
  // scan_tree found the directory by name, while `dir` was proven by descriptor. Both must be the
  // same inode, or the scanned list would describe another tree.
  if (st.st_dev != tree->st.st_dev || st.st_ino != tree->st.st_ino) return identity_changed();
  if (auto s = check_parent(*handle); !s) return std::unexpected(s.error());
  auto quarantined = quarantine_move(context.staging.get(), handle->parent.get(), *tree);
  if (!quarantined) return std::unexpected(quarantined.error());
  // `dir` stays valid across the move to staging, since a descriptor follows the inode and not the
  // name.
  return remove_quarantined_tree(*handle, budget, context.staging.get(), dir->get(), *tree, *quarantined);
}

Result<std::shared_ptr<const RootContext>> enter_scope(const RootContext& authorization, std::string_view root,
                                                       const DirectoryProof& proof, std::uint32_t caller) {
  auto resolved = resolve(authorization, root);
  if (!resolved) return std::unexpected(resolved.error());
  // "." is what resolve returns for the root itself, so a scope must be a real subdirectory with a
  // known birth time.
  if (*resolved == "." || !proof.birth) {
    return fail(ErrorKind::PermissionDenied, "实例根须为可核实的独立工作目录，不能使用文件授权根");
  }
  auto dir = open_beneath(authorization.root.get(), *resolved, kDirectoryFlags);
  if (!dir) return std::unexpected(dir.error());
  auto current = proof_of(dir->get());
  if (!current) return std::unexpected(current.error());
  if (*current != proof) return identity_changed();
  auto instance = std::make_shared<InstanceRoot>();
  instance->path = *resolved;
  instance->proof = proof;
  // The scope keeps its own duplicate of the outer root, so it can verify itself after
  // `authorization` is gone.
  instance->data = UniqueFd(::fcntl(authorization.root.get(), F_DUPFD_CLOEXEC, 0));
  if (!instance->data) return fail_errno();
  instance->caller = caller;
  auto context = std::make_shared<RootContext>();
  context->staging_name = authorization.staging_name;
  context->instance = std::move(instance);
  // Paths in the new context now resolve beneath the instance directory, while staging remains the
  // one of the authorization context.
  context->root = std::move(*dir);
  context->staging = UniqueFd(::fcntl(authorization.staging.get(), F_DUPFD_CLOEXEC, 0));
  if (!context->staging) return fail_errno();
  return std::shared_ptr<const RootContext>(std::move(context));
}

}  // namespace quillet
