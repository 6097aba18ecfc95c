// instance.operation: the outcome of a lifecycle task by its task id.
#include "vantreel/operations/actions.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel::operations {
namespace {

using namespace schema;

// The task's own outcome becomes the reply: a recorded error comes back as the error of this
// query.
ActionReply handle_instance_operation(ActionEnv& env, Task params) {
  co_return co_await answer_task_query(*env.context, std::move(params.task_id), env.tasks);
}

// With minLength 1 an empty taskId does not satisfy the schema.
Value operation_input() {
  Value v = object_schema({"taskId"}, obj({{"taskId", obj({{"type", "string"}, {"minLength", u(1)}})}}));
  return v;
}

// The queried task may have been a delete or another kind, so the result is either an instance or
// a delete receipt.
Value operation_output() {
  const Fragments& f = fragments();
  Value v = obj({{"type", "object"}, {"anyOf", arr({f.instance, f.delete_result})}});
  return v;
}

ActionSchemas instance_operation_schemas() {
  return {operation_input(), operation_output()};
}

}  // namespace

constexpr ActionRow kInstanceOperationAction =
    action_row<read_task_params, handle_instance_operation>("instance.operation", ActionMode::Call, instance_operation_schemas);

}  // namespace vantreel::operations
