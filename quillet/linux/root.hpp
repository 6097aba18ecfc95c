// The resolution context of requests: a root directory beneath which every
// path is resolved, and the generation's staging directory.
#pragma once

#include <memory>
#include <string>

#include "quillet/fd.hpp"

namespace quillet {

struct InstanceRoot;

struct RootContext {
  std::string staging_name;
  std::shared_ptr<const InstanceRoot> instance;  // set only inside an instance scope
  UniqueFd root;
  UniqueFd staging;
};

}  // namespace quillet
