// instance.events.get and instance.events.save: an instance's event policy
// and the runtime state of its crash-restart circuit, read and changed under
// the operations lock. The answer of both is the events view
// {eventState, events, instanceId}, its keys in ascending order at every
// level.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/event_records.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::instances {

// Lock (a busy lock fails at once), load, the instance's events view.
boost::asio::awaitable<ActionResult<core::json::Value>> get_instance_events(DockerContext& context,
                                                                        core::Uuid instance_id);

// The bounds of a policy to be saved, enabled or not, checked in this order:
// crashRestart.delaySeconds 1 to 300, crashRestart.maxRetries 0 to 20,
// crashRestart.stableWindowSeconds 10 to 3600, autoStart.delaySeconds 0 to
// 300; the first violation is Invalid.
ActionResult<void> check_event_policy(const EventPolicy& events);

// check_event_policy before anything is locked or read; then lock, load,
// refuse while retiring, replace the instance's policy as a whole, and with
// `reset_circuit` clear the retry count, the open circuit and its reason
// (the pending restart time and the last event stay). After a successful
// save the instance's schedule epoch advances. The answer is the view after
// the change.
boost::asio::awaitable<ActionResult<core::json::Value>> save_event_settings(DockerContext& context,
                                                                        core::Uuid instance_id,
                                                                        const EventPolicy& events, bool reset_circuit);

}  // namespace vantreel::instances
