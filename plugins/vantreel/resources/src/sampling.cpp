/*
 * Samples the resources of one running instance and makes sure the figures belong to exactly the
 * run that was asked for. A request goes from parsed ids to a target bound from the ledger, then
 * to an Engine client on the ledger's socket, and then to a sample taken under a deadline. The
 * statistics call sits between two rounds of checks on the ledger, the Engine identity and the
 * container, so a change during the call turns into an error and not into a sample of something
 * else. Missing errors mostly mean that the run or its target is gone, unavailable ones that it
 * cannot be sampled now.
 */
#include "vantreel/resources/sampling.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ombrel/async.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/reconcile/instance_views.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/resources/stats.hpp"
#include "vantreel/state/context_tasks.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::resources {

using reconcile::find_unfinished_operation;
using reconcile::parse_started_at;
using reconcile::running_limits_from_host_config;

namespace asio = boost::asio;

namespace {

ActionError unavailable(std::string_view text) { return ActionError::unavailable(std::string(text)); }
ActionError missing(std::string_view text) { return ActionError::missing(std::string(text)); }

// Running, not restarting and not dead (a paused container is sampled).
bool is_live(const engine::ContainerState& state) { return state.running && !state.restarting && !state.dead; }

// Whether the inspection shows the target's run: live, started at the
// target's start time. A start time that does not parse is its own error.
ActionResult<bool> shows_target_run(const engine::InspectedContainer& inspected, const ResourceTarget& target) {
  // Checked before the start time is parsed, so a container that is not live gives false even when
  // its start time is unreadable.
  if (!is_live(inspected.state)) return false;
  auto started = parse_started_at(inspected.state.started_at);
  if (!started) return std::unexpected(std::move(started.error()));
  // Compares the parsed start time with the recorded one. A container restarted under the same id
  // has a new start time and therefore does not count as this run; a start time that parses to
  // nothing gives false too.
  return *started && **started == target.started_at;
}

// Both inspections of a sample pass through here, so they are held to the same node, instance,
// nonce and digest.
ActionResult<void> check_ownership(const DockerContext& context, const ResourceIds& ids, const ResourceTarget& target,
                                   const engine::InspectedContainer& inspected) {
  return engine::check_container_ownership(context.node_id, ids.instance_id, target.binding.nonce,
                                           target.binding.digest, inspected);
}

}  // namespace

ActionResult<ResourceIds> parse_resource_ids(const ResourceQuery& query) {
  auto instance = core::Uuid::parse(query.instance_id);
  auto run = core::Uuid::parse(query.run_id);
  // A nil UUID parses correctly but is refused with the same error as malformed text.
  if (!instance || !run || instance->is_nil() || run->is_nil()) {
    return std::unexpected(ActionError::invalid(std::string(kBadResourceIds)));
  }
  return ResourceIds{*instance, *run};
}

// Builds the target from a fresh ledger snapshot, or says why the run cannot be sampled. It reads
// only the ledger and makes no Engine call, which lets sample_instance_resources repeat it to
// detect changes. The context is held by reference and must outlive the coroutine.
asio::awaitable<ActionResult<ResourceTarget>> bind_resource_sampling(const DockerContext& context, ResourceIds ids) {
  auto loaded = co_await read_state_snapshot(context.paths.data_dir);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // data, entry, run and binding all point into the snapshot owned by loaded, which must stay
  // alive until the target has been built.
  const Data* data = loaded->get();
  // Comes before the instance lookup, so an instance with an unfinished operation is reported as
  // unavailable even if the ledger has no entry for it.
  if (data->retiring || find_unfinished_operation(*data, ids.instance_id)) {
    co_return std::unexpected(unavailable(kSamplingPendingOperation));
  }
  auto found = data->instances.find(ids.instance_id);
  if (found == data->instances.end()) co_return std::unexpected(missing(kSamplingNoInstance));
  const Entry& entry = found->second;
  const auto& run = entry.instance.run;
  // The id of an earlier run is refused even while the instance is running again under a new one.
  if (!run || run->run_id != ids.run_id || run->state != InstanceState::Running) {
    co_return std::unexpected(missing(kSamplingNotCurrentRun));
  }
  const auto& binding = entry.binding;
  // The binding must name a container, not be marked unverified, and agree with the run on the
  // container id. Later code dereferences container_id on the strength of this check.
  if (!binding || !binding->container_id || binding->resource_unverified || *binding->container_id != run->container_id) {
    co_return std::unexpected(unavailable(kSamplingUnverified));
  }
  // The recorded Engine id belongs to the recorded socket, so a context configured for another
  // socket cannot use this target.
  if (!data->engine || !same_socket_path(data->engine->socket_path, context.engine_socket)) {
    co_return std::unexpected(unavailable(kSamplingNoEngineBinding));
  }
  co_return ResourceTarget{*data->engine, *binding, run->started_at};
}

// Only an HTTP 404 means that the target is gone. Any other Engine error, such as a 500 or a
// protocol error from an unusable snapshot, is reported as unavailable.
ActionError map_resource_target_error(const engine::DockerError& error) {
  const std::string text = engine::to_string(error);
  if (error.kind() == engine::DockerErrorKind::Http && error.status() == 404) {
    return ActionError::missing(fmt::format("Docker 资源目标已不存在：{}", text));
  }
  return ActionError::unavailable(fmt::format("Docker 资源采样失败：{}", text));
}

// Takes one sample and returns it only if ledger, Engine, container and limits were the same
// before and after the statistics call. The arguments are references, so the caller must keep them
// alive until the coroutine ends.
asio::awaitable<ActionResult<ResourceSample>> sample_instance_resources(const DockerContext& context,
                                                                       const ResourceTarget& target,
                                                                       const ResourceIds& ids,
                                                                       const engine::EngineClient& client) {
  // 1. One permit for the whole sample, whatever its outcome.
  SamplingPermits::Permit permit = co_await sampling_permits(context).acquire();
  (void)permit;

  // 2. The ledger still binds the same target.
  auto rebound = co_await bind_resource_sampling(context, ids);
  if (!rebound) co_return std::unexpected(std::move(rebound.error()));
  // The caller bound its target before the wait for a permit, and the ledger may have moved on in
  // the meantime.
  if (*rebound != target) co_return std::unexpected(missing(kSamplingBindingChanged));

  // 3. The Engine behind the socket is the bound one.
  const auto frozen = client.identity();
  // A client with no identity yet is probed and compared. One that has an identity is compared
  // first, so a mismatch ends the sample before the further identity check is awaited.
  if (!frozen) {
    auto probed = co_await engine::probe_engine_identity(client);
    if (!probed) co_return std::unexpected(map_resource_target_error(probed.error()));
    if (probed->engine_id != target.engine.id) co_return std::unexpected(unavailable(kSamplingEngineChanged));
  } else {
    if (frozen->engine_id != target.engine.id) co_return std::unexpected(unavailable(kSamplingEngineChanged));
    auto checked = co_await engine::check_engine_identity(client);
    if (!checked) co_return std::unexpected(map_resource_target_error(checked.error()));
  }

  // 4.-8. The container before the statistics: ours, running this run.
  const std::string& container_id = *target.binding.container_id;
  auto before = co_await engine::inspect_container(client, container_id);
  if (!before) co_return std::unexpected(map_resource_target_error(before.error()));
  // Ownership is settled before liveness, so a container that is not ours gives the ownership
  // error and not "run ended".
  if (auto owned = check_ownership(context, ids, target, *before); !owned) {
    co_return std::unexpected(std::move(owned.error()));
  }
  auto live_before = shows_target_run(*before, target);
  if (!live_before) co_return std::unexpected(std::move(live_before.error()));
  if (!*live_before) co_return std::unexpected(missing(kSamplingRunEnded));
  // Kept for the comparison at the end, since the limits may be changed while the container runs.
  const engine::HostLimits limits_before = before->limits;

  // 9.-10. One statistics snapshot of exactly this container.
  auto reply = co_await engine::container_stats(client, container_id);
  if (!reply) co_return std::unexpected(map_resource_target_error(reply.error()));
  auto stats = read_stats(reply->body);
  if (!stats) co_return std::unexpected(map_resource_target_error(stats.error()));
  // A reply without an id is refused just like one for another container.
  if (!stats->id || *stats->id != container_id) {
    co_return std::unexpected(map_resource_target_error(engine::DockerError::protocol(std::string(kStatsIdMismatch))));
  }

  // 11.-16. Nothing changed while the statistics were taken.
  auto after = co_await engine::inspect_container(client, container_id);
  if (!after) co_return std::unexpected(map_resource_target_error(after.error()));
  auto still_same = co_await engine::check_engine_identity(client);
  if (!still_same) co_return std::unexpected(map_resource_target_error(still_same.error()));
  // The second inspection must pass the same ownership and run checks as the first; a stop or
  // restart in between is reported as the run having ended during sampling.
  if (auto owned = check_ownership(context, ids, target, *after); !owned) {
    co_return std::unexpected(std::move(owned.error()));
  }
  auto live_after = shows_target_run(*after, target);
  if (!live_after) co_return std::unexpected(std::move(live_after.error()));
  if (!*live_after) co_return std::unexpected(missing(kSamplingRunEndedDuring));
  auto bound_after = co_await bind_resource_sampling(context, ids);
  if (!bound_after) co_return std::unexpected(std::move(bound_after.error()));
  // Catches a ledger change that the container itself does not show, such as a new binding.
  if (*bound_after != target) co_return std::unexpected(missing(kSamplingRunEndedDuring));

  // 17.-19. The limits held throughout; the sample carries them.
  if (after->limits != limits_before) co_return std::unexpected(unavailable(kSamplingLimitsChanged));
  const ResourceLimits limits = running_limits_from_host_config(limits_before);
  // The snapshot is moved from here and must not be used afterwards. Its read time is checked
  // against the target's start time.
  auto sample = compute_resource_sample(std::move(*stats), target.started_at, limits);
  if (!sample) co_return std::unexpected(map_resource_target_error(sample.error()));
  co_return std::move(*sample);
}

asio::awaitable<ActionResult<ResourceSample>> sample_within_deadline(const DockerContext& context,
                                                                    const ResourceTarget& target,
                                                                    const ResourceIds& ids,
                                                                    const engine::EngineClient& client) {
  // A sample past the deadline is cancelled where it stands: it drops its
  // Engine calls and gives its permit back.
  auto sample = sample_instance_resources(context, target, ids, client);
  // The limit covers the whole coroutine, including the wait for a permit, so a long queue can
  // also end in a timeout.
  const std::chrono::steady_clock::duration limit = kSampleDeadline;
  auto first = co_await ombrel::with_deadline(std::move(sample), limit, ombrel::join_on_timeout);
  if (!first) co_return std::unexpected(unavailable(kSamplingTimeout));
  // There are two layers of result: the outer one fails when the deadline passes, the inner one is
  // the sample's own success or error.
  co_return std::move(*first);
}

// Answers a single query. The shared pointer and the locals live in this coroutine's frame, which
// keeps the references passed to the sampler valid. Parsing and the first binding run before the
// deadline starts and without a permit, so a bad query fails without queueing.
asio::awaitable<ActionResult<Value>> get_instance_resources(std::shared_ptr<DockerContext> context,
                                                           ResourceQuery query) {
  auto ids = parse_resource_ids(query);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  auto target = co_await bind_resource_sampling(*context, *ids);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto client = engine::new_engine_client(target->engine.socket_path);
  if (!client) co_return std::unexpected(map_resource_target_error(client.error()));
  auto sample = co_await sample_within_deadline(*context, *target, *ids, *client);
  if (!sample) co_return std::unexpected(std::move(sample.error()));
  co_return resource_sample_json_result(*sample);
}

// Maps action errors to stream errors; Unknown is folded into Unavailable. Internal leaves the
// switch and reaches the final return, which also catches a value outside the enumeration.
ombrel::StreamErrorCode stream_code_of(ActionErrorKind kind) {
  switch (kind) {
    case ActionErrorKind::Invalid:
      return ombrel::StreamErrorCode::InvalidArgument;
    case ActionErrorKind::Missing:
      return ombrel::StreamErrorCode::NotFound;
    case ActionErrorKind::Unavailable:
    case ActionErrorKind::Unknown:
      return ombrel::StreamErrorCode::Unavailable;
    case ActionErrorKind::Internal:
      break;
  }
  return ombrel::StreamErrorCode::Internal;
}

}  // namespace vantreel::resources
