// The actions of the reconcile area: the instance views.
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel::reconcile {

// instance.list: every instance as the plugin knows it.
extern const ActionRow kInstanceListAction;
// instance.get: one instance by its id.
extern const ActionRow kInstanceGetAction;

}  // namespace vantreel::reconcile
