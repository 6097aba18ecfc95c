// instance.operation: the operations area's task query. (The seven lifecycle
// tasks are in lifecycle_actions.cpp.)
#include "vantreel/operations/settlement.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_instance_operation(ActionEnv& env, Task params) {
  co_return co_await answer_task_query(*env.context, std::move(params.task_id), env.tasks);
}

}  // namespace vantreel
