// instance.save, instance.events.get and instance.events.save: the instances
// area does the work; none of them suspends.
#include "vantreel/instances/events.hpp"
#include "vantreel/instances/save.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_instance_save(ActionEnv& env, Save params) {
  co_return run_instance_save(*env.context, std::move(params));
}

ActionReply handle_instance_events_get(ActionEnv& env, Key params) {
  co_return get_instance_events(*env.context, params.instance_id);
}

ActionReply handle_instance_events_save(ActionEnv& env, EventsSave params) {
  co_return save_event_settings(*env.context, params.instance_id, params.events, params.reset_circuit);
}

}  // namespace vantreel
