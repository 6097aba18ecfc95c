/*
 * Carries out one admitted lifecycle operation on an instance's container. The kind picks the
 * path: deletes, stops and kills go straight to their branch functions, while start and restart
 * first validate the configuration and limits and then share one start path. That path reuses,
 * replaces or creates the container, starts it and judges from a fresh inspection whether a new
 * run began. A phase is recorded in the ledger before each create or start request and cleared
 * once the outcome is known, so an early return with an unknown error leaves the phase in place.
 * StartWork carries the request, the copied configuration and the limits through these steps.
 */
#include "vantreel/lifecycle/executor.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ombrel/async.hpp"
#include "branches.hpp"
#include "start_anchor.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/lifecycle/recorded_container.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/recipe/container.hpp"
#include "vantreel/recipe/limits.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/context_tasks.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/terminal/capture.hpp"
#include "vantreel/terminal/journal_delete.hpp"
#include "vantreel/terminal/startup.hpp"

namespace vantreel::lifecycle {

using recipe::ContainerSpec;
using recipe::EngineLimits;
using recipe::build_container_spec;
using recipe::build_create_body;
using recipe::check_create_warnings;
using recipe::check_engine_limit_support;
using recipe::check_inspect_before_start;
using recipe::check_inspected_limits;
using recipe::container_name;
using recipe::validate_running_limits;

using reconcile::derive_run_state;
using reconcile::find_container_by_create_id;
using reconcile::find_instance;
using reconcile::instance_json_result;
using reconcile::is_container_settled_stopped;
using reconcile::parse_started_at;

using terminal::JournalWriter;
using terminal::StartAnchor;
using terminal::StartupBuffer;
using terminal::confirm_start_for_capture;
using terminal::journal_generation_dir;
using terminal::startup_capture_task;
using terminal::with_startup_reader;

using operations::ExecutorCall;
using operations::config_digest;
using operations::kNoPhase;
using operations::record_operation_phase;
using operations::settle_failed_operation;

namespace {

namespace asio = boost::asio;
using core::json::Value;
using namespace std::chrono_literals;

// Bounds the wait for capture confirmation, which happens after the container has started. Running
// out of time costs the terminal capture only, not the start.
constexpr auto kConfirmLimit = 2s;

// The copy supplies the terminating null that fputs needs and a string_view does not promise. The
// newline is joined on first so that message and line end go out in one call.
void warn(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

ActionError unknown_text(std::string message) { return ActionError::unknown(std::move(message)); }

// A cpu_cores value that is present but empty counts as no limit. With no other limit set,
// cpu_cores "0-1" gives true and cpu_cores "" gives false, which skips the engine probe and the
// limit checks.
bool is_limited(const Config& config) {
  return config.limits.any_set() || (config.cpu_cores && !config.cpu_cores->empty());
}

// What one start works with across its waits.
struct StartWork {
  ExecutorCall call;
  Config config;  // copied, so that ledger saves do not change what is started
  // Set from is_limited. It turns on the engine capability probe, the check of create warnings and
  // the comparison of inspected limits.
  bool limited = false;
  // Holds defaults until validate_running_limits has accepted the configuration; it must be filled
  // before start_branch runs.
  EngineLimits limits;
};

// Looks the entry up anew on each call, so that callers need not hold a reference across a wait.
// The id must be present, which execute_lifecycle_operation checks with find_instance before any
// StartWork exists.
Entry& entry_of(StartWork& work) { return work.call.data.instances.at(work.call.request.instance_id); }

// The start request, with the attach read into the buffer meanwhile.
asio::awaitable<ActionResult<StartObservation>> start_with_attach(StartWork& work, std::string container_id,
                                                                  std::optional<StartupBuffer>& buffer) {
  // An asio awaitable does not run until it is awaited, so no start request has been sent at this
  // point. That lets the reader below be put in place around it.
  auto start = start_recorded_container(work.call.client, std::move(container_id), work.call.data,
                                        work.call.context, work.call.request.instance_id);
  // Without an attach there is nothing to read, but the container is still started.
  if (!buffer) co_return co_await std::move(start);
  auto observed = co_await with_startup_reader(*buffer, std::move(start));
  co_return observed;
}

// Two kinds of failure become one empty result: the outer optional is empty when the deadline
// passed, the inner one when the confirmation itself gave no writer.
asio::awaitable<std::optional<JournalWriter>> confirm_within_limit(const StartAnchor& anchor, const Run& run,
                                                                   const std::filesystem::path& dir,
                                                                   const engine::EngineClient& client,
                                                                   const OperationsLock& lock) {
  auto confirm = confirm_start_for_capture(anchor, run, dir, client, lock);
  const std::chrono::steady_clock::duration limit = kConfirmLimit;
  auto confirmed = co_await ombrel::with_deadline(std::move(confirm), limit, ombrel::join_on_timeout);
  if (!confirmed) co_return std::nullopt;
  co_return std::move(*confirmed);
}

// The start confirmation, with the attach read into the buffer meanwhile.
asio::awaitable<std::optional<JournalWriter>> confirm_with_attach(const StartAnchor& anchor, const Run& run,
                                                                  const std::filesystem::path& dir,
                                                                  const engine::EngineClient& client,
                                                                  const OperationsLock& lock, StartupBuffer& buffer) {
  // The deadline sits inside the reader, so output keeps being read into the buffer for as long as
  // the confirmation takes.
  auto confirm = confirm_within_limit(anchor, run, dir, client, lock);
  auto writer = co_await with_startup_reader(buffer, std::move(confirm));
  co_return writer;
}

// Hands the new run to the terminal capture, or drops what the anchor held.
asio::awaitable<void> hand_off_terminal(StartWork& work, std::optional<StartAnchor>& anchor,
                                        std::optional<StartupBuffer>& buffer) {
  // Either one missing means that no attach was opened. start_container_of has already warned
  // about that, so this returns silently.
  if (!anchor || !buffer) co_return;
  // A copy, because the entry may change during the waits below. The caller has checked that a run
  // is present.
  const Run run = *entry_of(work).instance.run;
  const std::filesystem::path dir =
      journal_generation_dir(work.call.context.paths.terminal_dir, work.call.request.instance_id, run.run_id);
  auto writer = co_await confirm_with_attach(*anchor, run, dir, work.call.client, work.call.lock, *buffer);
  // A run that cannot be confirmed goes on without startup capture. The start is still reported as
  // successful, and the warning is the only trace.
  if (!writer) {
    warn(fmt::format(fmt::runtime(kHandOffWarning), run.run_id.str()));
    co_return;
  }
  auto task = startup_capture_task(run, std::move(*buffer), dir, std::move(*writer), work.call.client);
  // A moved-from value leaves the optional engaged. Resetting it keeps the caller's buffer from
  // looking usable once the task owns the contents.
  buffer.reset();
  const ombrel::Executor executor = co_await asio::this_coro::executor;
  // The capture runs as a background task, so the start's answer does not wait for it to end.
  // Failures handed back by spawn are printed and do not change that answer.
  const auto failures = background_tasks(work.call.context).spawn(executor, std::move(task));
  for (const std::string& failure : failures) warn(fmt::format(fmt::runtime(kCaptureFailedWarning), failure));
}

// After a create that failed: a definite refusal with no container carrying
// this nonce's label is settled; anything else stays pending.
asio::awaitable<ActionError> judge_failed_create(StartWork& work, const engine::DockerError& error) {
  const std::string unknown = std::string(kCreateUnknown) + engine::to_string(error);
  // After an indefinite error, such as a lost reply, the engine may still have created the
  // container, so the phase must stay recorded.
  if (!error.is_definite()) co_return unknown_text(unknown);
  // The search below proves something only on the engine this ledger is bound to; finding nothing
  // on another engine would not show that the create failed.
  auto bound = co_await ensure_bound_engine(work.call.client, work.call.data.engine);
  if (!bound) co_return unknown_text(unknown);
  auto found = co_await find_container_by_create_id(work.call.context, work.call.client, work.call.data,
                                                    work.call.request.instance_id);
  // A failed search and a container that was found both rule out a settled failure. Only a search
  // that succeeded and came back empty goes on.
  if (!found || *found) co_return unknown_text(unknown);
  // No container carries this nonce, so the binding describes nothing. It is dropped before the
  // settlement, which is given the same ledger data.
  entry_of(work).binding.reset();
  co_return co_await settle_failed_operation(work.call.lock, work.call.data, work.call.task_id, error);
}

// Creates the container; its confirmed inspection.
asio::awaitable<ActionResult<engine::InspectedContainer>> create_instance_container(StartWork& work,
                                                                                    const std::string& digest) {
  ExecutorCall& call = work.call;
  const core::Uuid nonce = core::Uuid::v4();
  // The binding is stored before the create request and without a container id. If the reply is
  // lost, the nonce in the labels still lets the container be found. A limited container begins as
  // resource_unverified, and start_container_of clears that once the engine shows the requested
  // limits.
  entry_of(work).binding = Binding{nonce, digest, std::nullopt, work.limited};
  const std::optional<Phase> next_phase = Phase(PhaseCreating{});
  // If the phase cannot be recorded, nothing has been sent to the engine yet and the operation
  // ends here.
  auto announced = co_await record_operation_phase(call.lock, call.data, call.task_id, next_phase);
  if (!announced) co_return std::unexpected(std::move(announced.error()));

  engine::Labels labels = engine::build_owner_labels(call.context.node_id, call.request.instance_id, nonce, digest);
  const ContainerSpec spec = build_container_spec(work.config, std::move(labels), work.limits);
  auto body = engine::write_create_body(build_create_body(spec));
  const std::string name = container_name(call.context.node_id, call.request.instance_id);
  // Only a starting value; both paths below replace it.
  engine::EngineResult<engine::Created> created = std::unexpected(engine::DockerError::invalid(""));
  if (!body) {
    // A body that cannot be written takes the same route as a create refused by the engine, so
    // judge_failed_create also clears the binding and phase in this case.
    created = std::unexpected(std::move(body.error()));
  } else {
    std::string bytes = std::move(*body);
    created = co_await engine::create_container(call.client, name, std::move(bytes));
  }
  if (!created) {
    ActionError failure = co_await judge_failed_create(work, created.error());
    co_return std::unexpected(std::move(failure));
  }

  // The container exists from here on. The failures up to the phase record return with the
  // creating phase still set, because the container is not yet tied to the binding by id.
  const std::string id = created->id;
  auto bound = co_await ensure_bound_engine(call.client, call.data.engine);
  if (!bound) co_return std::unexpected(unknown_text(std::string(kCreatedUnverified) + bound.error().message));
  auto inspected = co_await engine::inspect_container(call.client, id);
  if (!inspected) {
    co_return std::unexpected(unknown_text(std::string(kCreatedUnverified) + engine::to_string(inspected.error())));
  }
  auto owned = engine::check_container_ownership(call.context.node_id, call.request.instance_id, nonce, digest,
                                                 *inspected);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  // The id from the create reply and the id from the inspection must agree before either is
  // written to the ledger.
  if (inspected->id != id) co_return std::unexpected(unknown_text(std::string(kCreatedIdMismatch)));
  // Fetched again after the waits. Comparing the nonce prevents this container's id from being
  // written into a binding made for another create.
  auto& binding = entry_of(work).binding;
  if (!binding || binding->nonce != nonce) co_return std::unexpected(ActionError::internal("created binding"));
  // Set before the phase is cleared, so that the ledger does not record a finished create without
  // its container id.
  binding->container_id = id;
  auto settled = co_await record_operation_phase(call.lock, call.data, call.task_id, kNoPhase);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  // Checked after the phase is cleared, because the container is already known and bound. A
  // refusal leaves resource_unverified set, so binding_differs makes the next start replace this
  // container rather than use it.
  if (work.limited) {
    auto warnings = check_create_warnings(created->warnings);
    if (!warnings) co_return std::unexpected(std::move(warnings.error()));
  }
  co_return std::move(*inspected);
}

// Pre-start checks, anchors, the start and the judgement of the new generation.
asio::awaitable<ActionResult<Value>> start_container_of(StartWork& work, engine::InspectedContainer container) {
  ExecutorCall& call = work.call;
  auto before = parse_started_at(container.state.started_at);
  if (!before) co_return std::unexpected(std::move(before.error()));
  const auto& s = container.state;
  // start_branch passes on only a container that was not active or one just created. Activity seen
  // here therefore came from elsewhere, and this operation must not claim it.
  if (s.running || s.restarting || s.paused) co_return std::unexpected(unknown_text(std::string(kStartedByOther)));
  auto checked = check_inspect_before_start(container, work.config);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The limits reported by the engine must match those requested before the mark is removed. On a
  // mismatch the mark stays, and the next start deletes and recreates the container.
  if (work.limited) {
    auto limits = check_inspected_limits(work.limits, container.limits);
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    auto& binding = entry_of(work).binding;
    if (!binding) co_return std::unexpected(ActionError::internal("confirmed binding"));
    binding->resource_unverified = false;
  }

  // Opened before the start request, so that the attach is already in place when the first output
  // appears. Failing to open it does not stop the start.
  std::optional<StartAnchor> anchor = co_await open_start_anchors_within(container, call.client);
  std::optional<StartupBuffer> buffer;
  if (anchor && anchor->attach) {
    buffer.emplace(std::move(*anchor->attach));
    // The stream now belongs to the buffer. The anchor itself is kept, since hand_off_terminal
    // needs it to confirm the run.
    anchor->attach.reset();
  } else {
    warn(kAnchorWarning);
  }

  PhaseStarting starting;
  // The earlier start time goes into the phase, so the ledger holds the value that a new
  // generation must differ from.
  starting.before = *before;
  const std::optional<Phase> next_phase = Phase(starting);
  auto announced = co_await record_operation_phase(call.lock, call.data, call.task_id, next_phase);
  if (!announced) co_return std::unexpected(std::move(announced.error()));
  auto observed = co_await start_with_attach(work, container.id, buffer);
  // Errors from here to the judgement below leave the starting phase recorded, since the request
  // may have taken effect.
  if (!observed) co_return std::unexpected(std::move(observed.error()));
  if (!observed->container) co_return std::unexpected(unknown_text(std::string(kNewGenerationUnknown)));
  const engine::InspectedContainer& found = *observed->container;
  auto started = parse_started_at(found.state.started_at);
  if (!started) co_return std::unexpected(std::move(started.error()));
  Entry& entry = entry_of(work);
  auto derived = derive_run_state(entry, &found);
  if (!derived) co_return std::unexpected(unknown_text(std::move(derived.error().message)));
  // A changed start time marks a new generation. If it was 10:00:00 before and is 10:05:00 now,
  // the container was started in between; if both are 10:00:00, it was not. A restarting container
  // is still in flux and does not count.
  const bool new_generation = *started != *before && !found.state.restarting;

  // Success needs all three: the engine accepted the request, a start time is present and that
  // time is new.
  if (observed->start && *started && new_generation) {
    auto cleared = co_await record_operation_phase(call.lock, call.data, call.task_id, kNoPhase);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    // The running container is compared with the configuration once more. The phase is already
    // cleared, so a mismatch here returns an unknown error without leaving the operation pending.
    auto again = check_inspect_before_start(found, work.config);
    if (!again) {
      co_return std::unexpected(
          unknown_text(fmt::format(fmt::runtime(kNewGenerationCheckFailed), again.error().message)));
    }
    // Capture is set up only if the recorded run is exactly this container and this start time.
    // Exited is accepted too, because a short-lived process can end before the inspection while
    // its output is already in the buffer.
    const auto& run = entry.instance.run;
    if (run && run->container_id == found.id && run->started_at == **started &&
        (run->state == InstanceState::Running || run->state == InstanceState::Exited)) {
      co_await hand_off_terminal(work, anchor, buffer);
    }
    // The entry is looked up again because the hand-off may have waited.
    co_return instance_json_result(entry_of(work).instance);
  }
  // The request failed, yet the start time moved. The new run cannot be credited to this request,
  // so the phase is cleared but the answer is an unknown error instead of the instance.
  if (!observed->start && new_generation) {
    auto cleared = co_await record_operation_phase(call.lock, call.data, call.task_id, kNoPhase);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return std::unexpected(unknown_text(std::string(kNewGenerationNotOurs)));
  }
  // Same start time, container at rest and a failed request together show that nothing happened,
  // so the failure can be settled with the engine's own error.
  if (*started == *before && is_container_settled_stopped(found) && !observed->start) {
    co_return std::unexpected(
        co_await settle_failed_operation(call.lock, call.data, call.task_id, observed->start.error()));
  }
  // What remains is contradictory, for example an accepted start whose start time did not change.
  // The phase stays recorded.
  co_return std::unexpected(unknown_text(std::string(kNewGenerationUnknown)));
}

// Decides from the container's state: restarting is refused, running or paused is answered without
// a start request, and anything else is started, after being replaced if its binding no longer
// fits.
asio::awaitable<ActionResult<Value>> start_branch(StartWork& work, std::optional<engine::InspectedContainer> container) {
  ExecutorCall& call = work.call;
  if (container && container->state.restarting) {
    co_return std::unexpected(ActionError::unavailable(std::string(kContainerRestarting)));
  }
  // Starting an active instance succeeds without touching the engine, provided the container still
  // matches the configuration and, when limited, its limits were verified and are unchanged.
  if (container && (container->state.running || container->state.paused)) {
    auto checked = check_inspect_before_start(*container, work.config);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (work.limited) {
      const auto& binding = entry_of(work).binding;
      if (binding && binding->resource_unverified) {
        co_return std::unexpected(ActionError::unavailable(std::string(kRunningLimitsUnverified)));
      }
      if (!check_inspected_limits(work.limits, container->limits)) {
        co_return std::unexpected(ActionError::unavailable(std::string(kRunningLimitsDiffer)));
      }
    }
    co_return instance_json_result(entry_of(work).instance);
  }
  const std::string digest = config_digest(work.config);
  // The container was built for another configuration or its limits were never verified, so it is
  // deleted and built anew. The final false keeps the instance itself.
  if (container && binding_differs(entry_of(work).binding, digest)) {
    auto removed = co_await delete_own_stopped_container(*container, call.context, call.lock, call.data, call.client,
                                                         call.task_id, call.request.instance_id, false);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    // Emptied so that the next block creates the replacement.
    container.reset();
  }
  if (!container) {
    auto created = co_await create_instance_container(work, digest);
    if (!created) co_return std::unexpected(std::move(created.error()));
    container = std::move(*created);
  }
  co_return co_await start_container_of(work, std::move(*container));
}

}  // namespace

// True means that the container may not be reused. Even with an equal digest, a binding still
// marked resource_unverified gives true, as does having no binding at all.
bool binding_differs(const std::optional<Binding>& binding, std::string_view digest) {
  return !binding || binding->digest != digest || binding->resource_unverified;
}

asio::awaitable<ActionResult<Value>> execute_lifecycle_operation(ExecutorCall call) {
  auto entry = find_instance(call.data, call.request.instance_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (call.kind == OperationKind::Delete || call.kind == OperationKind::DeleteKeepData ||
      call.kind == OperationKind::DeleteOwned) {
    co_return co_await delete_branch(call);
  }
  const bool on_run = call.kind == OperationKind::Stop || call.kind == OperationKind::Kill;
  // Stop and kill act on one particular run, so check_target_run has to accept the request before
  // either branch is entered.
  if (on_run) {
    auto target = check_target_run(call);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (call.kind == OperationKind::Kill) co_return co_await kill_branch(call, *target);
    // Non-empty stop input selects the command stop; empty input goes to the engine's stop.
    if (!call.request.stop_input.empty()) co_return co_await command_stop_branch(call, *target);
    // The last argument selects what comes back: false expects an answer for the caller, true
    // expects the stopped container in restart_with. The checks after each call turn a missing
    // value into an internal error.
    auto stopped = co_await engine_stop_branch(call, *target, false);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    if (!stopped->answer) co_return std::unexpected(ActionError::internal("stop answer"));
    co_return std::move(*stopped->answer);
  }
  if (call.kind != OperationKind::Start && call.kind != OperationKind::Restart) {
    co_return std::unexpected(ActionError::unavailable(std::string(kKindNotAvailable)));
  }
  StartWork work{call, (*entry)->instance.config, false, {}};
  work.limited = is_limited(work.config);
  // All validation and the capability probe come before the restart branch stops anything, so a
  // bad configuration or an unsupported limit fails while the old run is still up.
  auto valid = validate_instance_config(work.config);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  auto limits = validate_running_limits(work.config.limits);
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  work.limits = *limits;
  // Without limits the engine's capabilities do not matter, and the probe is skipped.
  if (work.limited) {
    auto probed = co_await verify_bound_engine(call.client, call.data.engine);
    if (!probed) co_return std::unexpected(std::move(probed.error()));
    if (work.config.cpu_cores && !work.config.cpu_cores->empty() && !probed->capabilities.cpuset) {
      co_return std::unexpected(ActionError::unavailable(std::string(kNoCpusetSupport)));
    }
    auto supported = check_engine_limit_support(work.limits, probed->capabilities);
    if (!supported) co_return std::unexpected(std::move(supported.error()));
  }
  if (call.kind == OperationKind::Restart) {
    auto target = check_target_run(call);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto stopped = co_await engine_stop_branch(call, *target, true);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    if (!stopped->restart_with) co_return std::unexpected(ActionError::internal("restart container"));
    // The container just stopped enters the same path as a plain start, so a restart also replaces
    // it when the configuration has changed.
    std::optional<engine::InspectedContainer> found = std::move(stopped->restart_with);
    co_return co_await start_branch(work, std::move(found));
  }
  // The container found at admission, copied out of the call. Empty means there is none, and
  // start_branch then creates one.
  std::optional<engine::InspectedContainer> admitted = call.container;
  co_return co_await start_branch(work, std::move(admitted));
}

}  // namespace vantreel::lifecycle
