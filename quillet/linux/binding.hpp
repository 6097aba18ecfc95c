// Bound directories, their proofs and instance scopes.
//
// A proof pins a directory by device, inode and creation time, so a caller
// can tell later whether a path still names the directory it created. An
// instance scope confines a connection to one such directory; the directory
// is verified against its proof again before every request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillet/error.hpp"
#include "quillet/fd.hpp"
#include "quillet/linux/root.hpp"
#include "quillet/protocol.hpp"

namespace quillet {

struct InstanceRoot {
  std::string path;      // beneath /data, leading "/" removed
  DirectoryProof proof;  // its birth is always present
  UniqueFd data;         // duplicate of the /data descriptor
  std::uint32_t caller = 0;
};

Result<DirectoryProof> proof_of(int dir);

// Verifies that the instance root still resolves, from /data, to the
// directory with the recorded proof.
Status verify_instance_root(const InstanceRoot& instance);

// The proof of a directory beneath the authorization root.
Result<DirectoryProof> directory_proof(const RootContext& context, std::string_view path);

// Creates a directory owned by `owner` at `path`, staged and published
// without replacing anything; `parent`, when given, must be the parent's
// proof.
Result<DirectoryProof> create_bound(const RootContext& context, std::string_view path,
                                    const std::optional<DirectoryProof>& parent, std::uint32_t owner);

// Removes a bound directory and its whole tree within the cleanup budget;
// returns the number of removed objects.
Result<std::uint64_t> remove_bound_directory(const RootContext& context, std::string_view path,
                                             const DirectoryProof& proof);

// The context of an instance scope rooted at `root`.
Result<std::shared_ptr<const RootContext>> enter_scope(const RootContext& authorization, std::string_view root,
                                                       const DirectoryProof& proof, std::uint32_t caller);

}  // namespace quillet
