// instance.list and instance.get: the reconcile area's instance views.
#include "vantreel/reconcile/instance_views.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_instance_list(ActionEnv& env, Empty) {
  std::optional<core::Uuid> all;
  co_return co_await build_instance_view(*env.context, all);
}

ActionReply handle_instance_get(ActionEnv& env, Key params) {
  std::optional<core::Uuid> one = params.instance_id;
  co_return co_await build_instance_view(*env.context, one);
}

}  // namespace vantreel
