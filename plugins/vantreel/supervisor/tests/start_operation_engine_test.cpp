// The supervisor's start operation around an executor stand-in, with the
// real Engine behind the binding check and the reconciliation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/supervisor/start_operation.hpp"

namespace vantreel::supervisor {
namespace {

using namespace vantreel::reconcile;
using namespace vantreel::operations;
using vantreel::testing::run;
using vantreel::testing::StateDir;
using core::json::Value;

// What the stand-in saw while the operation was recorded.
struct Seen {
  std::string key;
  std::string digest;
  // True if the operation names the requested instance and has neither a phase nor a result yet.
  bool recorded_without_phase = false;
  EventRuntimeState event_state;
  std::optional<core::Uuid> manual_stop;
};
// Shared by the executors, which append to it, and the tests, which index into it. It must be
// cleared before each test or case, or the indexes would point at earlier calls.
std::vector<Seen> seen;

// Looks the operation and the instance up with at(), which throws if either is absent. So it also
// checks that the operation is recorded before the executor runs.
Seen look(const ExecutorCall& call) {
  Seen s;
  s.key = call.task_id;
  const Operation& op = call.data.operations.at(call.task_id);
  s.digest = op.digest;
  s.recorded_without_phase = !op.phase && !op.result && op.instance_id == call.request.instance_id;
  const Entry& e = call.data.instances.at(call.request.instance_id);
  s.event_state = e.event_state;
  s.manual_stop = e.manual_stop_run_id;
  return s;
}

// Succeeds with the instance as the ledger has it, without recording a phase or asking the Engine.
boost::asio::awaitable<ActionResult<Value>> confirmed_start(ExecutorCall call) {
  seen.push_back(look(call));
  co_return instance_json_result(call.data.instances.at(call.request.instance_id).instance);
}

// Records the starting phase and then ends with an unknown outcome. The phase without a result is
// what makes the operation stay pending.
boost::asio::awaitable<ActionResult<Value>> unconfirmed_start(ExecutorCall call) {
  seen.push_back(look(call));
  PhaseStarting starting;
  const std::optional<Phase> next_phase = Phase(starting);
  auto recorded = co_await record_operation_phase(call.lock, call.data, call.task_id, next_phase);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return std::unexpected(ActionError::unknown("unconfirmed"));
}

// Ends before the Engine is asked anything.
boost::asio::awaitable<ActionResult<Value>> refused_start(ExecutorCall call) {
  seen.push_back(look(call));
  co_return std::unexpected(ActionError::unavailable("refused"));
}

// Announces a phase, then settles it as a definite Engine failure.
boost::asio::awaitable<ActionResult<Value>> failed_start(ExecutorCall call) {
  seen.push_back(look(call));
  const std::optional<Phase> next_phase = Phase(PhaseStarting{});
  auto recorded = co_await record_operation_phase(call.lock, call.data, call.task_id, next_phase);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  const engine::DockerError refusal = engine::DockerError::http(404, "no such image");
  // The 404 is settled before the executor returns, so unlike unconfirmed_start it leaves no phase
  // behind, and the caller gets the error that settling produced.
  co_return std::unexpected(co_await settle_failed_operation(call.lock, call.data, call.task_id, refusal));
}

// The ledger starts with one stopped instance whose event fields and manual stop are all set to
// something other than their empty state. That way a test can tell a field that a start cleared
// from one it left alone.
class StartOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    Data data;
    Entry e = vantreel::testing::stopped_entry(id_);
    e.event_state.crash_retries = 2;
    e.event_state.circuit_open = true;
    e.event_state.circuit_reason = "open";
    e.event_state.pending_restart_at_ms = 5;
    e.manual_stop_run_id = core::Uuid::v4();
    data.instances.emplace(id_, e);
    dir_.save(data);
  }
  // With intent true a start intent is recorded first, which resets the counters; with false, as
  // for a crash restart, they stay.
  ActionResult<Value> start(bool intent, LifecycleExecutor executor) {
    return run(run_start_operation(dir_.context(), id_, intent, executor));
  }

  StateDir dir_;
  core::Uuid id_ = core::Uuid::v4();
};

TEST_F(StartOperation, ConfirmedStartsLeaveNoOperation) {
  // Read before both starts, so that the checks below measure what each one adds: nothing for the
  // first, one for the second.
  const std::uint64_t epoch = current_schedule_epoch(*dir_.context(), id_);
  ASSERT_TRUE(start(false, confirmed_start));
  // A crash restart keeps the counters as the supervisor left them.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event_state.crash_retries, 2u);
  EXPECT_TRUE(seen[0].event_state.circuit_open);
  EXPECT_EQ(current_schedule_epoch(*dir_.context(), id_), epoch);

  // The start after a boot records a start intent first.
  ASSERT_TRUE(start(true, confirmed_start));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].event_state.crash_retries, 0u);
  EXPECT_FALSE(seen[1].event_state.circuit_open);
  EXPECT_FALSE(seen[1].event_state.circuit_reason);
  EXPECT_FALSE(seen[1].event_state.pending_restart_at_ms);
  EXPECT_FALSE(seen[1].manual_stop);
  EXPECT_EQ(current_schedule_epoch(*dir_.context(), id_), epoch + 1);

  for (const Seen& s : seen) {
    // The prefix has 13 characters and a hyphenated UUID has 36, which makes 49.
    EXPECT_EQ(s.key.size(), 49u);
    EXPECT_EQ(s.key.rfind("events-start-", 0), 0u);
    EXPECT_EQ(s.digest, s.key);
    EXPECT_TRUE(s.recorded_without_phase);
  }
  // Every start draws its own key, even for the same instance.
  EXPECT_NE(seen[0].key, seen[1].key);
  const Data data = dir_.load();
  EXPECT_TRUE(data.operations.empty());
  // The first change to the Engine binds the ledger to it.
  EXPECT_TRUE(data.engine);
}

// The executor's error reaches the caller unchanged, and the one operation left in the ledger is
// the one the executor saw, now with a phase.
TEST_F(StartOperation, AnUnconfirmedStartStaysPending) {
  const auto outcome = start(false, unconfirmed_start);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "unconfirmed");
  const Data data = dir_.load();
  ASSERT_EQ(data.operations.size(), 1u);
  EXPECT_EQ(data.operations.begin()->first, seen.at(0).key);
  EXPECT_TRUE(data.operations.begin()->second.phase);
}

// Three refusals in turn: a busy lock, a retiring ledger and a missing instance. Each change to
// the ledger leaves one reason to refuse, and the checks at the end cover all three: no executor
// ran and no operation was left.
TEST_F(StartOperation, Refusals) {
  {
    // Released at the end of the block, so the later refusals cannot be mistaken for a busy lock.
    auto held = acquire_operations_lock(dir_.context()->paths);
    ASSERT_TRUE(held);
    const auto busy = start(true, confirmed_start);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(is_lock_busy(busy.error()));
  }
  Data data = dir_.load();
  data.retiring = true;
  dir_.save(data);
  const auto retiring = start(true, confirmed_start);
  ASSERT_FALSE(retiring);
  EXPECT_EQ(retiring.error(), ActionError::unavailable("Docker 插件正在退役，不能修改实例"));
  // Cleared again, or the retiring refusal would hide the one for the missing instance.
  data.retiring = false;
  data.instances.clear();
  dir_.save(data);
  const auto missing = start(true, confirmed_start);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ActionError::missing("实例不存在"));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(dir_.load().operations.empty());
}

TEST_F(StartOperation, AMaintenanceLeaseRefusesBeforeAnythingIsRecorded) {
  const core::Uuid task = core::Uuid::v4();
  std::filesystem::create_directories(dir_.path() / "host/games/a");
  std::filesystem::create_directories(dir_.path() / "host/other");
  Data data = dir_.load();
  // The mount source lies inside host/games, so a lease on that parent directory overlaps it
  // although the paths differ.
  data.instances.at(id_).instance.config.mounts.push_back(
      Mount{(dir_.path() / "host/games/a").string(), "/data", false});
  dir_.save(data);
  // Both overlaps, by directory and by instance, are refused with this same text.
  const ActionError refusal =
      ActionError::unavailable("实例或目录与维护任务 " + task.str() + " 重叠；请先核对原任务");

  // A lease over a mounted directory, then one naming the instance.
  write_lease(dir_, task, dir_.path() / "host/games");
  const auto mounted = start(true, confirmed_start);
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error(), refusal);
  // No mount touches host/other, so only the instance id in the lease can cause this refusal.
  write_lease(dir_, task, dir_.path() / "host/other", id_);
  const auto named = start(false, confirmed_start);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), refusal);
  EXPECT_TRUE(seen.empty());
  const Data after = dir_.load();
  EXPECT_TRUE(after.operations.empty());
  EXPECT_FALSE(after.engine);
  // Still 2 although the first attempt asked for a start intent, which would have set it to 0: the
  // lease is checked before the intent is recorded.
  EXPECT_EQ(after.instances.at(id_).event_state.crash_retries, 2u);

  // A lease elsewhere lets the start through; the lease lock was not kept.
  write_lease(dir_, task, dir_.path() / "host/other");
  ASSERT_TRUE(start(false, confirmed_start));
  // Counts the last start alone; the two refused ones never reached the executor.
  EXPECT_EQ(seen.size(), 1u);
}

// The same start admitted for a host task and for the supervisor: both go
// through one admission and differ only in what they keep and the texts
// they refuse with.
using Admit = std::function<ActionResult<Value>(StateDir&, const core::Uuid&, LifecycleExecutor)>;
// Runs under a key chosen by the caller, by which the test later finds the record.
const Admit kHostTask = [](StateDir& dir, const core::Uuid& id, LifecycleExecutor executor) {
  return run(run_lifecycle_task(dir.context(), "host-task", OperationKind::Start, LifecycleRequest{id, {}, {}}, {},
                                executor));
};
// Passes no start intent, so the comparison with the host task covers the admission and the
// executor alone.
const Admit kSupervisorStart = [](StateDir& dir, const core::Uuid& id, LifecycleExecutor executor) {
  return run(run_start_operation(dir.context(), id, false, executor));
};

// Saves a ledger with one stopped instance. If a phase is given, it adds an operation with that
// phase and no result, which counts as pending. Returns the directory so that the call can stand
// as an argument of an Admit.
StateDir& ledger_of(StateDir& dir, const core::Uuid& id, std::optional<Phase> earlier = std::nullopt) {
  Data data;
  data.instances.emplace(id, vantreel::testing::stopped_entry(id));
  if (earlier) data.operations.emplace("earlier", Operation{id, "d", std::move(earlier), std::nullopt});
  dir.save(data);
  return dir;
}

// Runs each executor through both paths, each on its own state directory, so that neither sees the
// other's ledger. The outcomes must be equal; what remains in the ledger differs.
TEST(StartAdmission, WhatEachPathKeepsOnceTheExecutorEnds) {
  struct Case {
    const char* name;
    LifecycleExecutor executor;
    // Whether the executor leaves a phase without a result behind.
    bool pending;
  };
  const Case cases[] = {
      {"confirmed", confirmed_start, false},
      {"refused before the Engine", refused_start, false},
      {"settled by the executor", failed_start, false},
      {"left pending", unconfirmed_start, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Uuid id = core::Uuid::v4();
    seen.clear();

    // The host task's record answers a repeated call with the same outcome.
    StateDir host;
    const auto hosted = kHostTask(ledger_of(host, id), id, c.executor);
    const Data host_after = host.load();
    // The host task keeps its record in all four cases, the refused and failed ones included.
    ASSERT_EQ(host_after.operations.size(), 1u);
    const Operation& receipt = host_after.operations.at("host-task");
    EXPECT_EQ(receipt.phase.has_value(), c.pending);
    if (!c.pending) {
      EXPECT_EQ(recorded_operation_outcome(receipt), hosted);
    }

    // The supervisor's temporary record is gone unless it is still pending.
    StateDir supervised;
    const auto started = kSupervisorStart(ledger_of(supervised, id), id, c.executor);
    EXPECT_EQ(started, hosted);
    const Data start_after = supervised.load();
    if (c.pending) {
      ASSERT_EQ(start_after.operations.size(), 1u);
      // Index 0 is the host task's call and index 1 the supervisor's, because the host path runs
      // first in each case.
      EXPECT_EQ(start_after.operations.begin()->first, seen.at(1).key);
      EXPECT_TRUE(start_after.operations.begin()->second.phase);
    } else {
      EXPECT_TRUE(start_after.operations.empty());
    }
    EXPECT_EQ(seen.size(), 2u);
    // The ledger is bound to the Engine in every case, even where the executor refuses before
    // asking the Engine anything.
    EXPECT_TRUE(host_after.engine);
    EXPECT_TRUE(start_after.engine);
  }
}

// An earlier pending operation on the instance blocks a new start on both paths. The error kind is
// the same and only the text differs.
TEST(StartAdmission, AnOperationStillPendingRefusesEachPathWithItsOwnText) {
  struct Case {
    const char* name;
    Admit admit;
    std::string refusal;
  };
  const Case cases[] = {
      {"host task", kHostTask, "原操作尚未核实；请查询原任务，不要重新提交"},
      {"supervisor start", kSupervisorStart, "原操作尚未核实；未启动新容器"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Uuid id = core::Uuid::v4();
    seen.clear();
    // Without a container binding reconciliation has nothing to settle it by.
    StateDir dir;
    ledger_of(dir, id, Phase(PhaseStarting{}));
    // The whole ledger is compared with this copy afterwards, so any write made by the refused
    // start would show.
    const Data before = dir.load();
    const auto refused = c.admit(dir, id, confirmed_start);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ActionError::unknown(c.refusal));
    EXPECT_TRUE(seen.empty());
    // Refused before the owner marker, the Engine binding and the record.
    EXPECT_EQ(dir.load(), before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "plugin-owners" / "vantreel"));
  }
}

}  // namespace
}  // namespace vantreel::supervisor
