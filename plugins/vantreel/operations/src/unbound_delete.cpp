/*
 * Tells whether a container exists that the ledger does not know, by looking for the instance
 * under the name made from node and instance id. The socket is checked against the ledger's
 * binding first, so that the container of a different Engine is not taken for this one's.
 */
#include "vantreel/operations/unbound_delete.hpp"

#include "vantreel/recipe/container.hpp"
#include "vantreel/reconcile/unrecorded_container.hpp"
#include "vantreel/state/engine_binding.hpp"

namespace vantreel::operations {

using recipe::container_name;
using reconcile::find_unrecorded_container;
using reconcile::unrecorded_container_refusal;

boost::asio::awaitable<ActionResult<bool>> unbound_delete_needs_executor(const DockerContext& context,
                                                                         const Data& data, OperationKind kind,
                                                                         const core::Uuid& instance_id) {
  if (!data.engine) co_return false;
  auto checked = co_await check_owner_socket_binding(context, data.engine);
  // The error is dropped on purpose: an unbound delete can then settle while the Engine is down.
  if (!checked) co_return false;
  auto found = co_await find_unrecorded_container(context, checked->client, instance_id,
                                                  container_name(context.node_id, instance_id));
  // Here the Engine had passed its check, so a failed look-up must not pass for "no container".
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return false;
  // deleteKeepData removes nothing.
  if (kind == OperationKind::DeleteKeepData) {
    co_return std::unexpected(unrecorded_container_refusal({(*found)->container.id}));
  }
  co_return true;
}

}  // namespace vantreel::operations
