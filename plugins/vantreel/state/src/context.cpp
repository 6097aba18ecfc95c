#include "vantreel/state/context.hpp"

#include "vantreel/state/context_tasks.hpp"
#include "vantreel/state/settle_clock.hpp"

#include <limits>
#include <stdexcept>

namespace vantreel {

DockerContext::DockerContext()
    : sampling_permits(std::make_unique<SamplingPermits>(kSamplingPermits)),
      background_tasks(std::make_unique<BackgroundTasks>()),
      settle_clock(std::make_unique<SettleClock>()) {}

DockerContext::~DockerContext() = default;

FileResult<std::shared_ptr<DockerContext>> open_docker_context(const std::filesystem::path& state_dir,
                                                               const Settings& settings) {
  if (!validate_engine_socket_path(settings.socket_path)) {
    return std::unexpected(FileError{"Engine socketPath 必须是绝对 Unix 文件路径", std::nullopt});
  }
  auto paths = prepare_private_dirs(state_dir);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto identity_path = state_dir / "node-identity.json";
  auto node = load_private_json<Node>(identity_path, kNodeIdentityLimit);
  if (!node) return std::unexpected(std::move(node.error()));
  if (!*node) return std::unexpected(FileError{"节点身份不存在", std::nullopt});
  if ((*node)->node_id.is_nil()) return std::unexpected(FileError{"节点身份无效", std::nullopt});
  auto context = std::make_shared<DockerContext>();
  context->paths = std::move(*paths);
  context->engine_socket = settings.socket_path;
  context->node_id = (*node)->node_id;
  return context;
}

std::uint64_t next_schedule_epoch(DockerContext& context, const core::Uuid& instance_id) {
  std::lock_guard lock(context.schedule_epochs_mutex);
  if (context.schedule_epochs_poisoned) throw std::logic_error("schedule epochs");
  auto& epoch = context.schedule_epochs[instance_id];
  if (epoch == std::numeric_limits<std::uint64_t>::max()) {
    context.schedule_epochs_poisoned = true;
    throw std::logic_error("调度代数耗尽");
  }
  return ++epoch;
}

std::uint64_t current_schedule_epoch(DockerContext& context, const core::Uuid& instance_id) {
  std::lock_guard lock(context.schedule_epochs_mutex);
  if (context.schedule_epochs_poisoned) throw std::logic_error("schedule epochs");
  auto it = context.schedule_epochs.find(instance_id);
  return it == context.schedule_epochs.end() ? 0 : it->second;
}

}  // namespace vantreel
