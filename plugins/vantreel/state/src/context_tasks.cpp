/*
 * Limits concurrent work with counted permits and holds a set of background tasks. A released
 * permit adds its unit back to the shared state and then wakes waiters, which compete for it again
 * rather than being handed it.
 */
#include "vantreel/state/context_tasks.hpp"

namespace vantreel {

SamplingPermits::SamplingPermits(std::size_t permits) : s_(std::make_shared<State>()) { s_->available = permits; }

void SamplingPermits::Permit::release() noexcept {
  if (!s_) return;
  {
    std::lock_guard lock(s_->m);
    ++s_->available;
  }
  s_->released.notify();
  s_.reset();
}

SamplingPermits::Permit& SamplingPermits::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

std::optional<SamplingPermits::Permit> SamplingPermits::try_acquire() {
  std::lock_guard lock(s_->m);
  if (s_->available == 0) return std::nullopt;
  --s_->available;
  return Permit(s_);
}

ombrel::Async<SamplingPermits::Permit> SamplingPermits::acquire() {
  for (;;) {
    // Read before the attempt: a release that falls between a failed attempt and the wait has
    // already moved the epoch on, so its wakeup is not missed.
    const auto seen = s_->released.epoch();
    if (auto permit = try_acquire()) co_return std::move(*permit);
    co_await s_->released.wait(seen);
  }
}

std::size_t SamplingPermits::available() const {
  std::lock_guard lock(s_->m);
  return s_->available;
}

BackgroundTasks::~BackgroundTasks() {
  std::lock_guard lock(m_);
  if (set_) set_->abort_all();
}

std::vector<std::string> BackgroundTasks::spawn(const ombrel::Executor& executor, ombrel::Async<void> task) {
  std::lock_guard lock(m_);
  if (!set_) set_.emplace(executor);
  std::vector<std::string> failures;
  // Finished tasks are collected here, so a panic is reported by a later spawn, not when it
  // happens.
  while (auto joined = set_->try_join_next()) {
    if (joined->end == ombrel::TaskEnd::Panicked) failures.push_back(std::move(joined->failure));
  }
  // The task is a parameter, not a capture, because the coroutine frame keeps its parameters after
  // this lambda is gone.
  auto run = [](ombrel::Async<void> task) -> ombrel::Async<ombrel::Unit> {
    co_await std::move(task);
    co_return ombrel::Unit{};
  };
  set_->spawn(run(std::move(task)));
  return failures;
}

std::size_t BackgroundTasks::size() {
  std::lock_guard lock(m_);
  return set_ ? set_->size() : 0;
}

SamplingPermits& sampling_permits(const DockerContext& context) { return *context.sampling_permits; }
BackgroundTasks& background_tasks(const DockerContext& context) { return *context.background_tasks; }

}  // namespace vantreel
