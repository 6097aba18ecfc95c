// The set-once slot through which every call, stream and bridge request
// reaches the worker's shared context. Created empty at start-up, filled once
// by the start hook, never emptied or replaced. Reads take no lock. Beside
// it, made with the cell, the parts of the worker state that areas of later
// tiers own (the lifecycle's stop-control slot), handed to every call.
#pragma once

#include <atomic>
#include <memory>

#include "vantreel/state/action_row.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel::worker {

inline constexpr std::string_view kWorkerNotInitialised = "Docker Worker 未初始化";
inline constexpr std::string_view kWorkerAlreadyInitialised = "Docker Worker 已初始化";

class WorkerCell {
 public:
  WorkerCell();

  // The context, or null while the start hook has not filled the cell.
  std::shared_ptr<DockerContext> get() const { return context_.load(std::memory_order_acquire); }

  const std::shared_ptr<const WorkerParts>& parts() const { return parts_; }

  // Fills the cell; false (and the offered context dropped) when it was
  // already filled.
  bool fill(std::shared_ptr<DockerContext> context) {
    std::shared_ptr<DockerContext> empty;
    return context_.compare_exchange_strong(empty, std::move(context), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<DockerContext>> context_;
  std::shared_ptr<const WorkerParts> parts_;
};

}  // namespace vantreel::worker
