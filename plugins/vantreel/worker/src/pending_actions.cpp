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

ActionSchemas instance_force_stop_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, force_stop_output()};
}

ActionSchemas instance_resources_get_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, resources_output()};
}

}  // namespace

// ---- The lifecycle (force stop)

constexpr ActionRow kInstanceForceStopAction =
    action_row<read_force_stop_input, handle_instance_force_stop>("instance.forceStop", ActionMode::Call, instance_force_stop_schemas);

// ---- Resource sampling

constexpr ActionRow kInstanceResourcesGetAction =
    action_row<read_resource_query, handle_instance_resources_get>("instance.resources.get", ActionMode::Call, instance_resources_get_schemas);

}  // namespace vantreel
