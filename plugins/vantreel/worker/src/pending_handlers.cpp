// Entries of areas that are not in place yet. Each answers that the
// operation is not available; an area that carries an entry out defines it
// in its own file and removes it here.
#include "vantreel/worker/handlers.hpp"
#include "vantreel/worker/worker_cell.hpp"

namespace vantreel {
namespace {

constexpr std::string_view kNotAvailable = "Docker 插件尚未提供此操作";

ActionReply not_available() { co_return std::unexpected(ActionError::unavailable(std::string(kNotAvailable))); }

}  // namespace

ActionReply handle_instance_force_stop(ActionEnv&, Target) { return not_available(); }
ActionReply handle_instance_resources_get(ActionEnv&, ResourceQuery) { return not_available(); }
ActionReply handle_image_pull(ActionEnv&, Pull) { return not_available(); }
ActionReply handle_image_remove(ActionEnv&, Remove) { return not_available(); }
ActionReply handle_image_list(ActionEnv&, Empty) { return not_available(); }

ombrel::Async<ombrel::StreamOutcome> resource_watch_stream(ombrel::Bytes, std::shared_ptr<DockerContext>,
                                                          ombrel::StreamContext) {
  co_return std::unexpected(ombrel::StreamError{ombrel::StreamErrorCode::Unavailable, std::string(kNotAvailable)});
}

ombrel::Async<ombrel::BridgeOutcome> deployment_bridge_dispatch(std::shared_ptr<const WorkerCell> cell, std::string,
                                                                Value, ombrel::BridgeStream) {
  if (!cell->get()) co_return std::unexpected(ombrel::BridgeError{"unavailable", std::string(kWorkerNotInitialised)});
  co_return std::unexpected(ombrel::BridgeError{"unavailable", std::string(kNotAvailable)});
}

}  // namespace vantreel
