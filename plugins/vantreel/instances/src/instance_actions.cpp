// instance.save, instance.events.get and instance.events.save.
#include "vantreel/instances/actions.hpp"
#include "vantreel/instances/events.hpp"
#include "vantreel/instances/save.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel::instances {
namespace {

using namespace schema;

ActionReply handle_instance_save(ActionEnv& env, Save params) {
  co_return co_await run_instance_save(*env.context, std::move(params));
}

ActionReply handle_instance_events_get(ActionEnv& env, Key params) {
  co_return co_await get_instance_events(*env.context, params.instance_id);
}

ActionReply handle_instance_events_save(ActionEnv& env, EventsSave params) {
  co_return co_await save_event_settings(*env.context, params.instance_id, params.events, params.reset_circuit);
}

// ---- Schemas of one action

Value events_save_input() {
  const Fragments& f = fragments();
  // Both keys are required because a save replaces the stored policy as a whole. resetCircuit may
  // be left out; its default of false keeps the circuit state as it is.
  Value v = object_schema(
      {"instanceId", "events"},
      obj({{"instanceId", f.uuid},
           {"events", f.event_policy},
           {"resetCircuit", obj({{"type", "boolean"}, {"default", false}})}}));
  return v;
}

Value save_input() {
  const Fragments& f = fragments();
  // Neither id is required: with instanceId the request changes that instance, with createId it
  // creates under the given id, and with neither it creates under a random one.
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
  // Fails only when both ids are present; one of them, or none, passes.
  v["not"] = obj({{"required", strings({"instanceId", "createId"})}});
  // Matches as soon as one expected id is present, and `then` demands the rest. With
  // expectedEngineId alone the condition holds and the request fails for want of expectedImageId
  // and createId. There is no `else`, so an ordinary save is unaffected. As createId becomes
  // required here, the `not` above also rules out instanceId.
  v["if"] = obj({{"anyOf", arr({obj({{"required", strings({"expectedEngineId"})}}),
                                         obj({{"required", strings({"expectedImageId"})}})})}});
  v["then"] = obj({{"required", strings({"createId", "expectedEngineId", "expectedImageId"})}});
  return v;
}

// Get and save share one result schema because both answer with events_view.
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

}  // namespace

// The reader and the handler are template arguments, so each row fixes its pair at compile time;
// the schema function is passed along and builds its JSON when called.
constexpr ActionRow kInstanceEventsGetAction =
    action_row<read_key_params, handle_instance_events_get>("instance.events.get", ActionMode::Call, instance_events_get_schemas);

constexpr ActionRow kInstanceEventsSaveAction =
    action_row<read_events_save_input, handle_instance_events_save>("instance.events.save", ActionMode::Call, instance_events_save_schemas);

constexpr ActionRow kInstanceSaveAction =
    action_row<read_save_params, handle_instance_save>("instance.save", ActionMode::Call, instance_save_schemas);

}  // namespace vantreel::instances
