// The crash decision, the restart re-check and the boot identity.
#include <gtest/gtest.h>

#include <string>

#include "vantreel/supervisor/crash.hpp"

namespace vantreel::supervisor {
namespace {

using Kind = CrashDecision::Kind;

// A fixed time makes the durations exact. It also lies in the past, which lets the event test use
// it as a lower bound for the real clock.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The run starts 10 s before kNow and exits `lasted_ms` after its start. A long run therefore
// exits after kNow: 60,000 ms ends 50 s later. That does no harm, since decide_crash looks at
// `now` only when the exit time is missing.
vantreel::Run run_of(std::optional<std::int32_t> exit_code, std::int64_t lasted_ms, bool oom = false) {
  vantreel::Run run;
  run.run_id = core::Uuid::v4();
  run.state = InstanceState::Exited;
  run.started_at_ms = static_cast<std::int64_t>(kNow) - 10'000;
  run.exited_at_ms = *run.started_at_ms + lasted_ms;
  run.exit_code = exit_code;
  run.oom_killed = oom;
  return run;
}

TEST(CrashDecision, Table) {
  struct Case {
    const char* name;
    CrashCondition condition;
    std::uint32_t max_retries;
    std::uint32_t retries;
    std::optional<std::int32_t> exit_code;
    bool oom;
    std::int64_t lasted_ms;  // stable window 60 s
    Kind kind;
    std::uint32_t attempt;
  };
  // For a restart the last column is the number of the coming attempt; for an open circuit it is
  // the count already used up. The window is left at the policy's default, and the rows with
  // 60,000 and 59,999 ms pin its edge. With a limit of 0, a stable run drops the counter from 5 to
  // 0, but 0 is not below 0, so the circuit still opens.
  const Case cases[] = {
      {"clean exit under on_failure", CrashCondition::OnFailure, 3, 0, 0, false, 1000, Kind::None, 0},
      {"clean exit under always", CrashCondition::Always, 3, 0, 0, false, 1000, Kind::Restart, 1},
      {"unknown exit code", CrashCondition::OnFailure, 3, 0, std::nullopt, false, 1000, Kind::Restart, 1},
      {"oom kill with code 0", CrashCondition::OnFailure, 3, 0, 0, true, 1000, Kind::Restart, 1},
      {"second attempt", CrashCondition::OnFailure, 3, 1, 3, false, 1000, Kind::Restart, 2},
      {"third attempt", CrashCondition::OnFailure, 3, 2, 3, false, 1000, Kind::Restart, 3},
      {"fourth crash opens", CrashCondition::OnFailure, 3, 3, 3, false, 1000, Kind::OpenCircuit, 3},
      {"stable run resets", CrashCondition::OnFailure, 3, 3, 3, false, 60'000, Kind::Restart, 1},
      {"just under the window", CrashCondition::OnFailure, 3, 3, 3, false, 59'999, Kind::OpenCircuit, 3},
      {"zero retries opens at once", CrashCondition::OnFailure, 0, 0, 1, false, 1000, Kind::OpenCircuit, 0},
      {"zero retries after a stable run", CrashCondition::Always, 0, 5, 0, false, 90'000, Kind::OpenCircuit, 0},
      {"counter above the limit", CrashCondition::OnFailure, 2, 7, 1, false, 10, Kind::OpenCircuit, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashRestartPolicy policy;
    policy.enabled = true;
    policy.condition = c.condition;
    policy.max_retries = c.max_retries;
    EventRuntimeState state;
    state.crash_retries = c.retries;
    const CrashDecision d = decide_crash(policy, state, run_of(c.exit_code, c.lasted_ms, c.oom), kNow);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.attempt, c.attempt);
  }
}

// The policy is off by default, which the first check relies on. The second turns it on and takes
// away the start time, so the missing start alone must stop the decision.
TEST(CrashDecision, NoDecisionWithoutPolicyOrStart) {
  CrashRestartPolicy policy;
  vantreel::Run run = run_of(1, 10);
  EXPECT_EQ(decide_crash(policy, {}, run, kNow).kind, Kind::None);
  policy.enabled = true;
  run.started_at_ms.reset();
  EXPECT_EQ(decide_crash(policy, {}, run, kNow).kind, Kind::None);
}

TEST(CrashDecision, RunWithoutExitTimeIsMeasuredToNow) {
  CrashRestartPolicy policy;
  policy.enabled = true;
  EventRuntimeState state;
  state.crash_retries = 3;
  vantreel::Run run = run_of(1, 0);
  run.exited_at_ms.reset();
  run.started_at_ms = static_cast<std::int64_t>(kNow) - 59'000;
  // 59 s is inside the window, so the count of 3 stands and meets the default limit of 3. At 61 s,
  // below, the count falls to 0 and the attempt is 1.
  EXPECT_EQ(decide_crash(policy, state, run, kNow).kind, Kind::OpenCircuit);
  run.started_at_ms = static_cast<std::int64_t>(kNow) - 61'000;
  EXPECT_EQ(decide_crash(policy, state, run, kNow).attempt, 1u);
  // An exit time before the start counts as no time at all.
  run.exited_at_ms = *run.started_at_ms - 5;
  // The duration is 0 here although the start is 61 s before now: an exit time that is present is
  // used even when it makes no sense, so the count of 3 is kept.
  EXPECT_EQ(decide_crash(policy, state, run, kNow).kind, Kind::OpenCircuit);
}

// Pins the whole text, with the used count first and the limit second. The limit of 3 in the first
// text is the policy's default.
TEST(CrashDecision, CircuitTexts) {
  CrashRestartPolicy policy;
  policy.enabled = true;
  EventRuntimeState state;
  state.crash_retries = 3;
  EXPECT_EQ(decide_crash(policy, state, run_of(2, 5), kNow).message,
            "连续异常退出后的自动重启已达 3 次（上限 3 次）；已暂停自动重启，手动启动后复位");
  policy.max_retries = 0;
  state.crash_retries = 0;
  EXPECT_EQ(decide_crash(policy, state, run_of(2, 5), kNow).message,
            "连续异常退出后的自动重启已达 0 次（上限 0 次）；已暂停自动重启，手动启动后复位");
}

TEST(CrashEvents, Records) {
  vantreel::Run run = run_of(3, 5);
  const EventRecord crash = crash_restart_event(2, run, "restarted", "m");
  EXPECT_EQ(crash.kind, "crash_restart");
  EXPECT_EQ(crash.attempt, 2u);
  EXPECT_EQ(crash.exit_code, 3);
  EXPECT_FALSE(crash.signal);
  // The record takes its time from the real clock, not from kNow, so just a lower bound can be
  // checked.
  EXPECT_GE(crash.at_ms, kNow);
  run.exit_code.reset();
  // An unknown exit code must stay empty in the record instead of turning into 0, which would read
  // as a clean exit.
  EXPECT_FALSE(crash_restart_event(1, run, "failed", "m").exit_code);
  const EventRecord start = auto_start_event("skipped", "x");
  EXPECT_EQ(start.kind, "auto_start");
  EXPECT_EQ(start.outcome, "skipped");
  EXPECT_FALSE(start.attempt);
  EXPECT_FALSE(start.exit_code);
}

// The first check proves the base entry is due. The later ones change one thing at a time, so a
// false result points to that one condition.
TEST(CrashRestartStillDue, Conditions) {
  Entry entry;
  entry.events.crash_restart.enabled = true;
  entry.instance.state = InstanceState::Exited;
  entry.instance.run = run_of(1, 5);
  const core::Uuid id = entry.instance.run->run_id;
  EXPECT_TRUE(crash_restart_still_due(&entry, id));
  EXPECT_FALSE(crash_restart_still_due(nullptr, id));
  EXPECT_FALSE(crash_restart_still_due(&entry, core::Uuid::v4()));
  Entry manual = entry;
  manual.manual_stop_run_id = id;
  EXPECT_FALSE(crash_restart_still_due(&manual, id));
  Entry running = entry;
  running.instance.state = InstanceState::Running;
  EXPECT_FALSE(crash_restart_still_due(&running, id));
  Entry off = entry;
  off.events.crash_restart.enabled = false;
  EXPECT_FALSE(crash_restart_still_due(&off, id));
}

TEST(BootId, Trimmed) {
  EXPECT_EQ(trim_boot_id("  boot-1\n"), "boot-1");
  // The ideographic space takes three bytes and the no-break space two, so this covers the
  // decoding at both ends; the space inside the text must stay.
  EXPECT_EQ(trim_boot_id("\u3000boot 1\u00a0"), "boot 1");
  EXPECT_EQ(trim_boot_id(" \t\n"), "");
  EXPECT_EQ(trim_boot_id("引导"), "引导");
}

}  // namespace
}  // namespace vantreel::supervisor
