// The rows of the actions whose areas are not in place yet
// (pending_actions.cpp).
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel {

// The lifecycle (force stop)
extern const ActionRow kInstanceForceStopAction;

}  // namespace vantreel
