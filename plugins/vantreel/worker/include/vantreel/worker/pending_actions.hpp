// The rows of the actions whose areas are not in place yet
// (pending_actions.cpp).
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel {

// The instance records (save, list, get, event policies)
extern const ActionRow kInstanceListAction;
extern const ActionRow kInstanceGetAction;
extern const ActionRow kInstanceEventsGetAction;
extern const ActionRow kInstanceEventsSaveAction;
extern const ActionRow kInstanceSaveAction;

// The lifecycle (tasks and force stop)
extern const ActionRow kInstanceDeleteAction;
extern const ActionRow kInstanceStartAction;
extern const ActionRow kInstanceStopAction;
extern const ActionRow kInstanceKillAction;
extern const ActionRow kInstanceForceStopAction;
extern const ActionRow kInstanceRestartAction;
extern const ActionRow kInstanceDeleteKeepDataAction;
extern const ActionRow kInstanceDeleteOwnedAction;

// Resource sampling
extern const ActionRow kInstanceResourcesGetAction;

// The operation lookup
extern const ActionRow kInstanceOperationAction;

}  // namespace vantreel
