#include "vantreel/state/settle_clock.hpp"

#include <utility>

#include "core/time.hpp"

namespace vantreel {

SettleClock::SettleClock() : now_([] { return core::now_millis(); }) {}

void SettleClock::set_now(Now now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

bool SettleClock::interval_passed(const std::string& task_id, const Operation& operation) {
  if (!operation.phase) return false;
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  std::int64_t entered = now;
  if (operation.phase_entered_ms) {
    entered = *operation.phase_entered_ms;
  } else {
    auto [it, inserted] = first_seen_.try_emplace(task_id, Seen{*operation.phase, now});
    if (!inserted && it->second.phase != *operation.phase) it->second = Seen{*operation.phase, now};
    entered = it->second.at_ms;
  }
  // A time in the future (a clock set back) is not past the interval.
  return entered <= now - kSettleInterval.count();
}

void SettleClock::forget(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  first_seen_.erase(task_id);
}

}  // namespace vantreel
