// The event policy actions: the bounds checked before anything is locked,
// the events view with its defaults and sorted keys, resetCircuit, the
// retiring and missing refusals, and the schedule epoch.
#include "vantreel/instances/events.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "ombrel_testing/runtime.hpp"

namespace vantreel::instances {
namespace {

using core::json::Value;
using ombrel::testing::run_async;
using testing::LedgerFixture;

// The id that one_instance stores; kOther is not put into a ledger here and stands for an unknown
// instance.
const core::Uuid kId = *core::Uuid::parse("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f");
const core::Uuid kOther = *core::Uuid::parse("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");

// The view with its keys sorted alphabetically, as dump() prints it, which is why autoStart comes
// before crashRestart here but after it in state.json.
const std::string kDefaultView =
    R"({"eventState":{"circuitOpen":false,"circuitReason":null,"crashRetries":0,"lastEvent":null,)"
    R"("pendingRestartAtMs":null},"events":{"autoStart":{"delaySeconds":0,"enabled":false},)"
    R"("crashRestart":{"condition":"on_failure","delaySeconds":3,"enabled":false,"maxRetries":3,)"
    R"("stableWindowSeconds":60}},"instanceId":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"})";

// Leaves the event policy and event state at their defaults. The Data is returned by value, so a
// test can alter its copy before writing it.
Data one_instance() {
  Data d;
  Entry e;
  e.instance.instance_id = kId;
  e.instance.name = "n";
  e.instance.revision = 1;
  e.instance.config.image = "img:1";
  d.instances.emplace(kId, e);
  return d;
}

class EventPolicies : public LedgerFixture {};

TEST_F(EventPolicies, BoundsAreCheckedBeforeTheLock) {
  struct Case {
    const char* name;
    // Applied to a fresh default policy, so a case differs from the defaults only in the fields it
    // sets.
    std::function<void(EventPolicy&)> change;
    const char* message;  // nullptr: within bounds
  };
  const char* kDelay = "crashRestart.delaySeconds 须在 1 到 300 秒之间";
  const char* kRetries = "crashRestart.maxRetries 须在 0 到 20 之间";
  const char* kWindow = "crashRestart.stableWindowSeconds 须在 10 到 3600 秒之间";
  const char* kAuto = "autoStart.delaySeconds 须在 0 到 300 秒之间";
  // The limits are tried from both sides, for example a crash delay of 300 passing and 301
  // failing. The later rows cover disabled policies and several faults at once.
  const Case cases[] = {
      {"defaults", [](EventPolicy&) {}, nullptr},
      {"crash delay 0", [](EventPolicy& p) { p.crash_restart.delay_seconds = 0; }, kDelay},
      {"crash delay 1", [](EventPolicy& p) { p.crash_restart.delay_seconds = 1; }, nullptr},
      {"crash delay 300", [](EventPolicy& p) { p.crash_restart.delay_seconds = 300; }, nullptr},
      {"crash delay 301", [](EventPolicy& p) { p.crash_restart.delay_seconds = 301; }, kDelay},
      {"disabled restart, delay 0",
       [](EventPolicy& p) {
         // Turning the restart off does not excuse the delay of 0; the bounds hold for the stored
         // values whether they are in use or not.
         p.crash_restart.enabled = false;
         p.crash_restart.delay_seconds = 0;
       },
       kDelay},
      {"retries 0", [](EventPolicy& p) { p.crash_restart.max_retries = 0; }, nullptr},
      {"retries 20", [](EventPolicy& p) { p.crash_restart.max_retries = 20; }, nullptr},
      {"retries 21", [](EventPolicy& p) { p.crash_restart.max_retries = 21; }, kRetries},
      {"window 9", [](EventPolicy& p) { p.crash_restart.stable_window_seconds = 9; }, kWindow},
      {"window 10", [](EventPolicy& p) { p.crash_restart.stable_window_seconds = 10; }, nullptr},
      {"window 3600", [](EventPolicy& p) { p.crash_restart.stable_window_seconds = 3600; }, nullptr},
      {"window 3601", [](EventPolicy& p) { p.crash_restart.stable_window_seconds = 3601; }, kWindow},
      {"auto delay 0", [](EventPolicy& p) { p.auto_start.delay_seconds = 0; }, nullptr},
      {"auto delay 300", [](EventPolicy& p) { p.auto_start.delay_seconds = 300; }, nullptr},
      {"auto delay 301", [](EventPolicy& p) { p.auto_start.delay_seconds = 301; }, kAuto},
      {"disabled auto start, delay 301",
       [](EventPolicy& p) {
         p.auto_start.enabled = false;
         p.auto_start.delay_seconds = 301;
       },
       kAuto},
      {"first violation only",
       [](EventPolicy& p) {
         // Three faults together: delay 0, retries 25 and an auto start delay of 2^32 - 1. The
         // crash delay is checked first, so its text is the one returned.
         p.crash_restart.delay_seconds = 0;
         p.crash_restart.max_retries = 25;
         p.auto_start.delay_seconds = 4'294'967'295u;
       },
       kDelay},
      {"retries before window",
       [](EventPolicy& p) {
         // Retries 21 and window 0 are both out of range, and the retries check runs before the
         // window check.
         p.crash_restart.max_retries = 21;
         p.crash_restart.stable_window_seconds = 0;
       },
       kRetries},
  };
  // One ledger serves all the cases. An accepted case replaces the whole policy, so nothing
  // carries over from the one before.
  write_ledger(one_instance());
  for (const auto& c : cases) {
    EventPolicy policy;
    c.change(policy);
    if (c.message == nullptr) {
      EXPECT_TRUE(check_event_policy(policy)) << c.name;
      // The same policy goes through the full action as well, which shows that the bounds are the
      // only obstacle it could meet.
      auto saved = run_async(save_event_settings(context(), kId, policy, false));
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
      // Read back from disk, so this covers the stored policy and not just the returned view.
      EXPECT_EQ(ledger().instances.at(kId).events, policy) << c.name;
      continue;
    }
    // Held elsewhere, the lock would refuse: a range refusal comes first.
    auto held = acquire_operations_lock(context().paths);
    // The lock lives to the end of this loop pass. It has to be gone by the next one, where an
    // accepted case needs the ledger for itself.
    ASSERT_TRUE(held);
    const std::string before = ledger_text();
    auto r = run_async(save_event_settings(context(), kId, policy, true));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ActionError::invalid(c.message)) << c.name;
    // ledger_text() reads the file directly and takes no lock, so it works while the lock is held.
    EXPECT_EQ(ledger_text(), before) << c.name;
  }
}

TEST_F(EventPolicies, AnEntryWithoutEventDataShowsTheDefaults) {
  // Written by hand, without `events` and `event_state`.
  const std::string id = kId.str();
  const std::string text = R"({"version":1,"engine":null,"retiring":false,"instances":{")" + id +
                           R"(":{"instance":{"instanceId":")" + id +
                           R"(","name":"n","revision":1,"state":"stopped","config":{"mode":"docker","image":"i"}},)"
                           R"("binding":null,"history":{}}},"operations":{}})";
  // Written as raw text because saving a Data through the store would go through the typed
  // records, and the two fields have to be truly absent from the file.
  write_ledger_text(text);
  auto view = run_async(get_instance_events(context(), kId));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->dump(), kDefaultView);
  // A read changes nothing.
  EXPECT_EQ(ledger_text(), text);
}

TEST_F(EventPolicies, SaveAndGetRoundTrip) {
  write_ledger(one_instance());
  EventPolicy policy;
  // In member order: enabled, condition, delay 10, retries 5, stable window 120. The values differ
  // from the defaults 3, 3 and 60, so a dropped or swapped field shows up in the text below.
  policy.crash_restart = {true, CrashCondition::Always, 10, 5, 120};
  policy.auto_start = {true, 30};
  auto saved = run_async(save_event_settings(context(), kId, policy, false));
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string expected =
      R"({"eventState":{"circuitOpen":false,"circuitReason":null,"crashRetries":0,"lastEvent":null,)"
      R"("pendingRestartAtMs":null},"events":{"autoStart":{"delaySeconds":30,"enabled":true},)"
      R"("crashRestart":{"condition":"always","delaySeconds":10,"enabled":true,"maxRetries":5,)"
      R"("stableWindowSeconds":120}},"instanceId":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"})";
  EXPECT_EQ(saved->dump(), expected);
  // The save's answer and a later read are held against the same string, so the view returned by a
  // save has to match what was stored.
  auto got = run_async(get_instance_events(context(), kId));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->dump(), expected);
  // state.json keeps the record order.
  EXPECT_NE(ledger_text().find(R"("events":{"crashRestart":{"enabled":true,"condition":"always","delaySeconds":10,)"
                               R"("maxRetries":5,"stableWindowSeconds":120},"autoStart":{"enabled":true,)"
                               R"("delaySeconds":30}})"),
            std::string::npos)
      << ledger_text();
  // Replaced as a whole: the defaults come back.
  auto reset = run_async(save_event_settings(context(), kId, EventPolicy{}, false));
  ASSERT_TRUE(reset);
  // Saving a default policy switches both parts off again and brings back delay 3, retries 3 and
  // window 60; nothing of the earlier policy is merged in.
  EXPECT_EQ(reset->dump(), kDefaultView);
}

TEST_F(EventPolicies, ResetCircuitClearsTheCircuitOnly) {
  Data d = one_instance();
  // A reference into `d`, so the assignments below fill the entry that is about to be written.
  EventRuntimeState& state = d.instances.at(kId).event_state;
  state.crash_retries = 5;
  state.circuit_open = true;
  state.circuit_reason = "too many crashes";
  state.pending_restart_at_ms = 1'700'000'000'000;
  // All parts of the event state are now set, so a field lost or cleared by mistake would be
  // noticed. Exit code 137 is 128 plus 9, the number of SIGKILL.
  state.last_event = EventRecord{"crash_restart", 1'700'000'000'001, "failed", 5, 137, "SIGKILL", "m"};
  write_ledger(d);

  // Without the reset flag the event state has to come through whole, although the policy beside
  // it is replaced.
  auto kept = run_async(save_event_settings(context(), kId, EventPolicy{}, false));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(ledger().instances.at(kId).event_state, state);

  // Starts from the state the previous save left, which was just shown to be unchanged.
  auto r = run_async(save_event_settings(context(), kId, EventPolicy{}, true));
  ASSERT_TRUE(r) << r.error().message;
  // A copy with three fields cleared: comparing the whole struct also proves that the pending
  // restart and the last event stay.
  EventRuntimeState expected = state;
  expected.crash_retries = 0;
  expected.circuit_open = false;
  expected.circuit_reason.reset();
  EXPECT_EQ(ledger().instances.at(kId).event_state, expected);
  // Compared as parsed JSON, so this checks the content and leaves the printed form to the round
  // trip above.
  EXPECT_EQ((*r)["eventState"], Value::parse(R"({"circuitOpen":false,"circuitReason":null,"crashRetries":0,)"
                                             R"("lastEvent":{"atMs":1700000000001,"attempt":5,"exitCode":137,)"
                                             R"("kind":"crash_restart","message":"m","outcome":"failed",)"
                                             R"("signal":"SIGKILL"},"pendingRestartAtMs":1700000000000})"));
}

TEST_F(EventPolicies, EverySuccessfulSaveAdvancesTheScheduleEpoch) {
  write_ledger(one_instance());
  ASSERT_TRUE(run_async(save_event_settings(context(), kId, EventPolicy{}, false)));
  // The count starts at 0 for an instance and the first save makes it 1.
  EXPECT_EQ(current_schedule_epoch(context(), kId), 1u);
  // The same policy again still counts.
  ASSERT_TRUE(run_async(save_event_settings(context(), kId, EventPolicy{}, false)));
  EXPECT_EQ(current_schedule_epoch(context(), kId), 2u);
  // A refusal does not.
  EXPECT_FALSE(run_async(save_event_settings(context(), kOther, EventPolicy{}, false)));
  // The lookup fails before the epoch is advanced, so the unknown id still reads 0, and the count
  // of the stored instance is not disturbed either.
  EXPECT_EQ(current_schedule_epoch(context(), kOther), 0u);
  EXPECT_EQ(current_schedule_epoch(context(), kId), 2u);
}

TEST_F(EventPolicies, Refusals) {
  struct Case {
    const char* name;
    bool retiring;
    bool save;
    core::Uuid id;
    ActionError error;
  };
  // The second row fixes the order of the checks: while retiring, an unknown id gets the retiring
  // refusal and not the missing one, because the lookup comes later.
  const Case cases[] = {
      {"save while retiring", true, true, kId, ActionError::unavailable("Docker 插件正在退役，不能修改实例")},
      {"save while retiring, unknown instance", true, true, kOther,
       ActionError::unavailable("Docker 插件正在退役，不能修改实例")},
      {"save of an unknown instance", false, true, kOther, ActionError::missing("实例不存在")},
      {"get of an unknown instance", false, false, kOther, ActionError::missing("实例不存在")},
  };
  for (const auto& c : cases) {
    // A fresh ledger for each case, since the retiring flag is part of the stored data.
    Data d = one_instance();
    d.retiring = c.retiring;
    write_ledger(d);
    const std::string before = ledger_text();
    auto r = c.save ? run_async(save_event_settings(context(), c.id, EventPolicy{}, true))
                    : run_async(get_instance_events(context(), c.id));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(ledger_text(), before) << c.name;
    // No save succeeds in this loop, so the epoch has to stay at its starting value for both ids.
    EXPECT_EQ(current_schedule_epoch(context(), c.id), 0u) << c.name;
  }
  // Reading is allowed while retiring.
  Data d = one_instance();
  // A second ledger with the flag set, this time with a known id; get_instance_events does not
  // look at the flag.
  d.retiring = true;
  write_ledger(d);
  EXPECT_TRUE(run_async(get_instance_events(context(), kId)));
}

TEST_F(EventPolicies, BusyLockFailsBothAtOnce) {
  write_ledger(one_instance());
  // Taken after write_ledger, which needs the same lock for its own save and gives it back on
  // return. A second request is refused even within one process, so a single test can play both
  // sides.
  auto held = acquire_operations_lock(context().paths);
  ASSERT_TRUE(held);
  const ActionError busy = ActionError::unavailable("容器插件正在核对另一项操作，请稍后查询");
  auto got = run_async(get_instance_events(context(), kId));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), busy);
  // The default policy is within bounds, so the save gets past the range check and fails at the
  // lock.
  auto saved = run_async(save_event_settings(context(), kId, EventPolicy{}, false));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), busy);
}

}  // namespace
}  // namespace vantreel::instances
