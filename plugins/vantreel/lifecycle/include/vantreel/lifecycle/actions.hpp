// The actions of the lifecycle area: the seven lifecycle tasks, which arrive
// as host persistent tasks (admission and settlement are the operations
// area's; the executor behind them is this area's), and instance.forceStop.
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel::lifecycle {

extern const ActionRow kInstanceDeleteAction;
extern const ActionRow kInstanceStartAction;
extern const ActionRow kInstanceStopAction;
extern const ActionRow kInstanceKillAction;
extern const ActionRow kInstanceForceStopAction;
extern const ActionRow kInstanceRestartAction;
extern const ActionRow kInstanceDeleteKeepDataAction;
extern const ActionRow kInstanceDeleteOwnedAction;

}  // namespace vantreel::lifecycle
