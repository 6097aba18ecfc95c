// The action of the operations area: the task query. (The seven lifecycle
// tasks are rows of the lifecycle area, whose executor they run.)
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel::operations {

// instance.operation: the outcome of a lifecycle task by its task id.
extern const ActionRow kInstanceOperationAction;

}  // namespace vantreel::operations
