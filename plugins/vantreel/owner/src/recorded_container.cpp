/*
 * Finds the container a ledger binding stands for and tells whether a container is at rest. The
 * lookup has two keys, the create label with the binding's nonce and the recorded container id,
 * which must not contradict each other; the inspected container must then pass the ownership
 * check. Absence is an ordinary empty result, while ambiguity and mismatch are errors.
 */
#include "recorded_container.hpp"

#include <string>
#include <string_view>

#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::owner {

namespace {
constexpr std::string_view kCreateLabel = "io.zelk.create";
constexpr std::string_view kAmbiguous = "出现重名所有者标记或原容器 ID 发生变化";
constexpr std::string_view kReplyIdMismatch = "Engine 回执与所请求的完整容器 ID 不一致";
}  // namespace

bool is_container_settled_stopped(const engine::ContainerState& state) {
  // Flags and status word must agree, so a status other than these two counts as unsettled even
  // with all flags clear.
  return !state.running && !state.paused && !state.restarting && !state.dead &&
         (state.status == "exited" || state.status == "created");
}

boost::asio::awaitable<ActionResult<std::optional<engine::InspectedContainer>>> find_container_by_create_id(
    const DockerContext& context, const engine::EngineClient& client, const Data& data,
    const core::Uuid& instance_id) {
  using Found = std::optional<engine::InspectedContainer>;
  const auto entry = data.instances.find(instance_id);
  if (entry == data.instances.end()) co_return std::unexpected(ActionError::missing("实例不存在"));
  if (!entry->second.binding) co_return Found{};
  const Binding& binding = *entry->second.binding;

  const std::string nonce = binding.nonce.str();
  const std::string_view label = kCreateLabel;
  auto listed = co_await engine::list_containers_by_label(client, label, nonce);
  if (!listed) co_return std::unexpected(engine::wrap_engine_error(std::move(listed.error())));
  // Two hits for one nonce are ambiguous, and a single hit must be the recorded id if there is
  // one.
  if (listed->size() > 1 || (listed->size() == 1 && binding.container_id && *binding.container_id != listed->front())) {
    co_return std::unexpected(ActionError::unknown(std::string(kAmbiguous)));
  }
  if (listed->empty() && !binding.container_id) co_return Found{};
  // Without a recorded id the list holds exactly one element here, so front() is valid.
  const std::string chosen = binding.container_id ? *binding.container_id : listed->front();

  auto inspected = co_await engine::inspect_container(client, chosen);
  if (!inspected) {
    const engine::DockerError& error = inspected.error();
    // A 404 counts as absence only if the listing was empty too; otherwise the two replies
    // contradict each other and the error is returned.
    if (error.kind() == engine::DockerErrorKind::Http && error.status() == 404 && listed->empty()) {
      co_return Found{};
    }
    co_return std::unexpected(engine::wrap_engine_error(std::move(inspected.error())));
  }
  if (inspected->id != chosen) co_return std::unexpected(ActionError::unknown(std::string(kReplyIdMismatch)));
  auto owned = engine::check_container_ownership(context.node_id, instance_id, binding.nonce, binding.digest,
                                                 *inspected);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  co_return Found(std::move(*inspected));
}

}  // namespace vantreel::owner
