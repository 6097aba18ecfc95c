/*
 * Gives each new WorkerCell its own parts, with a StopControlSlot added before parts_ takes them
 * over.
 */
#include "vantreel/worker/worker_cell.hpp"

#include "vantreel/lifecycle/stop_control.hpp"

namespace vantreel::worker {

WorkerCell::WorkerCell() {
  auto parts = std::make_shared<WorkerParts>();
  parts->add(std::make_shared<lifecycle::StopControlSlot>());
  parts_ = std::move(parts);
}

}  // namespace vantreel::worker
