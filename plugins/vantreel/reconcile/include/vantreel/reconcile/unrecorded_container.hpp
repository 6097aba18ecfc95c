// Containers of an instance that no binding records. A create whose
// operation was already closed can still land on the Engine afterwards (a
// slow Engine catching up); it leaves a container under the instance's
// fixed name and an old create label that the ledger knows nothing of. Such
// a container may be removed as the instance's own only when it carries the
// owner labels of a create body, passes the ownership check against its own
// create and config labels, and never started; anything else under the
// instance's labels or its name is left for the operator to remove.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"

namespace vantreel::reconcile {

// The refusal while such a container stands in the way; {} names it (its
// full id; several are joined by "、").
inline constexpr std::string_view kUnrecordedContainerRefused =
    "实例名下存在无状态记录的 Docker 容器 {}，插件不会启动或删除它；未改动该容器，请人工删除后重试";

// Running, Paused, Restarting and Dead all false, Status exactly "created"
// and no start time.
bool is_never_started(const engine::InspectedContainer& container);

// An unrecorded container that may be removed as the instance's own, with
// the binding its own labels describe (nonce, digest, its id; its limits
// never confirmed).
struct RemovableContainer {
  engine::InspectedContainer container;
  Binding binding;
};

// Unavailable kUnrecordedContainerRefused naming the ids.
ActionError unrecorded_container_refusal(const std::vector<std::string>& ids);

// For an instance whose entry has no binding: the containers listed with
// its io.zelk.instance label that carry this provider's and this node's
// labels, and whatever holds `name` (the instance's fixed container name).
// None when there is none; the one container when it is removable (it holds
// every owner label, passes check_container_ownership against its own
// create and config labels and never started); otherwise the refusal
// naming every such container. Engine errors are wrap_engine_error's.
// Lists and inspects only.
boost::asio::awaitable<ActionResult<std::optional<RemovableContainer>>> find_unrecorded_container(
    const DockerContext& context, const engine::EngineClient& client, const core::Uuid& instance_id,
    std::string_view name);

}  // namespace vantreel::reconcile
