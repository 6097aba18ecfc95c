// The patrol, its crash sweep and the scheduled restarts.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "tasks.hpp"
#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/state/context_tasks.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/supervisor/crash.hpp"
#include "vantreel/supervisor/start_operation.hpp"
#include "vantreel/supervisor/supervisor.hpp"

namespace vantreel::supervisor {

using reconcile::find_unfinished_operation;
using reconcile::reconcile_pending_operation;

using lifecycle::kCaptureFailedWarning;

namespace detail {

namespace asio = boost::asio;
using core::json::Value;
using namespace std::chrono_literals;

// Text and newline go out in one fputs call, so a line from another thread cannot fall between
// them.
void warn(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

namespace {

// `task`, with a throw that ends it written to standard error. Cancellation
// (the owner aborting it) goes on to the owner.
asio::awaitable<void> reporting(asio::awaitable<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) warn(fmt::format(fmt::runtime(kSupervisorTaskFailed), ombrel::describe_failure(failure)));
}

}  // namespace

void spawn_owned(DockerContext& context, const ombrel::Executor& executor, asio::awaitable<void> task) {
  const auto failures = background_tasks(context).spawn(executor, reporting(std::move(task)));
  for (const std::string& failure : failures) warn(fmt::format(fmt::runtime(kCaptureFailedWarning), failure));
}

// The set is locked because a restart task may remove its id while the sweep is asking.
bool PatrolShared::is_restarting(const core::Uuid& id) {
  std::lock_guard lock(m);
  return restarting.contains(id);
}
void PatrolShared::add(const core::Uuid& id) {
  std::lock_guard lock(m);
  restarting.insert(id);
}
void PatrolShared::remove(const core::Uuid& id) {
  std::lock_guard lock(m);
  restarting.erase(id);
}

// `seen` must be read before the attempt that came out busy, so that a pass ending during that
// attempt also counts. The result of the deadline is dropped: to the caller, a timeout and a
// finished pass both mean "try again". The limit also keeps a waiter from hanging when a pass ends
// in a throw and never notifies.
asio::awaitable<void> next_pass(std::shared_ptr<PatrolShared> shared, std::uint64_t seen) {
  const std::chrono::steady_clock::duration limit = shared->settings.period;
  auto done = shared->pass_done.wait(seen);
  co_await ombrel::with_deadline(std::move(done), limit, ombrel::join_on_timeout);
}

namespace {

void report(std::string_view message) { warn(fmt::format(fmt::runtime(kPatrolFailed), message)); }

// Removes the instance from the restarts in flight when the task ends.
struct InFlight {
  // Shared ownership keeps the set alive until the destructor has run, even if the patrol object
  // is gone by then.
  std::shared_ptr<PatrolShared> shared;
  core::Uuid id;
  ~InFlight() { shared->remove(id); }
};

// The recheck of a scheduled restart under the operations lock: the
// schedule's epoch is unchanged, the ledger is not retiring, the instance has
// no unfinished operation and the restart is still due for the run; then the
// pending restart is cleared and saved. Whether to go on.
enum class Recheck { Go, Busy, Abandon };

asio::awaitable<Recheck> recheck_restart(DockerContext& context, core::Uuid id, const Run& run,
                                         std::uint64_t epoch) {
  // The transaction is local, so its lock is released when this coroutine finishes. The start that
  // follows needs that, because it goes through the lock itself and would otherwise report it
  // busy.
  auto ledger = LedgerTransaction::take_lock(context.paths);
  // A busy lock is worth another try; a failure of any other kind gives the restart up.
  if (!ledger) co_return is_lock_busy(ledger.error()) ? Recheck::Busy : Recheck::Abandon;
  auto read = co_await ledger->load();
  if (!read) co_return Recheck::Abandon;
  Data& data = ledger->edit();
  // The epoch was handed out when this restart was scheduled. A different current value means that
  // the schedule has been superseded, so this task must not start anything.
  if (current_schedule_epoch(context, id) != epoch || data.retiring) co_return Recheck::Abandon;
  if (find_unfinished_operation(data, id)) co_return Recheck::Abandon;
  auto found = data.instances.find(id);
  Entry* entry = found == data.instances.end() ? nullptr : &found->second;
  if (!crash_restart_still_due(entry, run.run_id)) co_return Recheck::Abandon;
  // Cleared before the start is tried, so the ledger no longer announces a restart that is already
  // under way. If this cannot be saved, the start is not tried.
  entry->event_state.pending_restart_at_ms.reset();
  auto saved = co_await ledger->save();
  if (!saved) co_return Recheck::Abandon;
  co_return Recheck::Go;
}

// Records the attempt under the operations lock: its retry count, the
// circuit closed without a reason, no pending restart, and its event. Busy:
// try again.
asio::awaitable<Recheck> record_attempt(DockerContext& context, core::Uuid id, std::uint32_t attempt,
                                        const EventRecord& event) {
  auto ledger = LedgerTransaction::take_lock(context.paths);
  if (!ledger) co_return is_lock_busy(ledger.error()) ? Recheck::Busy : Recheck::Abandon;
  auto read = co_await ledger->load();
  if (!read) co_return Recheck::Abandon;
  auto found = ledger->edit().instances.find(id);
  // With the instance gone there is nothing to record. Go ends the caller's retry loop.
  if (found == ledger->edit().instances.end()) co_return Recheck::Go;
  EventRuntimeState& state = found->second.event_state;
  // The counter is set, not incremented, so repeating the call after a busy lock cannot count one
  // attempt twice. It is written for failed starts too, so they use up retries as well.
  state.crash_retries = attempt;
  state.circuit_open = false;
  state.circuit_reason.reset();
  state.pending_restart_at_ms.reset();
  state.last_event = event;
  (void)co_await ledger->save();
  co_return Recheck::Go;
}

}  // namespace

// Sleeps for the delay, rechecks under the lock, starts the instance and records the outcome. The
// run and ids are taken by value because the sweep that spawned this task moves on while it
// sleeps; `run` stays the crashed run, whose id the recheck compares with the ledger.
asio::awaitable<void> crash_auto_restart(std::shared_ptr<DockerContext> context, std::shared_ptr<PatrolShared> shared,
                                         core::Uuid instance_id, Run run, std::uint64_t epoch, std::uint32_t attempt,
                                         std::uint32_t delay_seconds) {
  // Declared first so that it covers the whole task: every co_return below, and a throw, takes the
  // instance out of the set.
  InFlight in_flight{shared, instance_id};
  const std::chrono::steady_clock::duration delay = std::chrono::seconds(delay_seconds);
  co_await ombrel::sleep_for(delay);
  const std::chrono::steady_clock::duration limit = kSupervisorStartLimit;

  // A busy lock is never the end of a restart: it is tried again after the
  // following patrol passes until it runs or is no longer due.
  std::optional<ActionResult<Value>> outcome;
  for (;;) {
    // Read before the recheck, so that a pass ending while the recheck runs is not missed by the
    // wait below.
    const std::uint64_t seen = shared->pass_done.epoch();
    const Recheck checked = co_await recheck_restart(*context, instance_id, run, epoch);
    if (checked == Recheck::Abandon) co_return;
    if (checked == Recheck::Busy) {
      co_await next_pass(shared, seen);
      continue;
    }
    const std::uint64_t before = shared->pass_done.epoch();
    auto start = run_start_operation(context, instance_id, false);
    outcome = co_await ombrel::with_deadline(std::move(start), limit, ombrel::join_on_timeout);
    // `outcome` has three shapes: empty when the deadline passed, an error, or a value. A busy
    // error goes back to the top, not just to the start, because the run may have been replaced or
    // stopped by hand while waiting, and the recheck must see that.
    if (outcome && !*outcome && is_lock_busy(outcome->error())) {
      co_await next_pass(shared, before);
      continue;
    }
    break;
  }

  std::string result;
  std::string message;
  if (!outcome) {
    result = "failed";
    message = std::string(kCrashRestartTimeout);
  } else if (*outcome) {
    result = "restarted";
    message = fmt::format(fmt::runtime(kCrashRestarted), attempt);
  } else {
    result = "failed";
    message = fmt::format(fmt::runtime(kCrashRestartFailed), attempt, outcome->error().message);
  }
  const EventRecord event = crash_restart_event(attempt, run, std::move(result), std::move(message));
  // The counter must land before the next run is judged; a busy lock is
  // tried again after the following patrol passes, for a bounded time.
  const auto bound = std::chrono::steady_clock::now() + kSupervisorStartLimit;
  for (;;) {
    const std::uint64_t seen = shared->pass_done.epoch();
    const Recheck recorded = co_await record_attempt(*context, instance_id, attempt, event);
    // The bound is tested after an attempt, so the outcome is tried at least once however long the
    // start took. Go and Abandon both end the task.
    if (recorded != Recheck::Busy || std::chrono::steady_clock::now() >= bound) co_return;
    co_await next_pass(shared, seen);
  }
}

// Looks for instances whose run has exited, decides what to do about each such run once, saves the
// decision and then spawns the restart. The operations lock is held to the end of the sweep, so a
// restart spawned with a delay of 0 may find it busy and wait for the pass to end.
asio::awaitable<void> crash_sweep(std::shared_ptr<DockerContext> context, std::shared_ptr<PatrolShared> shared) {
  auto opened = LedgerTransaction::take_lock(context->paths);
  if (!opened) {
    report(opened.error().message);
    co_return;
  }
  LedgerTransaction ledger = std::move(*opened);
  auto read = co_await ledger.load();
  if (!read) {
    report(read.error().message);
    co_return;
  }
  Data& data = ledger.edit();
  // Ids are collected instead of iterators because the loop below suspends and hands `data` to the
  // reconciliation, which may change the entries.
  std::vector<core::Uuid> candidates;
  if (!data.retiring) {
    for (const auto& item : data.instances) {
      if (item.second.events.crash_restart.enabled && item.second.binding) candidates.push_back(item.first);
    }
  }
  // Without candidates the pass ends here and skips the socket check.
  if (candidates.empty()) co_return;
  auto checked = co_await check_owner_socket_binding(*context, data.engine);
  if (!checked) {
    report(checked.error().message);
    co_return;
  }
  const OwnerSocketCheck check = std::move(*checked);
  const ombrel::Executor executor = co_await asio::this_coro::executor;

  for (const core::Uuid& id : candidates) {
    if (shared->is_restarting(id)) continue;
    if (find_unfinished_operation(data, id)) continue;
    auto reconciled = co_await reconcile_pending_operation(*context, check.client, ledger.lock(), data, id);
    if (!reconciled) continue;
    // Looked up after the reconciliation, which works on the same data; a reference taken earlier
    // might be stale.
    auto found = data.instances.find(id);
    if (found == data.instances.end()) continue;
    Entry& entry = found->second;
    if (entry.instance.state != InstanceState::Exited || !entry.instance.run) continue;
    const Run run = *entry.instance.run;
    if (entry.manual_stop_run_id == run.run_id || entry.last_handled_crash_run_id == run.run_id) continue;
    if (find_unfinished_operation(data, id)) continue;

    // Marked whatever the decision turns out to be, so a clean exit that needs no restart is not
    // judged again on the next pass.
    entry.last_handled_crash_run_id = run.run_id;
    const std::uint64_t now = shared->settings.now_ms();
    const CrashRestartPolicy policy = entry.events.crash_restart;
    const CrashDecision decision = decide_crash(policy, entry.event_state, run, now);
    std::uint64_t epoch = 0;
    if (decision.kind == CrashDecision::Kind::Restart) {
      // A fresh epoch makes an older restart still waiting for this instance fail its recheck.
      epoch = next_schedule_epoch(*context, id);
      // Widened before multiplying, so a long delay cannot overflow 32 bits. A `now` of 1,000,000
      // and a delay of 5 s give 1,005,000.
      entry.event_state.pending_restart_at_ms = now + static_cast<std::uint64_t>(policy.delay_seconds) * 1000;
    } else if (decision.kind == CrashDecision::Kind::OpenCircuit) {
      entry.event_state.circuit_open = true;
      entry.event_state.circuit_reason = decision.message;
      entry.event_state.pending_restart_at_ms.reset();
      entry.event_state.last_event = crash_restart_event(decision.attempt, run, "circuit_open", decision.message);
    }
    // Saved before the spawn: if saving fails, the sweep stops and no restart runs without its
    // record in the ledger.
    auto saved = co_await ledger.save();
    if (!saved) {
      report(saved.error().message);
      co_return;
    }
    if (decision.kind == CrashDecision::Kind::Restart) {
      // Added before the spawn, because the task removes the id when it ends. In the other order a
      // quick task could remove it first, and the id would then stay in the set and shut the
      // instance out of later sweeps.
      shared->add(id);
      spawn_owned(*context, executor,
                  crash_auto_restart(context, shared, id, run, epoch, decision.attempt, policy.delay_seconds));
    }
  }
}

}  // namespace detail

Patrol::Patrol(std::shared_ptr<DockerContext> context, PatrolSettings settings)
    : context_(std::move(context)),
      shared_(std::make_shared<detail::PatrolShared>(std::move(settings))) {}

namespace {

using detail::PatrolShared;

// Notifies last, when the sweep has given up the operations lock, so that the restarts it wakes do
// not run into this pass. An early return from the crash sweep still notifies; a throw does not.
boost::asio::awaitable<void> patrol_pass(std::shared_ptr<DockerContext> context, std::shared_ptr<PatrolShared> shared) {
  co_await helper_journal_sweep(context);
  co_await detail::crash_sweep(context, shared);
  shared->pass_done.notify();
}

boost::asio::awaitable<void> patrol_run(std::shared_ptr<DockerContext> context, std::shared_ptr<PatrolShared> shared) {
  const std::chrono::steady_clock::duration period = shared->settings.period;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await patrol_pass(context, shared);
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // Passes keep to a fixed beat. With a period of 10 s, a pass of 3 s is followed by a sleep of
    // 7 s; after one of 12 s the next begins at once and the beat restarts from there, so missed
    // passes are not made up in a burst.
    if (now >= next) {
      next = now;
    } else {
      const std::chrono::steady_clock::duration wait = next - now;
      co_await ombrel::sleep_for(wait);
    }
  }
}

}  // namespace

// The coroutines own copies of the patrol's parts: a pass may outlive the
// object it was asked of.
boost::asio::awaitable<void> Patrol::pass() const { return patrol_pass(context_, shared_); }
boost::asio::awaitable<void> Patrol::run() const { return patrol_run(context_, shared_); }

boost::asio::awaitable<void> supervisor_patrol(std::shared_ptr<DockerContext> context, PatrolSettings settings) {
  const Patrol patrol(std::move(context), std::move(settings));
  co_await patrol.run();
}

}  // namespace vantreel::supervisor
