// The seven lifecycle tasks: the operations area's admission and settlement
// with the lifecycle area's executor behind them.
#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_lifecycle_task(ActionEnv& env, OperationKind kind, LifecycleRequest request) {
  std::string task_id = *env.task_id;
  co_return co_await run_lifecycle_task(env.context, std::move(task_id), kind, std::move(request), env.tasks,
                                        &execute_lifecycle_operation);
}

}  // namespace vantreel
