/*
 * Builds the JSON view of one instance or of the whole list, either live or from the saved ledger.
 * build_instance_view tries the operations lock first; if that is Unavailable, it reads the saved
 * state and adjusts it by the pending phase, since nothing was asked of the Engine. With the lock
 * held it checks the owner socket once and then reconciles the bound instances in turn, which may
 * change and save the ledger. A failed check or reconcile becomes a note on the instance concerned
 * instead of failing the list. Notes and adjusted states go onto copies of Instance, so they are
 * not stored.
 */
#include "vantreel/reconcile/instance_views.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/reconcile/reconcile.hpp"

namespace vantreel::reconcile {
namespace {

using core::json::Value;

// Which instances have an operation with a phase, from one walk of the
// operations: a list asks about every instance, and the ledger may hold tens
// of thousands of settled receipts. Reconciling an instance only ever takes
// a phase away, so an instance absent here still has none afterwards.
class UnfinishedOperations {
 public:
  explicit UnfinishedOperations(const Data& data) {
    for (const auto& item : data.operations) {
      if (item.second.phase) instances_.insert(item.second.instance_id);
    }
  }

  std::optional<std::string> find(const Data& data, const core::Uuid& id) const {
    // A miss is answered from the set alone. A hit may be stale, because reconciling can settle
    // the operation after the set was built, so the current ledger is walked again and may still
    // give none.
    if (!instances_.contains(id)) return std::nullopt;
    return find_unfinished_operation(data, id);
  }

 private:
  std::set<core::Uuid> instances_;
};

// The expected state of an instance whose container cannot be asked.
InstanceState expected_snapshot_state(const Data& data, const UnfinishedOperations& unfinished,
                                      const core::Uuid& id, const Entry& entry) {
  // The at() and the dereference of phase rely on find returning only the id of an operation that
  // has a phase in this same data.
  if (auto task = unfinished.find(data, id)) {
    const Phase& phase = *data.operations.at(*task).phase;
    if (std::holds_alternative<PhaseCreating>(phase) || std::holds_alternative<PhaseStarting>(phase)) {
      return InstanceState::Starting;
    }
    if (std::holds_alternative<PhaseStopping>(phase) || std::holds_alternative<PhaseStopUnconfirmed>(phase)) {
      return InstanceState::Stopping;
    }
    // A pending removal ends here: the container may or may not still exist, so neither Starting
    // nor Stopping would be true.
    return InstanceState::Unknown;
  }
  // With nothing pending, a bound container may have exited or been started since the last save,
  // so the recorded state is not repeated as fact. Without a binding there is no container to ask
  // and the recorded state stands.
  return entry.binding ? InstanceState::Unknown : entry.instance.state;
}

Instance adjust_for_snapshot(const Data& data, const UnfinishedOperations& unfinished, const core::Uuid& id,
                             const Entry& entry) {
  Instance out = entry.instance;
  const InstanceState expected = expected_snapshot_state(data, unfinished, id, entry);
  // A bound instance recorded as Running with nothing pending becomes Unknown and gets the note.
  // One already recorded as Unknown keeps its own error.
  if (out.state != expected) {
    out.state = expected;
    out.error = std::string(kSnapshotNote);
  }
  if (out.run && (expected == InstanceState::Unknown || expected == InstanceState::Stopping)) {
    out.run->state = expected;
  }
  return out;
}

void apply_note(Instance& instance, const std::string& note) {
  instance.state = InstanceState::Unknown;
  instance.error = note;
  if (instance.run) {
    instance.run->state = InstanceState::Unknown;
    instance.run->error = note;
  }
}

}  // namespace

ResourceLimits running_limits_from_host_config(const engine::HostLimits& limits) {
  ResourceLimits out;
  if (limits.nano_cpus) {
    const std::int64_t n = *limits.nano_cpus;
    // The upper bound is the largest std::uint32_t times 1'000'000, so the quotient fits the cast.
    // For example, 1'500'000'000 gives 1500 millicores, while 1'500'500 is no whole number of
    // millicores and leaves the field empty instead of being rounded.
    if (n >= 1'000'000 && n <= 4'294'967'295'000'000 && n % 1'000'000 == 0) {
      out.cpu_millicores = static_cast<std::uint32_t>(n / 1'000'000);
    }
  }
  // Docker uses zero or a negative number for no limit. Those values leave the field empty and
  // must not reach the unsigned cast.
  if (limits.memory && *limits.memory > 0) out.memory_bytes = static_cast<std::uint64_t>(*limits.memory);
  if (limits.pids_limit && *limits.pids_limit >= 1 && *limits.pids_limit <= 4'294'967'295) {
    out.task_limit = static_cast<std::uint32_t>(*limits.pids_limit);
  }
  return out;
}

ActionResult<Value> instance_view_to_json(const InstanceView& view) {
  auto value = instance_json_result(view.instance);
  if (!value) return value;
  if (view.running_limits) (*value)["runningLimits"] = resource_limits_to_json_value(*view.running_limits);
  return value;
}

std::vector<Instance> snapshot_from_state(const Data& data) {
  std::vector<Instance> out;
  out.reserve(data.instances.size());
  const UnfinishedOperations unfinished(data);
  for (const auto& item : data.instances) out.push_back(adjust_for_snapshot(data, unfinished, item.first, item.second));
  return out;
}

ActionResult<Value> load_view_snapshot(const Data& data, const std::optional<core::Uuid>& instance_id) {
  if (instance_id) {
    auto entry = find_instance(data, *instance_id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return instance_json_result(adjust_for_snapshot(data, UnfinishedOperations(data), *instance_id, **entry));
  }
  Value list = Value::array();
  for (const Instance& instance : snapshot_from_state(data)) {
    auto value = instance_json_result(instance);
    if (!value) return value;
    list.push_back(std::move(*value));
  }
  Value out = Value::object();
  out["instances"] = std::move(list);
  return out;
}

boost::asio::awaitable<ActionResult<Value>> build_instance_view(const DockerContext& context,
                                                                std::optional<core::Uuid> instance_id) {
  auto ledger = LedgerTransaction::take_lock(context.paths);
  if (!ledger) {
    // Without the lock nothing may be reconciled or saved, so this path is limited to reading. Any
    // other kind of lock error is returned to the caller.
    if (ledger.error().kind != ActionErrorKind::Unavailable) co_return std::unexpected(std::move(ledger.error()));
    // Only read: snapshots that arrive while one is read share its copy.
    auto data = co_await read_state_snapshot(context.paths.data_dir);
    if (!data) co_return std::unexpected(std::move(data.error()));
    co_return load_view_snapshot(**data, instance_id);
  }
  auto read = co_await ledger->load();
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Reconciliation changes this ledger in place: the reference follows.
  const Data& data = ledger->data();

  // The ids are copied out first because reconciling a delete can erase an entry from
  // data.instances, which would break a loop over the map itself.
  std::vector<core::Uuid> ids;
  if (instance_id) {
    auto entry = find_instance(data, *instance_id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    ids.push_back(*instance_id);
  } else {
    for (const auto& item : data.instances) ids.push_back(item.first);
  }

  bool any_binding = false;
  for (const auto& id : ids) any_binding = any_binding || data.instances.at(id).binding.has_value();
  std::optional<OwnerSocketCheck> checked;
  std::optional<std::string> check_failure;
  // While retiring, neither checked nor check_failure gets set, so bound instances are shown as
  // the ledger has them, with no Engine call.
  if (!data.retiring && any_binding) {
    auto check = co_await check_owner_socket_binding(context, data.engine);
    if (check) {
      checked = std::move(*check);
    } else {
      check_failure = check.error().message;
    }
  }
  const UnfinishedOperations unfinished(data);
  std::vector<InstanceView> views;
  for (const auto& id : ids) {
    std::optional<std::string> note;
    std::optional<engine::InspectedContainer> container;
    const bool bound = data.instances.at(id).binding.has_value();
    if (bound && check_failure) {
      note = *check_failure;
    } else if (bound && checked) {
      auto reconciled =
          co_await reconcile_pending_operation(context, checked->client, ledger->lock(), ledger->edit(), id);
      if (reconciled) {
        container = std::move(*reconciled);
      } else {
        note = reconciled.error().message;
      }
    }
    auto it = data.instances.find(id);
    if (it == data.instances.end()) continue;
    InstanceView view{it->second.instance, std::nullopt};
    // A failure note set above wins. An operation still pending here has no verdict yet, so the
    // view turns Unknown even where the derived state says Running.
    if (!note && unfinished.find(data, id)) note = std::string(kInFlightNote);
    if (note) {
      apply_note(view.instance, *note);
    } else if (container && view.instance.state == InstanceState::Running && container->state.running) {
      view.running_limits = running_limits_from_host_config(container->limits);
    }
    views.push_back(std::move(view));
  }

  if (instance_id) {
    // The id was found above, so an empty list means that reconciling has just settled its delete
    // and erased the entry.
    if (views.empty()) co_return std::unexpected(ActionError::missing(std::string(kInstanceDeleted)));
    co_return instance_view_to_json(views.front());
  }
  Value list = Value::array();
  for (const auto& view : views) {
    auto value = instance_view_to_json(view);
    if (!value) co_return value;
    list.push_back(std::move(*value));
  }
  Value out = Value::object();
  out["instances"] = std::move(list);
  co_return out;
}

}  // namespace vantreel::reconcile
