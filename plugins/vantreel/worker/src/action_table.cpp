/*
 * Holds a fixed table of action rows and answers two questions from it: which names are host
 * tasks, and which row bears a name. Both lookups take the table as a span and leave it unchanged,
 * so a caller can pass another one.
 */
#include "vantreel/worker/action_table.hpp"

#include <algorithm>

#include "vantreel/images/actions.hpp"
#include "vantreel/instances/actions.hpp"
#include "vantreel/lifecycle/actions.hpp"
#include "vantreel/operations/actions.hpp"
#include "vantreel/probe/actions.hpp"
#include "vantreel/reconcile/actions.hpp"
#include "vantreel/resources/actions.hpp"

namespace vantreel::worker {

using images::kImageListAction;
using images::kImagePullAction;
using images::kImageRemoveAction;

using probe::kEngineProbeAction;

using reconcile::kInstanceGetAction;
using reconcile::kInstanceListAction;

using operations::kInstanceOperationAction;

using lifecycle::kInstanceDeleteAction;
using lifecycle::kInstanceDeleteKeepDataAction;
using lifecycle::kInstanceDeleteOwnedAction;
using lifecycle::kInstanceForceStopAction;
using lifecycle::kInstanceKillAction;
using lifecycle::kInstanceRestartAction;
using lifecycle::kInstanceStartAction;
using lifecycle::kInstanceStopAction;

using instances::kInstanceEventsGetAction;
using instances::kInstanceEventsSaveAction;
using instances::kInstanceSaveAction;

using resources::kInstanceResourcesGetAction;

namespace {

// Position sets the catalogue order, the number sets the order among host tasks. Image pull stands
// near the end, yet its 1 puts it first in that list. The numbers in use are 1 to 9, each once.
// Dispatch goes by the row's mode instead, so number and mode must agree.
constexpr ActionTableLine kTable[] = {
    {&kInstanceListAction},
    {&kInstanceGetAction},
    {&kInstanceEventsGetAction},
    {&kInstanceEventsSaveAction},
    {&kInstanceSaveAction},
    {&kInstanceDeleteAction, 7},
    {&kInstanceStartAction, 3},
    {&kInstanceStopAction, 4},
    {&kInstanceKillAction, 5},
    {&kInstanceForceStopAction},
    {&kInstanceRestartAction, 6},
    {&kInstanceDeleteKeepDataAction, 8},
    {&kInstanceDeleteOwnedAction, 9},
    {&kInstanceResourcesGetAction},
    {&kInstanceOperationAction},
    {&kEngineProbeAction},
    {&kImagePullAction, 1},
    {&kImageRemoveAction, 2},
    {&kImageListAction},
};

}  // namespace

std::span<const ActionTableLine> action_table() { return kTable; }

// Sorts pointers to the lines, so the table keeps its own order.
std::vector<std::string> host_task_action_names(std::span<const ActionTableLine> table) {
  std::vector<const ActionTableLine*> tasks;
  for (const auto& line : table) {
    if (line.host_task_order != 0) tasks.push_back(&line);
  }
  // The orders collected as 7, 3, 4, 5, 6, 8, 9, 1, 2 become 1 to 9; equal orders would have no
  // defined sequence.
  std::ranges::sort(tasks, {}, &ActionTableLine::host_task_order);
  std::vector<std::string> names;
  names.reserve(tasks.size());
  for (const auto* line : tasks) names.emplace_back(line->row->name);
  return names;
}

// Linear scan; with duplicate names the first line wins.
const ActionRow* find_action_row(std::span<const ActionTableLine> table, std::string_view name) {
  const auto found = std::ranges::find_if(table, [&](const ActionTableLine& line) { return line.row->name == name; });
  return found == table.end() ? nullptr : found->row;
}

}  // namespace vantreel::worker
