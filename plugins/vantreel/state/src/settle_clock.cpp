#include "vantreel/state/settle_clock.hpp"

#include <optional>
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
  const std::optional<std::int64_t>& recorded = operation.phase_entered_ms;
  auto it = first_seen_.find(task_id);
  const bool noted =
      it != first_seen_.end() && it->second.phase == *operation.phase && it->second.recorded == recorded;
  if (!noted) {
    if (recorded && *recorded <= now) return *recorded <= now - kSettleInterval.count();
    // No time recorded, or one ahead of the clock (a clock that was ahead
    // when the phase was entered): timed from this first look, which stays
    // the start once the clock has passed the recorded time.
    it = first_seen_.insert_or_assign(task_id, Seen{*operation.phase, recorded, now}).first;
  }
  return it->second.at_ms <= now - kSettleInterval.count();
}

void SettleClock::forget(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  first_seen_.erase(task_id);
}

}  // namespace vantreel
