// The actions of the probe area.
#pragma once

#include "vantreel/state/action_row.hpp"

namespace vantreel::probe {

// engine.probe: an ordinary call without parameters; always a status object.
extern const ActionRow kEngineProbeAction;

}  // namespace vantreel::probe
