// The stream services and the bridge dispatcher that the registrations
// call whose areas are not in place yet: each answers that it is not
// available (pending_handlers.cpp). A stream whose area carries it out is
// called from the registration directly (resourceWatch: the resources
// area's watch_resources). The actions are rows of the action table
// (action_table.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ombrel/layers.hpp"
#include "ombrel/tasks.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/state/action_row.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel {

class WorkerCell;

// The body of a terminalAttach stream.
ombrel::Async<ombrel::StreamOutcome> serve_terminal_attach(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                                          ombrel::StreamContext stream);

// The dispatcher of the three deployment bridge contracts; refuses with
// "unavailable" "Docker Worker 未初始化" while the cell is empty.
ombrel::Async<ombrel::BridgeOutcome> deployment_bridge_dispatch(std::shared_ptr<const WorkerCell> cell,
                                                                std::string operation, Value params,
                                                                ombrel::BridgeStream stream);

}  // namespace vantreel
