// An instance without a binding may still have a container on the Engine: a
// create that landed after its operation was closed. Before a start creates
// and before a delete lets the instance go, the executor clears that
// container the one way it removes containers: recorded first, then deleted
// as an own stopped container, never as a repeat of the old create.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vantreel/operations/executor_door.hpp"
#include "vantreel/reconcile/unrecorded_container.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::lifecycle {

// find_unrecorded_container for the call's instance (whose entry has no
// binding) under its fixed name: none, the one removable container, or the
// refusal that leaves everything alone.
boost::asio::awaitable<ActionResult<std::optional<reconcile::RemovableContainer>>> find_call_unrecorded(
    operations::ExecutorCall& call);

// The found container becomes the entry's binding together with
// Removing{id, delete_instance} under the call's task id (one save), and is
// deleted by delete_own_stopped_container, whose outcome this is.
boost::asio::awaitable<ActionResult<void>> remove_unrecorded_container(operations::ExecutorCall& call,
                                                                       const reconcile::RemovableContainer& found,
                                                                       bool delete_instance);

}  // namespace vantreel::lifecycle
