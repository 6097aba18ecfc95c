/*
 * Builds a node's shared context from its settings and identity file, and counts schedule epochs
 * per instance. Opening has two stages: the unflushed one checks the socket path, makes the
 * directories and reads the identity; the plain one adds the flush of the new directories'
 * parents. The epoch functions share one map, mutex and poison flag in the context.
 */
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
  auto opened = open_docker_context_unflushed(state_dir, settings);
  // The flush comes before the context is looked at, so directories made ahead of a later failure
  // are flushed too, and a failed flush is returned in place of that failure.
  if (auto r = flush_parents(opened.made_now); !r) return std::unexpected(std::move(r.error()));
  return std::move(opened.context);
}

UnflushedContext open_docker_context_unflushed(const std::filesystem::path& state_dir, const Settings& settings) {
  UnflushedContext out{std::unexpected(FileError{}), {}};
  const auto fail = [&](FileError e) {
    out.context = std::unexpected(std::move(e));
    return std::move(out);
  };
  // Checked first, so that a refused socket path leaves no directory behind.
  if (!validate_engine_socket_path(settings.socket_path)) {
    return fail(FileError{"Engine socketPath 必须是绝对 Unix 文件路径", std::nullopt});
  }
  auto made = make_state_dirs(state_dir);
  if (!made) return fail(std::move(made.error()));
  out.made_now = std::move(made->second);
  const auto identity_path = state_dir / "node-identity.json";
  auto node = load_private_json<Node>(identity_path, kNodeIdentityLimit);
  if (!node) return fail(std::move(node.error()));
  if (!*node) return fail(FileError{"节点身份不存在", std::nullopt});
  if ((*node)->node_id.is_nil()) return fail(FileError{"节点身份无效", std::nullopt});
  auto context = std::make_shared<DockerContext>();
  context->paths = std::move(made->first);
  context->engine_socket = settings.socket_path;
  context->node_id = (*node)->node_id;
  out.context = std::move(context);
  return out;
}

std::uint64_t next_schedule_epoch(DockerContext& context, const core::Uuid& instance_id) {
  std::lock_guard lock(context.schedule_epochs_mutex);
  if (context.schedule_epochs_poisoned) throw std::logic_error("schedule epochs");
  // A new instance starts at 0, so its first call returns 1; current_schedule_epoch answers 0
  // until then without adding an entry.
  auto& epoch = context.schedule_epochs[instance_id];
  if (epoch == std::numeric_limits<std::uint64_t>::max()) {
    // The flag outlasts this throw: both epoch functions then throw for every instance, and the
    // counter never wraps round to repeat an epoch.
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
