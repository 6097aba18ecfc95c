/*
 * Settles an instance's pending operation from what the Engine shows now.
 * reconcile_pending_operation finds the container through the binding, refreshes the run view on a
 * copy of the entry, has judge compare the pending phase with the container, and stores the
 * verdict while clearing the phase. The order matters, since judge reads the run that
 * derive_run_state has just written. Where the Engine cannot show which request caused a change,
 * the outcome is Unknown rather than success. A phase without a verdict stays pending until the
 * settle clock runs out.
 */
#include "vantreel/reconcile/reconcile.hpp"

#include <utility>
#include <vector>

#include "core/time.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/settle_clock.hpp"

namespace vantreel::reconcile {
namespace {

constexpr std::string_view kCreateLabel = "io.zelk.create";

using ContainerResult = ActionResult<std::optional<engine::InspectedContainer>>;

Outcome fault(ActionErrorKind kind, std::string_view text) { return ActionError{kind, std::string(text)}; }

bool is_live(const engine::ContainerState& s) { return s.running || s.restarting || s.paused; }

// The receipt of a delete whose container is verifiably gone. The ledger
// keeps neither the kind nor a journal count, so the receipt claims only what
// is known: the instance is deleted.
core::json::Value deleted_receipt(const core::Uuid& instance_id) {
  core::json::Value out = core::json::Value::object();
  out["deleted"] = true;
  out["instanceId"] = instance_id.str();
  return out;
}

// The two flags count only together with a verdict; without one the caller returns before reading
// them.
struct Judged {
  Verdict verdict;
  // The Removing mend: the binding goes, and for a delete the entry too.
  bool release_binding = false;
  bool remove_entry = false;
};

// Expects an entry already refreshed by derive_run_state from this same container. No verdict
// means that the operation stays pending. The entry is changed only under PhaseCreating, and an
// error means that a start time did not parse.
ActionResult<Judged> judge(Entry& entry, const Phase& phase, const engine::InspectedContainer* container) {
  Judged out;
  if (std::holds_alternative<PhaseCreating>(phase)) {
    if (container != nullptr) {
      // The binding exists here because reconcile_pending_operation returns early without one.
      // Once the id is recorded, later lookups insist on this container instead of accepting
      // whichever one carries the label.
      entry.binding->container_id = container->id;
      out.verdict = fault(ActionErrorKind::Unknown, kCreateFoundUnconfirmed);
    }
    return out;
  }
  if (const auto* starting = std::get_if<PhaseStarting>(&phase)) {
    if (container == nullptr || container->state.restarting) return out;
    auto started = parse_started_at(container->state.started_at);
    if (!started) return std::unexpected(std::move(started.error()));
    // A start time that differs from `before`, or any start time when there was none before, shows
    // a new generation but not who started it. If `before` is 10:00:00.000000000 and the container
    // still shows that time, nothing has started yet and the phase stays pending.
    if (*started && (!starting->before || *starting->before != **started)) {
      out.verdict = fault(ActionErrorKind::Unknown, kStartNewGeneration);
    }
    return out;
  }
  if (const auto* stopping = std::get_if<PhaseStopping>(&phase)) {
    if (stopping->kill_run_id) {
      if (container == nullptr) {
        out.verdict = fault(ActionErrorKind::Unknown, kKillContainerGone);
        return out;
      }
      if (container->state.restarting) return out;
      auto started = parse_started_at(container->state.started_at);
      if (!started) return std::unexpected(std::move(started.error()));
      // A missing or different start time means that the generation to be killed can no longer be
      // observed, so its end cannot be confirmed.
      if (!*started || **started != stopping->started_at) {
        out.verdict = fault(ActionErrorKind::Unknown, kKillGenerationSwitched);
        return out;
      }
      const auto& run = entry.instance.run;
      // derive_run_state draws a new run id when the container id or start time changes, so a
      // matching run id ties this exit to the very run that was to be killed. Status "created"
      // also counts as settled, hence the extra test for "exited". If the same generation is still
      // up, the kill may yet take effect and the phase stays pending.
      if (is_container_settled_stopped(*container) && container->state.status == "exited" && run &&
          run->run_id == *stopping->kill_run_id && run->state == InstanceState::Exited) {
        auto result = stop_result_with_mode(entry, true);
        if (result) {
          out.verdict = Outcome(std::move(*result));
        } else {
          out.verdict = Outcome(result.error());
        }
      }
      return out;
    }
    if (stopping->command) {
      auto verdict = command_stop_verdict(entry, container, stopping->started_at, *stopping->command);
      if (!verdict) return std::unexpected(std::move(verdict.error()));
      out.verdict = std::move(*verdict);
      return out;
    }
    if (container == nullptr || container->state.restarting) return out;
    auto started = parse_started_at(container->state.started_at);
    if (!started) return std::unexpected(std::move(started.error()));
    // A program that ended by itself looks the same as one that was stopped, so an ended
    // generation gives Unknown. With a recorded start of 10:00:00 and a container started at
    // 10:05:00, the verdict falls even though the container is live. The same generation still
    // live stays pending.
    if (*started && (!is_live(container->state) || **started != stopping->started_at)) {
      out.verdict = fault(ActionErrorKind::Unknown, kStopGenerationEnded);
    }
    return out;
  }
  // The branches above have returned for the other phases, so only these two may be left. A new
  // Phase alternative needs its own branch before this point, or std::get throws.
  const bool recorded_gone = [&](const std::string& id) {
    return container == nullptr && entry.binding && entry.binding->container_id == id;
  }(std::holds_alternative<PhaseStopUnconfirmed>(phase) ? std::get<PhaseStopUnconfirmed>(phase).container_id
                                                           : std::get<PhaseRemoving>(phase).container_id);
  if (std::holds_alternative<PhaseStopUnconfirmed>(phase)) {
    if (recorded_gone) out.verdict = fault(ActionErrorKind::Unknown, kStopUnconfirmedGone);
    return out;
  }
  // Removing: when the recorded container is verifiably gone (the binding
  // names the phase's container, nothing carries the create label and that
  // id inspects 404), the removal took effect; settle it as the removal
  // itself would have, without sending anything.
  if (recorded_gone) {
    const auto& removing = std::get<PhaseRemoving>(phase);
    out.release_binding = true;
    if (removing.delete_instance) {
      out.remove_entry = true;
      out.verdict = Outcome(deleted_receipt(entry.instance.instance_id));
    } else {
      // The entry itself stays, without a binding. The kind is Unavailable and not Unknown because
      // the outcome is established: the old container is gone and nothing took its place.
      out.verdict = fault(ActionErrorKind::Unavailable, kReplacedStartNothingCreated);
    }
  }
  return out;
}

}  // namespace

// The pointer leads into data.instances and dies with its entry, which reconcile_pending_operation
// erases when it settles a delete.
ActionResult<const Entry*> find_instance(const Data& data, const core::Uuid& instance_id) {
  auto it = data.instances.find(instance_id);
  if (it == data.instances.end()) return std::unexpected(ActionError::missing(std::string(kInstanceMissing)));
  return &it->second;
}

ActionResult<Entry*> find_instance(Data& data, const core::Uuid& instance_id) {
  auto it = data.instances.find(instance_id);
  if (it == data.instances.end()) return std::unexpected(ActionError::missing(std::string(kInstanceMissing)));
  return &it->second;
}

// Walks the operations in map order and stops at the first match. Should an instance have several
// pending, a reconcile call settles at most this one.
std::optional<std::string> find_unfinished_operation(const Data& data, const core::Uuid& instance_id) {
  for (const auto& item : data.operations) {
    if (item.second.instance_id == instance_id && item.second.phase) return item.first;
  }
  return std::nullopt;
}

ActionResult<core::json::Value> instance_json_result(const Instance& instance) {
  try {
    return instance_to_json_value(instance);
  } catch (const std::exception& e) {
    return std::unexpected(ActionError::internal(e.what()));
  }
}

// Serialises the entry as it stands, so it must be refreshed beforehand for the receipt to show
// the run as exited.
ActionResult<core::json::Value> stop_result_with_mode(const Entry& entry, bool forced) {
  auto value = instance_json_result(entry.instance);
  if (!value) return value;
  (*value)["stopMode"] = forced ? "forced" : "exited";
  return value;
}

ActionResult<Verdict> command_stop_verdict(const Entry& entry, const engine::InspectedContainer* container,
                                           std::string_view started_at, const CommandStop& command) {
  const Verdict unverified = fault(ActionErrorKind::Unknown, kCommandStopUnverified);
  if (container == nullptr) return unverified;
  auto started = parse_started_at(container->state.started_at);
  if (!started) return std::unexpected(std::move(started.error()));
  const auto& run = entry.instance.run;
  // The container id alone is not enough, since a restart keeps it and changes only the start
  // time. The run id must match as well, so that the receipt describes the run the command was
  // meant for.
  if (container->id != command.container_id || !*started || **started != started_at || !run ||
      run->run_id != command.run_id) {
    return unverified;
  }
  const auto& s = container->state;
  // This comes before the deadline test, so an exit first seen after deadline_ms still counts as
  // confirmed.
  if (!s.running && !s.restarting && !s.paused && !s.dead && s.status == "exited") {
    auto result = stop_result_with_mode(entry, command.forced);
    if (!result) return Verdict(Outcome(result.error()));
    return Verdict(Outcome(std::move(*result)));
  }
  // At exactly deadline_ms the wait is over. Before that the empty verdict keeps the phase
  // pending, though the settle interval in reconcile_pending_operation can still close it.
  if (core::now_millis() < command.deadline_ms) return Verdict{};
  return Verdict(fault(ActionErrorKind::Unavailable, kCommandStopTimeout));
}

boost::asio::awaitable<ContainerResult> find_container_by_create_id(const DockerContext& context,
                                                                    const engine::EngineClient& client,
                                                                    const Data& data, const core::Uuid& instance_id) {
  auto entry = find_instance(data, instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!(*entry)->binding) co_return std::optional<engine::InspectedContainer>{};
  const Binding binding = *(*entry)->binding;
  const std::string nonce = binding.nonce.str();
  auto listed = co_await engine::list_containers_by_label(client, kCreateLabel, nonce);
  if (!listed) co_return std::unexpected(engine::wrap_engine_error(std::move(listed.error())));
  const std::vector<std::string> ids = std::move(*listed);
  // With A recorded, a list of only B is an error, because the label no longer points to one known
  // container and picking either would be a guess. With A recorded and an empty list, the search
  // goes on and inspects A by id.
  if (ids.size() > 1 || (ids.size() == 1 && binding.container_id && *binding.container_id != ids.front())) {
    co_return std::unexpected(ActionError::unknown(std::string(kDuplicateOwner)));
  }
  if (ids.empty() && !binding.container_id) co_return std::optional<engine::InspectedContainer>{};
  const std::string chosen = binding.container_id ? *binding.container_id : ids.front();
  auto inspected = co_await engine::inspect_container(client, chosen);
  if (!inspected) {
    const auto& e = inspected.error();
    // Only an empty list and a 404 together count as gone. If the label listed the id and the
    // inspection then gives 404, the two answers disagree, and an error keeps the pending
    // operation from being judged on them.
    if (e.kind() == engine::DockerErrorKind::Http && e.status() == 404 && ids.empty()) {
      co_return std::optional<engine::InspectedContainer>{};
    }
    co_return std::unexpected(engine::wrap_engine_error(std::move(inspected.error())));
  }
  // Docker also resolves names and id prefixes, so the full id in the answer is compared.
  if (inspected->id != chosen) co_return std::unexpected(ActionError::unknown(std::string(kInspectIdMismatch)));
  auto owned = engine::check_container_ownership(context.node_id, instance_id, binding.nonce, binding.digest,
                                                 *inspected);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  co_return std::optional<engine::InspectedContainer>(std::move(*inspected));
}

boost::asio::awaitable<ContainerResult> reconcile_pending_operation(const DockerContext& context,
                                                                    const engine::EngineClient& client,
                                                                    const OperationsLock& lock, Data& data,
                                                                    const core::Uuid& instance_id) {
  {
    auto entry = find_instance(data, instance_id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    if (!(*entry)->binding) co_return std::optional<engine::InspectedContainer>{};
  }
  auto found = co_await find_container_by_create_id(context, client, data, instance_id);
  if (!found) co_return found;
  const engine::InspectedContainer* container = *found ? &**found : nullptr;
  Entry& entry = data.instances.find(instance_id)->second;
  const std::optional<std::string> task_id = find_unfinished_operation(data, instance_id);
  std::optional<Phase> phase;
  if (task_id) phase = *data.operations.at(*task_id).phase;
  // Judge on a copy so that an error leaves the ledger as it was.
  Entry derived = entry;
  auto changed = derive_run_state(derived, container);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (!phase) {
    entry = std::move(derived);
    // The refreshed entry is kept in memory either way, but a difference outside the visible
    // fields does not cause a save by itself.
    if (*changed) {
      auto saved = co_await save_under_lock(lock, data);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    co_return found;
  }
  auto judged = judge(derived, *phase, container);
  entry = std::move(derived);
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  // The clock is asked only when judge gave no verdict, so an observed outcome wins even after the
  // interval has passed.
  if (!judged->verdict && context.settle_clock->interval_passed(*task_id, data.operations.at(*task_id))) {
    // Nothing the Engine shows will settle it any more. A create that left
    // no container releases the binding as a refused create does; a late
    // container under the old label is then nobody's and is refused.
    judged->verdict = fault(ActionErrorKind::Unknown, kSettleIntervalPassed);
    judged->release_binding = std::holds_alternative<PhaseCreating>(*phase) && container == nullptr;
  }
  if (!judged->verdict) {
    if (*changed) {
      auto saved = co_await save_under_lock(lock, data);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    co_return found;
  }
  auto op = data.operations.find(*task_id);
  if (op == data.operations.end()) co_return std::unexpected(ActionError::internal("pending operation"));
  // The phase, the result, the binding and the entry all change before the one save below, so the
  // saved ledger does not show a settled operation beside a binding it should have released.
  set_operation_phase(op->second, std::nullopt, 0);
  op->second.result = std::move(*judged->verdict);
  context.settle_clock->forget(*task_id);
  if (judged->release_binding) entry.binding.reset();
  // This destroys what `entry` refers to, so it must follow the binding reset, and `entry` must
  // not be used afterwards.
  if (judged->remove_entry) data.instances.erase(instance_id);
  auto saved = co_await save_under_lock(lock, data);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return found;
}

}  // namespace vantreel::reconcile
