// The actions of the instances area: the instance definition and its event
// policy.
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel::instances {

extern const ActionRow kInstanceSaveAction;
extern const ActionRow kInstanceEventsGetAction;
extern const ActionRow kInstanceEventsSaveAction;

}  // namespace vantreel::instances
