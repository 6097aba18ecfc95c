// instance.forceStop: the lifecycle area's stop control does the work.
#include "vantreel/lifecycle/stop_control.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_instance_force_stop(ActionEnv& env, Target params) {
  co_return co_await request_force_stop(*env.context, params.instance_id, *params.run_id);
}

}  // namespace vantreel
