/*
 * Finds a container that the instance's entry does not record, and removes it. The result of
 * find_call_unrecorded is meant for remove_unrecorded_container, which puts the binding into the
 * entry before the deletion starts.
 */
#include "unrecorded.hpp"

#include <string>

#include "vantreel/lifecycle/recorded_container.hpp"
#include "vantreel/recipe/container.hpp"

namespace vantreel::lifecycle {

using recipe::container_name;
using reconcile::RemovableContainer;
using reconcile::find_unrecorded_container;

using operations::ExecutorCall;

namespace asio = boost::asio;

asio::awaitable<ActionResult<std::optional<RemovableContainer>>> find_call_unrecorded(ExecutorCall& call) {
  const core::Uuid& id = call.request.instance_id;
  // The name is derived from the node id and the instance id alone, so repeated lookups for one
  // instance search under the same name.
  co_return co_await find_unrecorded_container(call.context, call.client, id, container_name(call.context.node_id, id));
}

asio::awaitable<ActionResult<void>> remove_unrecorded_container(ExecutorCall& call, const RemovableContainer& found,
                                                                bool delete_instance) {
  const core::Uuid id = call.request.instance_id;
  // The binding reaches the ledger in the save of the Removing phase.
  call.data.instances.at(id).binding = found.binding;
  // Must follow the assignment above, or the container would be deleted without the ledger having
  // named it.
  co_return co_await delete_own_stopped_container(found.container, call.context, call.lock, call.data, call.client,
                                                  call.task_id, id, delete_instance);
}

}  // namespace vantreel::lifecycle
