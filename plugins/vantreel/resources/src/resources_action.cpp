// instance.resources.get: one sample of the run the query names, under the
// sampling deadline.
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/schemas.hpp"
#include "vantreel/resources/actions.hpp"
#include "vantreel/resources/sampling.hpp"

namespace vantreel::resources {
namespace {

using namespace schema;

// Not a coroutine itself: the context's shared_ptr and the moved query become by-value parameters
// of get_instance_resources, so they outlive this call while the sample is suspended.
ActionReply handle_instance_resources_get(ActionEnv& env, ResourceQuery params) {
  return get_instance_resources(env.context, std::move(params));
}

// Only the sampling time is required, because a sample leaves out figures it does not know.
// Counters are decimal strings since a reader holding numbers as doubles would round
// 9007199254740993 to 9007199254740992. Keys must stay in step with resource_sample_to_json_value.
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

ActionSchemas instance_resources_get_schemas() {
  const Fragments& f = fragments();
  return {f.target_input, resources_output()};
}

}  // namespace

// The extern declaration in actions.hpp gives this constant external linkage; without that
// include, constexpr would make it local to this source and references elsewhere would not link.
constexpr ActionRow kInstanceResourcesGetAction =
    action_row<read_resource_query, handle_instance_resources_get>("instance.resources.get", ActionMode::Call, instance_resources_get_schemas);

}  // namespace vantreel::resources
