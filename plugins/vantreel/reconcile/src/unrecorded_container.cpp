/*
 * Searches the Engine for containers labelled with an instance that may stand in its way, and
 * decides whether the sole candidate can be handed back as removable. Two lookups are merged, by
 * instance label and by container name, because a container can hold the name without carrying the
 * labels. One owned, never-started container yields a binding rebuilt from its labels, nothing
 * found yields an empty optional, and the rest becomes an unavailable error naming the ids. An
 * Engine failure other than a 404 ends the search, so an empty result never rests on a partial
 * listing.
 */
#include "vantreel/reconcile/unrecorded_container.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/records/provider.hpp"

namespace vantreel::reconcile {
namespace {

namespace asio = boost::asio;

using Found = ActionResult<std::optional<RemovableContainer>>;

std::optional<std::string> label_of(const engine::InspectedContainer& container, std::string_view key) {
  auto it = container.labels.find(std::string(key));
  if (it == container.labels.end()) return std::nullopt;
  return it->second;
}

// Whether the container carries this provider's and this node's labels.
bool is_this_nodes(const DockerContext& context, const engine::InspectedContainer& container) {
  // A missing label is an empty optional and equals no string, so a container lacking either label
  // is not this node's.
  return label_of(container, engine::kProviderLabel) == kProviderId &&
         label_of(container, engine::kNodeLabel) == context.node_id.str();
}

// The binding the container's own labels describe, when it is the
// instance's own by them and never started.
std::optional<Binding> removable_binding(const DockerContext& context, const core::Uuid& instance_id,
                                         const engine::InspectedContainer& container) {
  const auto create = label_of(container, engine::kCreateLabel);
  const auto digest = label_of(container, engine::kConfigLabel);
  if (!create || !digest) return std::nullopt;
  const auto nonce = core::Uuid::parse(*create);
  // Text that parses but does not print back identically is refused, so the label and the nonce
  // agree byte for byte.
  if (!nonce || nonce->str() != *create) return std::nullopt;
  if (!engine::check_container_ownership(context.node_id, instance_id, *nonce, *digest, container)) {
    return std::nullopt;
  }
  if (!is_never_started(container)) return std::nullopt;
  return Binding{*nonce, *digest, container.id, true};
}

}  // namespace

bool is_never_started(const engine::InspectedContainer& container) {
  const auto& s = container.state;
  // The flags are tested beside the status: one that is set refuses the container even when the
  // status still reads "created".
  if (s.running || s.paused || s.restarting || s.dead || s.status != "created") return false;
  // The result has two layers: the outer one fails on unreadable text, the inner one is empty when
  // there is no start time. Only a readable, absent time passes, so an unreadable one is not taken
  // for never started.
  auto started = parse_started_at(s.started_at);
  return started && !*started;
}

ActionError unrecorded_container_refusal(const std::vector<std::string>& ids) {
  std::string named;
  for (const std::string& id : ids) {
    if (!named.empty()) named += "、";
    named += id;
  }
  // fmt::runtime skips the compile-time check, so a format text that does not fit its one argument
  // throws here instead of failing the build.
  return ActionError::unavailable(fmt::format(fmt::runtime(kUnrecordedContainerRefused), named));
}

asio::awaitable<Found> find_unrecorded_container(const DockerContext& context, const engine::EngineClient& client,
                                                 const core::Uuid& instance_id, std::string_view name) {
  const std::string instance = instance_id.str();
  auto listed = co_await engine::list_containers_by_label(client, engine::kInstanceLabel, instance);
  if (!listed) co_return std::unexpected(engine::wrap_engine_error(std::move(listed.error())));
  std::vector<engine::InspectedContainer> found;
  for (const std::string& id : *listed) {
    auto inspected = co_await engine::inspect_container(client, id);
    if (!inspected) {
      const auto& e = inspected.error();
      if (e.kind() == engine::DockerErrorKind::Http && e.status() == 404) continue;  // gone meanwhile
      co_return std::unexpected(engine::wrap_engine_error(std::move(inspected.error())));
    }
    // The listing matched the instance label alone. A container dropped here still comes back
    // through the name lookup if it holds the name.
    if (is_this_nodes(context, *inspected)) found.push_back(std::move(*inspected));
  }
  auto holder = co_await engine::inspect_container_by_name(client, name);
  if (!holder) {
    const auto& e = holder.error();
    // A 404 means the name is free; holder then stays an error, which the tests of it below read
    // as no holder.
    if (e.kind() != engine::DockerErrorKind::Http || e.status() != 404) {
      co_return std::unexpected(engine::wrap_engine_error(std::move(holder.error())));
    }
  }
  // A name held by a container that is not the instance's by its labels
  // stands in the way whatever else is found.
  const bool foreign_holder =
      holder && std::ranges::none_of(found, [&](const auto& c) { return c.id == holder->id; });
  if (foreign_holder) found.push_back(std::move(*holder));
  if (found.empty()) co_return std::optional<RemovableContainer>{};
  // Two owned containers are refused even if neither ever started, since nothing here chooses
  // between them. The flag is needed as well as the size: a foreign holder found alone also makes
  // the size 1.
  if (found.size() == 1 && !foreign_holder) {
    if (auto binding = removable_binding(context, instance_id, found.front())) {
      co_return std::optional<RemovableContainer>(RemovableContainer{std::move(found.front()), std::move(*binding)});
    }
  }
  // A single owned container ends up here too when removable_binding rejects it, for instance
  // because it has been started.
  std::vector<std::string> ids;
  for (const auto& c : found) ids.push_back(c.id);
  co_return std::unexpected(unrecorded_container_refusal(ids));
}

}  // namespace vantreel::reconcile
