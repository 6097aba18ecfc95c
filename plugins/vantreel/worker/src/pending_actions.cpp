// The rows of the actions whose areas are not in place yet: their schemas
// and parameter readers are the real ones, their handlers answer that the
// operation is not available. An area that carries an action out declares
// the row itself, beside its handler, and the row leaves this file.
#include "vantreel/worker/pending_actions.hpp"

#include "vantreel/records/action_params.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel {
namespace {

using namespace schema;

constexpr std::string_view kNotAvailable = "Docker 插件尚未提供此操作";

ActionReply not_available() { co_return std::unexpected(ActionError::unavailable(std::string(kNotAvailable))); }

ActionReply handle_instance_force_stop(ActionEnv&, Target) { return not_available(); }
ActionReply handle_instance_resources_get(ActionEnv&, ResourceQuery) { return not_available(); }
ActionReply handle_image_pull(ActionEnv&, Pull) { return not_available(); }
ActionReply handle_image_remove(ActionEnv&, Remove) { return not_available(); }
ActionReply handle_image_list(ActionEnv&, Empty) { return not_available(); }

// ---- Schemas of one action

Value force_stop_output() {
  Value v = object_schema({"accepted"}, obj({{"accepted", obj({{"const", true}})}}));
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

Value pull_input() {
  const Fragments& f = fragments();
  Value v = object_schema({"reference"}, obj({{"reference", f.image_reference},
                                                       {"update", obj({{"type", "boolean"}, {"default", false}})},
                                                       {"engineId", f.engine_id}}));
  v["if"] = obj({{"required", strings({"update"})}, {"properties", obj({{"update", obj({{"const", true}})}})}});
  v["then"] = obj({{"required", strings({"engineId"})}});
  return v;
}

Value pull_output() {
  Value v = object_schema({"reference", "id", "platform", "alreadyInstalled", "updated", "digests"},
                                    obj({{"reference", type_of("string")},
                                         {"id", type_of("string")},
                                         {"platform", obj({{"const", "linux/amd64"}})},
                                         {"alreadyInstalled", type_of("boolean")},
                                         {"updated", type_of("boolean")},
                                         {"digests", array_of(type_of("string"))}}));
  return v;
}

Value remove_input() {
  const Fragments& f = fragments();
  Value v = object_schema({"reference", "engineId", "expectedImageId"},
                                     obj({{"reference", f.image_reference},
                                          {"engineId", f.engine_id},
                                          {"expectedImageId", f.image_id}}));
  return v;
}

Value remove_output() {
  const Fragments& f = fragments();
  Value v = object_schema({"reference", "engineId", "id", "removed"},
                                      obj({{"reference", type_of("string")},
                                           {"engineId", f.engine_id},
                                           {"id", type_of("string")},
                                           {"removed", obj({{"const", true}})}}));
  return v;
}

Value list_images_output() {
  Value v = open_object_schema(
      {"images"}, obj({{"images", array_of(open_object_schema({"id", "tags"},
                                                              obj({{"id", type_of("string")},
                                                                   {"tags", array_of(type_of("string"))}})))}}));
  return v;
}

ActionSchemas instance_force_stop_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, force_stop_output()};
}

ActionSchemas instance_resources_get_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, resources_output()};
}

ActionSchemas image_pull_schemas() {
  return {pull_input(), pull_output()};
}

ActionSchemas image_remove_schemas() {
  return {remove_input(), remove_output()};
}

ActionSchemas image_list_schemas() {
  const Fragments& f = fragments();
  return {f.empty_input, list_images_output()};
}

}  // namespace

// ---- The lifecycle (force stop)

constexpr ActionRow kInstanceForceStopAction =
    action_row<read_force_stop_input, handle_instance_force_stop>("instance.forceStop", ActionMode::Call, instance_force_stop_schemas);

// ---- Resource sampling

constexpr ActionRow kInstanceResourcesGetAction =
    action_row<read_resource_query, handle_instance_resources_get>("instance.resources.get", ActionMode::Call, instance_resources_get_schemas);

// ---- Images

constexpr ActionRow kImagePullAction =
    action_row<read_image_pull_params, handle_image_pull>("image.pull", ActionMode::HostTask, image_pull_schemas);

constexpr ActionRow kImageRemoveAction =
    action_row<read_image_remove_params, handle_image_remove>("image.remove", ActionMode::HostTask, image_remove_schemas);

constexpr ActionRow kImageListAction =
    action_row<read_empty_params, handle_image_list>("image.list", ActionMode::Call, image_list_schemas);

}  // namespace vantreel
