/*
 * Reads and replaces the event policy of one stored instance, and clears its restart circuit on
 * request. A read and a save both open a LedgerTransaction, look the instance up with
 * find_instance and answer through events_view, so they return the same shape. A save checks the
 * bounds first, then opens the ledger, refuses while retiring, edits the entry, writes it and
 * advances the schedule epoch last. A failed step returns before the later ones run.
 */
#include "vantreel/instances/events.hpp"

#include <string_view>
#include <utility>

#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/ledger_transaction.hpp"

namespace vantreel::instances {

using reconcile::find_instance;

namespace {

using core::json::Value;

Value events_view(const core::Uuid& instance_id, const Entry& entry) {
  Value view = Value::object();
  view["eventState"] = event_runtime_state_to_json(entry.event_state);
  view["events"] = event_policy_to_json(entry.events);
  view["instanceId"] = instance_id.str();
  return view;
}

ActionResult<void> out_of_range(std::string_view message) {
  return std::unexpected(ActionError::invalid(std::string(message)));
}

}  // namespace

boost::asio::awaitable<ActionResult<Value>> get_instance_events(DockerContext& context, core::Uuid instance_id) {
  // A read takes the operations lock too, so it fails at once while another operation holds it.
  auto ledger = co_await LedgerTransaction::open(context.paths);
  if (!ledger) co_return std::unexpected(std::move(ledger.error()));
  auto entry = find_instance(ledger->data(), instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return events_view(instance_id, **entry);
}

// The first violation decides the message: a crash delay of 0 together with 25 retries reports the
// delay. The enabled flags are not consulted, so a disabled policy has to be in range as well.
ActionResult<void> check_event_policy(const EventPolicy& events) {
  const auto& crash = events.crash_restart;
  if (crash.delay_seconds < 1 || crash.delay_seconds > 300) {
    return out_of_range("crashRestart.delaySeconds 须在 1 到 300 秒之间");
  }
  if (crash.max_retries > 20) return out_of_range("crashRestart.maxRetries 须在 0 到 20 之间");
  if (crash.stable_window_seconds < 10 || crash.stable_window_seconds > 3600) {
    return out_of_range("crashRestart.stableWindowSeconds 须在 10 到 3600 秒之间");
  }
  if (events.auto_start.delay_seconds > 300) return out_of_range("autoStart.delaySeconds 须在 0 到 300 秒之间");
  return {};
}

boost::asio::awaitable<ActionResult<Value>> save_event_settings(DockerContext& context, core::Uuid instance_id,
                                                                const EventPolicy& events, bool reset_circuit) {
  if (auto checked = check_event_policy(events); !checked) co_return std::unexpected(std::move(checked.error()));
  auto ledger = co_await LedgerTransaction::open(context.paths);
  if (!ledger) co_return std::unexpected(std::move(ledger.error()));
  if (auto open = ledger->refuse_while_retiring(); !open) co_return std::unexpected(std::move(open.error()));
  auto found = find_instance(ledger->edit(), instance_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The reference points into the ledger's own data and is read again after the save, so the
  // transaction has to outlive the view.
  Entry& entry = **found;
  entry.events = events;
  // A pending restart and the last event survive a reset.
  if (reset_circuit) {
    entry.event_state.crash_retries = 0;
    entry.event_state.circuit_open = false;
    entry.event_state.circuit_reason.reset();
  }
  auto saved = co_await ledger->save();
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Decisions the supervisor took for the instance before this save are stale.
  next_schedule_epoch(context, instance_id);
  co_return events_view(instance_id, entry);
}

}  // namespace vantreel::instances
