// The asynchronous members of the worker context: the resource-sampling
// permits and the set of background tasks. Kept apart from context.hpp so
// that only their users see the kit's asynchronous toolkit.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/async.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel {

// A counting limiter: a sampler holds one permit for the duration of each
// sample; without a free permit it waits (cancellably) for one.
class SamplingPermits {
  struct State {
    std::mutex m;
    std::size_t available = 0;
    ombrel::Notify released;
  };

 public:
  explicit SamplingPermits(std::size_t permits);

  // Given back when dropped, also when the sample failed.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }

   private:
    friend class SamplingPermits;
    explicit Permit(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void release() noexcept;
    std::shared_ptr<State> s_;
  };

  std::optional<Permit> try_acquire();
  ombrel::Async<Permit> acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<State> s_;
};

// Tasks that must outlive the call that started them (the terminal start-up
// of a run, the supervisor's tasks). Every task still in the set is aborted
// when the set goes.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  // Under the set's lock: collects every task that has finished, then spawns
  // `task` on `executor`. Gives the failure text of each collected task that
  // ended abnormally (threw), in the order they ended.
  [[nodiscard]] std::vector<std::string> spawn(const ombrel::Executor& executor, ombrel::Async<void> task);
  // Tasks not yet collected.
  std::size_t size();

 private:
  std::mutex m_;
  std::optional<ombrel::JoinSet<ombrel::Unit>> set_;
};

SamplingPermits& sampling_permits(const DockerContext& context);
BackgroundTasks& background_tasks(const DockerContext& context);

}  // namespace vantreel
