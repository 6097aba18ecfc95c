// Owner of one file descriptor; closes it when dropped.
#pragma once

#include "core/files.hpp"

namespace quillet {

using UniqueFd = core::UniqueFd;

}  // namespace quillet
