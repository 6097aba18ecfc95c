// The actions of the operations area: the seven lifecycle tasks, which
// arrive as host persistent tasks, and the task query.
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel {

extern const ActionRow kInstanceDeleteAction;
extern const ActionRow kInstanceStartAction;
extern const ActionRow kInstanceStopAction;
extern const ActionRow kInstanceKillAction;
extern const ActionRow kInstanceRestartAction;
extern const ActionRow kInstanceDeleteKeepDataAction;
extern const ActionRow kInstanceDeleteOwnedAction;

// instance.operation: the outcome of a lifecycle task by its task id.
extern const ActionRow kInstanceOperationAction;

}  // namespace vantreel
