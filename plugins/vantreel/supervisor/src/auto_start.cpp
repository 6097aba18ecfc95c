// The auto start after an agent boot, and the event record it leaves.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tasks.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/supervisor/crash.hpp"
#include "vantreel/supervisor/start_operation.hpp"
#include "vantreel/supervisor/supervisor.hpp"

namespace vantreel::supervisor {

using reconcile::find_unfinished_operation;
using reconcile::reconcile_pending_operation;

namespace asio = boost::asio;
using core::json::Value;
using detail::warn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kEventRetryLimit = 10s;

// The auto-start delay of one instance, read under the operations lock; none
// when the instance is not there or the ledger cannot be read; busy when the
// lock is held.
struct DelayRead {
  // True only when the lock was held, which tells the caller to try again. With busy false, an
  // empty delay ends the auto start, while a delay of 0 is a real value and means start at once.
  bool busy = false;
  std::optional<std::uint32_t> delay;
};

// The transaction lives only in this coroutine, so the lock is given back before the caller begins
// to wait the delay.
asio::awaitable<DelayRead> read_delay(const DockerContext& context, core::Uuid id) {
  auto ledger = LedgerTransaction::take_lock(context.paths);
  // An error other than the busy lock comes back as not busy with no delay, so the caller stops
  // instead of retrying something that waiting may not cure.
  if (!ledger) co_return DelayRead{is_lock_busy(ledger.error()), std::nullopt};
  auto read = co_await ledger->load();
  if (!read) co_return DelayRead{};
  auto found = ledger->data().instances.find(id);
  if (found == ledger->data().instances.end()) co_return DelayRead{};
  co_return DelayRead{false, found->second.events.auto_start.delay_seconds};
}

// What the check before the start found.
struct StartCheck {
  // Busy is retried, End finishes without leaving an event, Skip finishes with a "skipped" event
  // carrying the message, and Go leads to the start. End is the default, so a plain StartCheck{}
  // ends silently.
  enum class Kind { Busy, End, Skip, Go };
  Kind kind = Kind::End;
  std::string message;  // Skip
};

// Runs wholly under the operations lock and drops it on return, because run_start_operation takes
// the same lock itself. The instance can change between the two, so a Go is no promise that the
// start will be admitted.
asio::awaitable<StartCheck> check_before_start(std::shared_ptr<DockerContext> context, core::Uuid id,
                                               std::uint64_t epoch) {
  auto opened = LedgerTransaction::take_lock(context->paths);
  if (!opened) {
    co_return StartCheck{is_lock_busy(opened.error()) ? StartCheck::Kind::Busy : StartCheck::Kind::End, {}};
  }
  LedgerTransaction ledger = std::move(*opened);
  auto read = co_await ledger.load();
  if (!read) co_return StartCheck{};
  Data& data = ledger.edit();
  // The caller took its epoch before the delay. A different number now means that a newer schedule
  // or lifecycle intent has replaced this start, so it gives way without an event.
  if (current_schedule_epoch(*context, id) != epoch || data.retiring) co_return StartCheck{};
  {
    auto found = data.instances.find(id);
    // Looked up afresh because the instance may have been removed, or its auto start turned off,
    // during the delay. The iterator stays inside this block, so it cannot be used after the
    // reconciliation below.
    if (found == data.instances.end() || !found->second.events.auto_start.enabled) co_return StartCheck{};
  }
  // An operation still open for this instance ends the auto start before any reconciliation is
  // tried.
  if (find_unfinished_operation(data, id)) co_return StartCheck{};
  const std::string unknown_prefix = std::string(kAutoStartStateUnknown) + "：";
  auto checked = co_await check_owner_socket_binding(*context, data.engine);
  if (!checked) co_return StartCheck{StartCheck::Kind::Skip, unknown_prefix + checked.error().message};
  const OwnerSocketCheck check = std::move(*checked);
  // Reconciliation gets the ledger data to edit, so the entry must be looked up again before its
  // state is read. Failure here leaves the real state unknown, which is a reason to skip rather
  // than to start.
  auto reconciled = co_await reconcile_pending_operation(*context, check.client, ledger.lock(), data, id);
  if (!reconciled) co_return StartCheck{StartCheck::Kind::Skip, unknown_prefix + reconciled.error().message};
  auto found = data.instances.find(id);
  if (found == data.instances.end()) co_return StartCheck{StartCheck::Kind::Skip, std::string(kAutoStartStateUnknown)};
  // Only Stopped and Exited permit a start. There is no default case, so a state added later can
  // be reported by the compiler; until it is handled it falls to the busy text below.
  switch (found->second.instance.state) {
    case InstanceState::Stopped:
    case InstanceState::Exited:
      co_return StartCheck{StartCheck::Kind::Go, {}};
    case InstanceState::Unknown:
      co_return StartCheck{StartCheck::Kind::Skip, std::string(kAutoStartStateUnknown)};
    case InstanceState::Starting:
    case InstanceState::Running:
    case InstanceState::Stopping:
      break;
  }
  co_return StartCheck{StartCheck::Kind::Skip, std::string(kAutoStartBusy)};
}

void give_up(const core::Uuid& id) { warn(fmt::format(fmt::runtime(kAutoStartGaveUp), id.str())); }

// Done means no further attempt is useful, not that the event was stored: an unreadable ledger or
// a failed save also ends as Done.
enum class Persisted { Done, Busy };

asio::awaitable<Persisted> store_event(const DockerContext& context, core::Uuid id, const EventRecord& event) {
  auto ledger = LedgerTransaction::take_lock(context.paths);
  if (!ledger) co_return is_lock_busy(ledger.error()) ? Persisted::Busy : Persisted::Done;
  auto read = co_await ledger->load();
  if (!read) co_return Persisted::Done;
  auto found = ledger->edit().instances.find(id);
  // An instance removed in the meantime is not created again just to hold its event.
  if (found != ledger->edit().instances.end()) found->second.event_state.last_event = event;
  auto saved = co_await ledger->save();
  if (!saved) warn(fmt::format(fmt::runtime(kEventStateNotSaved), id.str(), saved.error().message));
  co_return Persisted::Done;
}

}  // namespace

asio::awaitable<void> persist_event_state(std::shared_ptr<DockerContext> context, core::Uuid instance_id,
                                          EventRecord event) {
  const auto bound = Clock::now() + kEventRetryLimit;
  const Clock::duration pause = kLockRetryPeriod;
  for (;;) {
    // The event is passed by reference and not moved, since a later round may need it again. It
    // lives in this coroutine's frame for the whole loop.
    const Persisted stored = co_await store_event(*context, instance_id, event);
    if (stored == Persisted::Done) co_return;
    // Checked after the attempt, so the event gets at least one try.
    if (Clock::now() >= bound) co_return;
    co_await ombrel::sleep_for(pause);
  }
}

asio::awaitable<void> auto_start_after_agent_start(std::shared_ptr<DockerContext> context, core::Uuid instance_id) {
  const auto begun = Clock::now();
  const Clock::duration pause = kLockRetryPeriod;
  // No instance is lost to a busy lock: each taking is retried every 250 ms
  // for up to the delay plus the start limit.
  std::optional<std::uint32_t> delay;
  for (;;) {
    const DelayRead read = co_await read_delay(*context, instance_id);
    if (!read.busy) {
      delay = read.delay;
      break;
    }
    // The delay is not known yet, so this first wait is bounded by the start limit alone.
    if (Clock::now() >= begun + kSupervisorStartLimit) {
      give_up(instance_id);
      co_return;
    }
    co_await ombrel::sleep_for(pause);
  }
  if (!delay) co_return;
  // Counted from the beginning, so time spent reading the delay uses up part of it. With a delay
  // of 30 the bound is 390 seconds after begun; if the read took 5 seconds, the delay ends at 35
  // and 355 seconds remain for retries.
  const auto bound = begun + std::chrono::seconds(*delay) + kSupervisorStartLimit;
  // Taken before the sleep, so that a change of epoch during the delay is noticed by
  // check_before_start.
  const std::uint64_t epoch = next_schedule_epoch(*context, instance_id);
  if (*delay != 0) {
    const Clock::duration wait = std::chrono::seconds(*delay);
    co_await ombrel::sleep_for(wait);
  }

  // Limits each start attempt by itself, apart from bound, so a start begun just before bound may
  // still run past it.
  const Clock::duration limit = kSupervisorStartLimit;
  for (;;) {
    // Repeated in full on each round, because the lock was free during the pause and earlier
    // findings may no longer hold.
    const StartCheck check = co_await check_before_start(context, instance_id, epoch);
    if (check.kind == StartCheck::Kind::End) co_return;
    if (check.kind == StartCheck::Kind::Skip) {
      EventRecord event = auto_start_event("skipped", check.message);
      co_await persist_event_state(context, instance_id, std::move(event));
      co_return;
    }
    if (check.kind == StartCheck::Kind::Go) {
      // Recording the intent resets the crash counters and the circuit, as for a lifecycle start.
      // A busy result has done nothing, so the epoch is unchanged by it and the next check can
      // still pass.
      auto start = run_start_operation(context, instance_id, true);
      auto outcome = co_await ombrel::with_deadline(std::move(start), limit, ombrel::join_on_timeout);
      // The outer result is empty on timeout and the inner one holds the start's own error. Only a
      // start refused by the busy lock goes round again; a timeout must not, since its outcome is
      // unknown.
      const bool busy = outcome && !*outcome && is_lock_busy(outcome->error());
      if (!busy) {
        EventRecord event;
        if (!outcome) {
          event = auto_start_event("failed", std::string(kAutoStartTimeout));
        } else if (*outcome) {
          event = auto_start_event("started", std::string(kAutoStarted));
        } else {
          event = auto_start_event("failed", fmt::format(fmt::runtime(kAutoStartFailed), outcome->error().message));
        }
        co_await persist_event_state(context, instance_id, std::move(event));
        co_return;
      }
    }
    // Reached both when the check found the lock busy and when the start itself did.
    if (Clock::now() >= bound) {
      give_up(instance_id);
      co_return;
    }
    co_await ombrel::sleep_for(pause);
  }
}

namespace {

// The claim of this boot's pass under the operations lock: the ids of the
// instances with auto start enabled, with this boot id saved as the last
// one's; none when the pass ends here (the ledger cannot be read, is
// retiring, or this boot has already had its pass).
struct BootPass {
  bool busy = false;
  // An empty list differs from none: it means the boot was claimed and no instance has auto start
  // enabled.
  std::optional<std::vector<core::Uuid>> ids;
};

asio::awaitable<BootPass> claim_boot(const DockerContext& context, const std::string& boot_id) {
  auto ledger = LedgerTransaction::take_lock(context.paths);
  if (!ledger) co_return BootPass{is_lock_busy(ledger.error()), std::nullopt};
  auto read = co_await ledger->load();
  if (!read) co_return BootPass{};
  const Data& seen = ledger->data();
  if (seen.retiring) co_return BootPass{};
  // With "a" saved, a pass for "a" ends here, while a pass for "b" goes on and replaces it.
  if (seen.last_autostart_boot_id && *seen.last_autostart_boot_id == boot_id) co_return BootPass{};
  std::vector<core::Uuid> ids;
  for (const auto& item : seen.instances) {
    if (item.second.events.auto_start.enabled) ids.push_back(item.first);
  }
  // Saved before any instance is started, so an agent that restarts in the middle of the pass
  // under the same identity does not run it again.
  ledger->edit().last_autostart_boot_id = boot_id;
  auto saved = co_await ledger->save();
  // A failed save does not stop the pass; the ids are still returned and the instances started.
  if (!saved) warn(kBootIdNotSaved);
  co_return BootPass{false, std::move(ids)};
}

}  // namespace

asio::awaitable<void> auto_start_task(std::shared_ptr<DockerContext> context, std::string boot_id) {
  // The patrol starts beside this task and an action may arrive at once: a
  // busy lock is tried again every 250 ms, for up to the start limit.
  const auto bound = Clock::now() + kSupervisorStartLimit;
  const Clock::duration pause = kLockRetryPeriod;
  std::vector<core::Uuid> ids;
  for (;;) {
    BootPass pass = co_await claim_boot(*context, boot_id);
    if (pass.ids) {
      ids = std::move(*pass.ids);
      break;
    }
    if (!pass.busy) co_return;
    if (Clock::now() >= bound) {
      warn(kAutoStartPassGaveUp);
      co_return;
    }
    co_await ombrel::sleep_for(pause);
  }
  const ombrel::Executor executor = co_await asio::this_coro::executor;
  ombrel::JoinSet<ombrel::Unit> set(executor);
  // Captures nothing and takes its arguments by value, so each coroutine frame owns its context
  // and id and does not depend on the lambda or the loop variable.
  auto one = [](std::shared_ptr<DockerContext> context, core::Uuid id) -> asio::awaitable<ombrel::Unit> {
    co_await auto_start_after_agent_start(std::move(context), id);
    co_return ombrel::Unit{};
  };
  // The tasks wait their delays side by side: delays of 10 and 60 seconds take about 60 together,
  // not 70.
  for (const core::Uuid& id : ids) set.spawn(one(context, id));
  for (;;) {
    auto joined = co_await set.join_next();
    // No result means the set is empty, which with no ids is so at once.
    if (!joined) break;
  }
}

void spawn_supervisor_tasks(std::shared_ptr<DockerContext> context, std::string boot_id, PatrolSettings settings) {
  const ombrel::Executor executor = ombrel::Runtime::current().workers();
  // The context is copied into both tasks, so each keeps it alive however long the other runs.
  detail::spawn_owned(*context, executor, auto_start_task(context, std::move(boot_id)));
  detail::spawn_owned(*context, executor, supervisor_patrol(context, std::move(settings)));
}

}  // namespace vantreel::supervisor
