// instance.list and instance.get: the instance views, refreshed against the
// Engine under the operations lock or a snapshot when the lock is busy.
#include "vantreel/reconcile/actions.hpp"
#include "vantreel/reconcile/instance_views.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel::reconcile {
namespace {

using namespace schema;

// An empty id asks build_instance_view for every instance; instance.get goes through the same
// builder with one id set.
ActionReply handle_instance_list(ActionEnv& env, Empty) {
  std::optional<core::Uuid> all;
  co_return co_await build_instance_view(*env.context, all);
}

ActionReply handle_instance_get(ActionEnv& env, Key params) {
  std::optional<core::Uuid> one = params.instance_id;
  co_return co_await build_instance_view(*env.context, one);
}

// The array's items use the same fragment that instance.get returns unwrapped, so changing that
// fragment changes the output schema of both actions.
Value list_output() {
  const Fragments& f = fragments();
  Value v = open_object_schema({"instances"}, obj({{"instances", array_of(f.instance)}}));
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

}  // namespace

// The reader's record type has to match the handler's second parameter, here Empty. The schemas go
// in as a function, so declaring this constexpr row does not build them.
constexpr ActionRow kInstanceListAction =
    action_row<read_empty_params, handle_instance_list>("instance.list", ActionMode::Call, instance_list_schemas);

constexpr ActionRow kInstanceGetAction =
    action_row<read_key_params, handle_instance_get>("instance.get", ActionMode::Call, instance_get_schemas);

}  // namespace vantreel::reconcile
