// instance.get and instance.list: each instance as the plugin knows it,
// refreshed against the Engine under the operations lock. A view never fails
// for Engine reasons: what cannot be confirmed becomes the instance's
// `unknown` state with the reason as its error. When another action holds
// the lock the answer is a snapshot of state.json, without the Engine.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "core/uuid.hpp"
#include "vantreel/engine/records.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::reconcile {

inline constexpr std::string_view kSnapshotNote = "Docker 操作持锁，当前仅提供持久快照";
inline constexpr std::string_view kInFlightNote = "在途操作结果尚未确认";
inline constexpr std::string_view kInstanceDeleted = "实例已删除";

struct InstanceView {
  Instance instance;
  std::optional<ResourceLimits> running_limits;
};

// The limits a container really has, from its HostConfig.
ResourceLimits running_limits_from_host_config(const engine::HostLimits& limits);

// The view as an object: the Instance keys, then runningLimits when known.
ActionResult<core::json::Value> instance_view_to_json(const InstanceView& view);

// Every instance adjusted for a snapshot, in instance id order.
std::vector<Instance> snapshot_from_state(const Data& data);

// The snapshot answer: one instance (with an id) or {"instances": [...]}.
ActionResult<core::json::Value> load_view_snapshot(const Data& data, const std::optional<core::Uuid>& instance_id);

// The locked view (or the snapshot when the lock is busy): one instance
// (with an id) or {"instances": [...]}.
boost::asio::awaitable<ActionResult<core::json::Value>> build_instance_view(
    const DockerContext& context, std::optional<core::Uuid> instance_id);

}  // namespace vantreel::reconcile
