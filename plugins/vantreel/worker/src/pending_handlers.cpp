// The bridge dispatcher of the areas that are not in place yet: it answers
// that the operation is not available; an area that carries an entry out
// defines it in its own file and removes it here.
#include "vantreel/worker/handlers.hpp"
#include "vantreel/worker/worker_cell.hpp"

namespace vantreel {
namespace {

constexpr std::string_view kNotAvailable = "Docker 插件尚未提供此操作";

}  // namespace

ombrel::Async<ombrel::BridgeOutcome> deployment_bridge_dispatch(std::shared_ptr<const WorkerCell> cell, std::string,
                                                                Value, ombrel::BridgeStream) {
  if (!cell->get()) co_return std::unexpected(ombrel::BridgeError{"unavailable", std::string(kWorkerNotInitialised)});
  co_return std::unexpected(ombrel::BridgeError{"unavailable", std::string(kNotAvailable)});
}

}  // namespace vantreel
