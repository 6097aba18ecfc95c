// The actions of the resources area.
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel::resources {

// instance.resources.get: one sample of the named run generation.
extern const ActionRow kInstanceResourcesGetAction;

}  // namespace vantreel::resources
