// A delete of an instance whose entry has no binding is settled without the
// executor, unless the Engine shows a container of the instance that the
// ledger does not record (a create that landed after its operation was
// closed): then the delete removes it through the executor, or refuses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/lifecycle_request.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"

namespace vantreel::operations {

// Whether the unbound delete of `kind` must go on to the executor. False
// when the ledger has no Engine binding or the Engine cannot be asked (the
// socket and identity check fails), and when no unrecorded container is
// found; true when one that never started is found for delete or
// deleteOwned. Any other unrecorded container, and any for deleteKeepData,
// is the refusal (reconcile::kUnrecordedContainerRefused); an Engine error
// of the look-up itself is returned. Lists and inspects only.
boost::asio::awaitable<ActionResult<bool>> unbound_delete_needs_executor(const DockerContext& context,
                                                                         const Data& data, OperationKind kind,
                                                                         const core::Uuid& instance_id);

}  // namespace vantreel::operations
