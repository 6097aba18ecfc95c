// The seven lifecycle tasks and instance.operation: the operations area's
// admission, settlement and task query.
#include "vantreel/operations/admission.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_lifecycle_task(ActionEnv& env, OperationKind kind, LifecycleRequest request) {
  std::string task_id = *env.task_id;
  co_return co_await run_lifecycle_task(env.context, std::move(task_id), kind, std::move(request), env.tasks);
}

ActionReply handle_instance_operation(ActionEnv& env, Task params) {
  co_return co_await answer_task_query(*env.context, std::move(params.task_id), env.tasks);
}

}  // namespace vantreel
