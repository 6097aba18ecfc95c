// The deployment bridge dispatcher that the registration calls; its rows are
// listed in bridge_table.cpp. The streams are called from the registration directly (terminalAttach: the
// terminal area's run_terminal_attach; resourceWatch: the resources area's
// watch_resources). The actions are rows of the action table
// (action_table.hpp).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ombrel/layers.hpp"
#include "ombrel/tasks.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/state/action_row.hpp"
#include "vantreel/state/bridge_row.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel::worker {

class WorkerCell;

// The dispatcher of the three deployment bridge contracts; refuses with
// "unavailable" "Docker Worker 未初始化" while the cell is empty, then runs
// the operation's row.
BridgeReply deployment_bridge_dispatch(std::shared_ptr<const WorkerCell> cell, std::string operation, Value params,
                                       ombrel::BridgeStream stream);

// Every bridge operation the worker provides, one row each, grouped by
// contract in the order the contracts are declared.
std::span<const BridgeRow* const> bridge_rows();

// The row of a bridge operation, or null for a name outside the contracts.
const BridgeRow* find_bridge_row(std::string_view operation);

}  // namespace vantreel::worker
