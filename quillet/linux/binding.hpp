// Instance scopes: a connection confined to one bound directory.
#pragma once

#include <cstdint>

#include "quillet/error.hpp"
#include "quillet/protocol.hpp"

namespace quillet {

struct InstanceRoot {
  std::uint32_t caller = 0;  // owner of what is created inside the scope
  DirectoryProof proof;
};

// Verifies that the instance root still resolves, from /data, to the
// directory with the recorded proof.
Status verify_instance_root(const InstanceRoot& instance);

}  // namespace quillet
