// The lease fixture lives in vantreel_testing (vantreel_testing/leases.hpp);
// these names stay for the tests that still reach it here.
#pragma once

#include "vantreel_testing/leases.hpp"

namespace vantreel::steam_helper::testing {

using vantreel::testing::LeaseSpec;
using vantreel::testing::scope_of;
using vantreel::testing::write_leases;

}  // namespace vantreel::steam_helper::testing
