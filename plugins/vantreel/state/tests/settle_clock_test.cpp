// The age of pending phases: from the recorded phase time, or from the first
// look when the ledger has none or one the clock has not reached.
#include "vantreel/state/settle_clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vantreel {
namespace {

constexpr std::int64_t kT0 = 1'800'000'000'000;
constexpr std::int64_t kInterval = kSettleInterval.count();
constexpr std::int64_t kDay = 86'400'000;

Operation pending(std::optional<std::int64_t> entered_ms) {
  return Operation{core::Uuid::v4(), "d", Phase(PhaseCreating{}), std::nullopt, entered_ms};
}

TEST(SettleClockTest, TheIntervalCountsFromTheRecordedTimeUnlessTheClockHasNotReachedIt) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> entered_ms;
    std::int64_t settles_at_ms;  // the first moment interval_passed answers true
  } cases[] = {
      {"recorded in the past", kT0 - 1'000, kT0 - 1'000 + kInterval},
      {"recorded long ago", kT0 - kDay, kT0},
      {"recorded now", kT0, kT0 + kInterval},
      {"not recorded", std::nullopt, kT0 + kInterval},
      {"a day ahead", kT0 + kDay, kT0 + kInterval},
      // Still counted from the first look once the clock has passed it.
      {"half an interval ahead", kT0 + kInterval / 2, kT0 + kInterval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t now = kT0;
    SettleClock clock;
    clock.set_now([&now] { return now; });
    const Operation op = pending(c.entered_ms);
    // The first look is at kT0.
    EXPECT_EQ(clock.interval_passed("task", op), c.settles_at_ms <= kT0);
    for (const std::int64_t at : {kT0 + kInterval / 2, kT0 + kInterval * 3 / 4, c.settles_at_ms - 1}) {
      if (at < kT0 || at >= c.settles_at_ms) continue;
      now = at;
      EXPECT_FALSE(clock.interval_passed("task", op)) << at - kT0;
    }
    now = c.settles_at_ms;
    EXPECT_TRUE(clock.interval_passed("task", op));
  }
}

TEST(SettleClockTest, AFuturePhaseTimeIsTimedAnewForANewPhaseOrAfterForget) {
  std::int64_t now = kT0;
  SettleClock clock;
  clock.set_now([&now] { return now; });
  Operation op = pending(kT0 + kDay);
  EXPECT_FALSE(clock.interval_passed("task", op));
  now += kInterval / 2;
  // Another phase entered, again with a time ahead: its own first look.
  op.phase = Phase(PhaseStarting{});
  op.phase_entered_ms = kT0 + 2 * kDay;
  EXPECT_FALSE(clock.interval_passed("task", op));
  now = kT0 + kInterval;
  EXPECT_FALSE(clock.interval_passed("task", op));
  now = kT0 + kInterval / 2 + kInterval;
  EXPECT_TRUE(clock.interval_passed("task", op));
  clock.forget("task");
  EXPECT_FALSE(clock.interval_passed("task", op));
  // A settled operation is past nothing.
  op.phase.reset();
  now += kDay;
  EXPECT_FALSE(clock.interval_passed("task", op));
}

}  // namespace
}  // namespace vantreel
