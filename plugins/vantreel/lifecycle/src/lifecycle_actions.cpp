// The seven lifecycle tasks: the operations area's admission and settlement
// with this area's executor behind them; and instance.forceStop, which the
// stop control hands to a waiting stop.
#include "vantreel/lifecycle/actions.hpp"
#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/lifecycle/stop_control.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/lifecycle_request.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel::lifecycle {

using operations::run_lifecycle_task;

namespace {

using namespace schema;

constexpr std::string_view kMissingTaskId = "缺少任务 ID";

// The host-task rule has given every lifecycle task a task id.
ActionReply handle_lifecycle_task(ActionEnv& env, OperationKind kind, LifecycleRequest request) {
  // Dereferenced without a test here because lifecycle_task, the only caller, has already refused
  // a missing id.
  std::string task_id = *env.task_id;
  co_return co_await run_lifecycle_task(env.context, std::move(task_id), kind, std::move(request), env.tasks,
                                        lifecycle_executor(stop_control_slot(env)));
}

// Taking the kind as a template argument gives each kind its own function with the same signature,
// which the action rows below can name at compile time. This is a plain function, not a coroutine,
// so the task id is checked before the handler coroutine is created.
template <OperationKind Kind>
ActionReply lifecycle_task(ActionEnv& env, LifecycleRequest request) {
  if (!env.task_id) return detail::refuse_action(ActionError::invalid(std::string(kMissingTaskId)));
  return handle_lifecycle_task(env, Kind, std::move(request));
}

// Passes the request to the stop control instead of running an operation of its own, so it needs
// no task id. run_id is dereferenced untested; read_force_stop_input has to supply it.
ActionReply handle_instance_force_stop(ActionEnv& env, Target params) {
  const std::shared_ptr<StopControlSlot> stops = stop_control_slot(env);
  if (!stops) co_return std::unexpected(ActionError::internal(std::string(kNoStopControlSlot)));
  co_return co_await request_force_stop(*stops, params.instance_id, *params.run_id);
}

// ---- Schemas of one action

Value stop_input() {
  // stopInput is left out of the required names, so a plain stop needs only the two ids. JSON
  // Schema counts maxLength in characters while the description limits bytes: 2000 characters of
  // three bytes each pass this bound but take 6000 bytes.
  const Fragments& f = fragments();
  Value v = object_schema(
      {"instanceId", "runId"},
      obj({{"instanceId", f.uuid},
           {"runId", f.uuid},
           {"stopInput", obj({{"type", "string"},
                              {"maxLength", u(4096)},
                              {"description",
                               "主终端原样输入，UTF-8 不超过 4096 字节且不含空字符；Ctrl+C 传单字节 0x03，不附加回车。"
                               "留空使用 Engine 停止。"}})}}));
  return v;
}

// Unlike the other two deletes, this one also reports whether a container was removed and how many
// journal directories went. deleted can only be true, since a failure is returned as an error.
Value delete_owned_output() {
  const Fragments& f = fragments();
  Value v = object_schema({"instanceId", "deleted", "containerRemoved", "journalDirectoriesRemoved"},
                                            obj({{"instanceId", f.uuid},
                                                 {"deleted", obj({{"const", true}})},
                                                 {"containerRemoved", type_of("boolean")},
                                                 {"journalDirectoriesRemoved", type_of("integer")}}));
  return v;
}

ActionSchemas instance_delete_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, f.delete_result};
}

// Start takes the key input, because it has no existing run to match. Kill and restart take the
// target input, which their check_target_run step relies on.
ActionSchemas instance_start_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, f.instance};
}

// The only input built here and not taken from the shared fragments, because stop alone accepts
// stopInput.
ActionSchemas instance_stop_schemas() {
  const Fragments& f = fragments();
  return {stop_input(), f.instance};
}

ActionSchemas instance_kill_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, f.instance};
}

ActionSchemas instance_restart_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, f.instance};
}

// The same schemas as instance.delete; the two differ only in the operation kind bound in their
// rows.
ActionSchemas instance_delete_keep_data_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, f.delete_result};
}

ActionSchemas instance_delete_owned_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, delete_owned_output()};
}

// accepted has no false form: a force stop that is refused comes back as an error.
Value force_stop_output() {
  Value v = object_schema({"accepted"}, obj({{"accepted", obj({{"const", true}})}}));
  return v;
}

ActionSchemas instance_force_stop_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, force_stop_output()};
}

}  // namespace

// A row ties the action name to its input reader, handler, mode and schemas. The kind appears
// twice and must be the same in both places, otherwise input read by the rules of one operation
// would be run as another.
constexpr ActionRow kInstanceDeleteAction =
    action_row<read_lifecycle_input_of<OperationKind::Delete>, lifecycle_task<OperationKind::Delete>>("instance.delete", ActionMode::HostTask, instance_delete_schemas);

constexpr ActionRow kInstanceStartAction =
    action_row<read_lifecycle_input_of<OperationKind::Start>, lifecycle_task<OperationKind::Start>>("instance.start", ActionMode::HostTask, instance_start_schemas);

constexpr ActionRow kInstanceStopAction =
    action_row<read_lifecycle_input_of<OperationKind::Stop>, lifecycle_task<OperationKind::Stop>>("instance.stop", ActionMode::HostTask, instance_stop_schemas);

constexpr ActionRow kInstanceKillAction =
    action_row<read_lifecycle_input_of<OperationKind::Kill>, lifecycle_task<OperationKind::Kill>>("instance.kill", ActionMode::HostTask, instance_kill_schemas);

// Runs as a direct call and not as a host task, so it can reach the stop control while a stop task
// is still waiting.
constexpr ActionRow kInstanceForceStopAction =
    action_row<read_force_stop_input, handle_instance_force_stop>("instance.forceStop", ActionMode::Call, instance_force_stop_schemas);

// Restart uses the same handler as start. The executor adds the target check and the stop before
// joining the start path.
constexpr ActionRow kInstanceRestartAction =
    action_row<read_lifecycle_input_of<OperationKind::Restart>, lifecycle_task<OperationKind::Restart>>("instance.restart", ActionMode::HostTask, instance_restart_schemas);

constexpr ActionRow kInstanceDeleteKeepDataAction =
    action_row<read_lifecycle_input_of<OperationKind::DeleteKeepData>, lifecycle_task<OperationKind::DeleteKeepData>>("instance.deleteKeepData", ActionMode::HostTask, instance_delete_keep_data_schemas);

constexpr ActionRow kInstanceDeleteOwnedAction =
    action_row<read_lifecycle_input_of<OperationKind::DeleteOwned>, lifecycle_task<OperationKind::DeleteOwned>>("instance.deleteOwned", ActionMode::HostTask, instance_delete_owned_schemas);

}  // namespace vantreel::lifecycle
