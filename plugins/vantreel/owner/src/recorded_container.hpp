// The recorded container of an instance, found again by its create label
// and proved by inspection, and the settled-stopped test. Owner check and
// retire use nothing else of the recorded-container operations.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::owner {

// The container of the instance's binding: none without a binding, or when
// no container carries the create label and the recorded id inspects 404;
// otherwise the inspected container, which must be the recorded one and
// pass the ownership check.
boost::asio::awaitable<ActionResult<std::optional<engine::InspectedContainer>>> find_container_by_create_id(
    const DockerContext& context, const engine::EngineClient& client, const Data& data,
    const core::Uuid& instance_id);

// None of Running, Paused, Restarting, Dead, and Status "exited" or
// "created".
bool is_container_settled_stopped(const engine::ContainerState& state);

}  // namespace vantreel::owner
