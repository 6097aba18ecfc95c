// The rows of the actions whose areas are not in place yet: their schemas
// and parameter readers are the real ones, their handlers answer that the
// operation is not available. An area that carries an action out declares
// the row itself, beside its handler, and the row leaves this file.
#include "vantreel/worker/pending_actions.hpp"

#include "vantreel/records/action_params.hpp"
#include "vantreel/records/lifecycle_request.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel {
namespace {

using namespace schema;

constexpr std::string_view kNotAvailable = "Docker 插件尚未提供此操作";
constexpr std::string_view kMissingTaskId = "缺少任务 ID";

ActionReply not_available() { co_return std::unexpected(ActionError::unavailable(std::string(kNotAvailable))); }

ActionReply handle_instance_list(ActionEnv&, Empty) { return not_available(); }
ActionReply handle_instance_get(ActionEnv&, Key) { return not_available(); }
ActionReply handle_instance_events_get(ActionEnv&, Key) { return not_available(); }
ActionReply handle_instance_events_save(ActionEnv&, EventsSave) { return not_available(); }
ActionReply handle_instance_save(ActionEnv&, Save) { return not_available(); }
// The seven lifecycle tasks; the host-task rule has given them a task id.
ActionReply handle_lifecycle_task(ActionEnv&, OperationKind, LifecycleRequest) { return not_available(); }
ActionReply handle_instance_force_stop(ActionEnv&, Target) { return not_available(); }
ActionReply handle_instance_resources_get(ActionEnv&, ResourceQuery) { return not_available(); }
ActionReply handle_instance_operation(ActionEnv&, Task) { return not_available(); }

template <OperationKind Kind>
ActionReply lifecycle_task(ActionEnv& env, LifecycleRequest request) {
  if (!env.task_id) return detail::refuse_action(ActionError::invalid(std::string(kMissingTaskId)));
  return handle_lifecycle_task(env, Kind, std::move(request));
}

// ---- Schemas of one action

Value events_save_input() {
  const Fragments& f = fragments();
  Value v = object_schema(
      {"instanceId", "events"},
      obj({{"instanceId", f.uuid},
           {"events", f.event_policy},
           {"resetCircuit", obj({{"type", "boolean"}, {"default", false}})}}));
  return v;
}

Value save_input() {
  const Fragments& f = fragments();
  Value v = object_schema(
      {"name", "config"},
      obj({{"instanceId", f.uuid},
           {"createId", obj({{"type", "string"},
                             {"format", "uuid"},
                             {"not", obj({{"const", "00000000-0000-0000-0000-000000000000"}})},
                             {"description", "仅创建：指定未使用的非全零实例 ID，不可与 instanceId 同传。"}})},
           {"name", obj({{"type", "string"}, {"minLength", u(1)}})},
           {"config", f.config},
           {"expectedEngineId", f.engine_id},
           {"expectedImageId", f.image_id}}));
  v["not"] = obj({{"required", strings({"instanceId", "createId"})}});
  v["if"] = obj({{"anyOf", arr({obj({{"required", strings({"expectedEngineId"})}}),
                                         obj({{"required", strings({"expectedImageId"})}})})}});
  v["then"] = obj({{"required", strings({"createId", "expectedEngineId", "expectedImageId"})}});
  return v;
}

Value stop_input() {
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

Value list_output() {
  const Fragments& f = fragments();
  Value v = open_object_schema({"instances"}, obj({{"instances", array_of(f.instance)}}));
  return v;
}

Value force_stop_output() {
  Value v = object_schema({"accepted"}, obj({{"accepted", obj({{"const", true}})}}));
  return v;
}

Value delete_owned_output() {
  const Fragments& f = fragments();
  Value v = object_schema({"instanceId", "deleted", "containerRemoved", "journalDirectoriesRemoved"},
                                            obj({{"instanceId", f.uuid},
                                                 {"deleted", obj({{"const", true}})},
                                                 {"containerRemoved", type_of("boolean")},
                                                 {"journalDirectoriesRemoved", type_of("integer")}}));
  return v;
}

Value resources_output() {
  const Fragments& f = fragments();
  Value v = object_schema({"sampledAtUnixMs"},
                                         obj({{"sampledAtUnixMs", f.decimal_u64},
                                              {"cpuPercent", obj({{"type", "number"}, {"minimum", u(0)}})},
                                              {"memoryBytes", f.decimal_u64},
                                              {"memoryKind", type_of("string")},
                                              {"taskCount", f.decimal_u64},
                                              {"taskKind", type_of("string")},
                                              {"rxBytes", f.decimal_u64},
                                              {"txBytes", f.decimal_u64},
                                              {"readBytes", f.decimal_u64},
                                              {"writeBytes", f.decimal_u64},
                                              {"limits", f.limits}}));
  return v;
}

Value operation_input() {
  Value v = object_schema({"taskId"}, obj({{"taskId", obj({{"type", "string"}, {"minLength", u(1)}})}}));
  return v;
}

Value operation_output() {
  const Fragments& f = fragments();
  Value v = obj({{"type", "object"}, {"anyOf", arr({f.instance, f.delete_result})}});
  return v;
}

ActionSchemas instance_list_schemas() {
  const Fragments& f = fragments();
  return {f.empty_input, list_output()};
}

ActionSchemas instance_get_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, f.instance};
}

ActionSchemas instance_events_get_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, f.events_result};
}

ActionSchemas instance_events_save_schemas() {
  const Fragments& f = fragments();
  return {events_save_input(), f.events_result};
}

ActionSchemas instance_save_schemas() {
  const Fragments& f = fragments();
  return {save_input(), f.instance};
}

ActionSchemas instance_delete_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, f.delete_result};
}

ActionSchemas instance_start_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, f.instance};
}

ActionSchemas instance_stop_schemas() {
  const Fragments& f = fragments();
  return {stop_input(), f.instance};
}

ActionSchemas instance_kill_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, f.instance};
}

ActionSchemas instance_force_stop_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, force_stop_output()};
}

ActionSchemas instance_restart_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, f.instance};
}

ActionSchemas instance_delete_keep_data_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, f.delete_result};
}

ActionSchemas instance_delete_owned_schemas() {
  const Fragments& f = fragments();
  return {f.key_input, delete_owned_output()};
}

ActionSchemas instance_resources_get_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, resources_output()};
}

ActionSchemas instance_operation_schemas() {
  return {operation_input(), operation_output()};
}

}  // namespace

// ---- The instance records (save, list, get, event policies)

constexpr ActionRow kInstanceListAction =
    action_row<read_empty_params, handle_instance_list>("instance.list", ActionMode::Call, instance_list_schemas);

constexpr ActionRow kInstanceGetAction =
    action_row<read_key_params, handle_instance_get>("instance.get", ActionMode::Call, instance_get_schemas);

constexpr ActionRow kInstanceEventsGetAction =
    action_row<read_key_params, handle_instance_events_get>("instance.events.get", ActionMode::Call, instance_events_get_schemas);

constexpr ActionRow kInstanceEventsSaveAction =
    action_row<read_events_save_input, handle_instance_events_save>("instance.events.save", ActionMode::Call, instance_events_save_schemas);

constexpr ActionRow kInstanceSaveAction =
    action_row<read_save_params, handle_instance_save>("instance.save", ActionMode::Call, instance_save_schemas);

// ---- The lifecycle (tasks and force stop)

constexpr ActionRow kInstanceDeleteAction =
    action_row<read_lifecycle_input_of<OperationKind::Delete>, lifecycle_task<OperationKind::Delete>>("instance.delete", ActionMode::HostTask, instance_delete_schemas);

constexpr ActionRow kInstanceStartAction =
    action_row<read_lifecycle_input_of<OperationKind::Start>, lifecycle_task<OperationKind::Start>>("instance.start", ActionMode::HostTask, instance_start_schemas);

constexpr ActionRow kInstanceStopAction =
    action_row<read_lifecycle_input_of<OperationKind::Stop>, lifecycle_task<OperationKind::Stop>>("instance.stop", ActionMode::HostTask, instance_stop_schemas);

constexpr ActionRow kInstanceKillAction =
    action_row<read_lifecycle_input_of<OperationKind::Kill>, lifecycle_task<OperationKind::Kill>>("instance.kill", ActionMode::HostTask, instance_kill_schemas);

constexpr ActionRow kInstanceForceStopAction =
    action_row<read_force_stop_input, handle_instance_force_stop>("instance.forceStop", ActionMode::Call, instance_force_stop_schemas);

constexpr ActionRow kInstanceRestartAction =
    action_row<read_lifecycle_input_of<OperationKind::Restart>, lifecycle_task<OperationKind::Restart>>("instance.restart", ActionMode::HostTask, instance_restart_schemas);

constexpr ActionRow kInstanceDeleteKeepDataAction =
    action_row<read_lifecycle_input_of<OperationKind::DeleteKeepData>, lifecycle_task<OperationKind::DeleteKeepData>>("instance.deleteKeepData", ActionMode::HostTask, instance_delete_keep_data_schemas);

constexpr ActionRow kInstanceDeleteOwnedAction =
    action_row<read_lifecycle_input_of<OperationKind::DeleteOwned>, lifecycle_task<OperationKind::DeleteOwned>>("instance.deleteOwned", ActionMode::HostTask, instance_delete_owned_schemas);

// ---- Resource sampling

constexpr ActionRow kInstanceResourcesGetAction =
    action_row<read_resource_query, handle_instance_resources_get>("instance.resources.get", ActionMode::Call, instance_resources_get_schemas);

// ---- The lifecycle (tasks and force stop)

// ---- The operation lookup

constexpr ActionRow kInstanceOperationAction =
    action_row<read_task_params, handle_instance_operation>("instance.operation", ActionMode::Call, instance_operation_schemas);

}  // namespace vantreel
