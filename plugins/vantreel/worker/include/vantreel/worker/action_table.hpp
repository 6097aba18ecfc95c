// The one table of the host actions: every row that an area declares
// (vantreel/state/action_row.hpp), in catalogue order. The catalogue, the
// ready frame's list of asynchronous actions and the dispatcher all read it.
//
// Adding an action: its area declares the row; action_table.cpp gets one
// line, at the action's place in the catalogue, with the row's place in the
// list of asynchronous actions when it is a host task.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantreel/state/action_row.hpp"

namespace vantreel::worker {

struct ActionTableLine {
  const ActionRow* row = nullptr;
  // A host task's place (1, 2, ...) in the ready frame's list of
  // asynchronous actions, which has an order of its own; 0 for a call.
  unsigned host_task_order = 0;
};

// The 19 lines in catalogue order; the same every time.
std::span<const ActionTableLine> action_table();

// The names of the host-task rows, by their host_task_order.
std::vector<std::string> host_task_action_names(std::span<const ActionTableLine> table = action_table());

// The row named exactly `name`, or null.
const ActionRow* find_action_row(std::span<const ActionTableLine> table, std::string_view name);

}  // namespace vantreel::worker
