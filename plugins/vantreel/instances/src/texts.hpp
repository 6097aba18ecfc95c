// Refusals shared by the instance definition actions.
#pragma once

#include <string_view>

#include "vantreel/state/ledger.hpp"

namespace vantreel::instances {

inline constexpr std::string_view kRetiring = kRetiringRefusal;

}  // namespace vantreel::instances
