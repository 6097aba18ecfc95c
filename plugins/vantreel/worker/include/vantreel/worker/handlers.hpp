// The action handlers, the stream services and the bridge dispatcher that
// the dispatcher and the registrations call. Each is defined by the area
// that carries it out; until an area is in place its entry answers that it
// is not available yet (pending_handlers.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ombrel/layers.hpp"
#include "ombrel/tasks.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/lifecycle_request.hpp"

namespace vantreel {

class WorkerCell;

// What a handler gets beside its parameter record.
struct ActionEnv {
  std::shared_ptr<DockerContext> context;
  std::string request_id;
  std::optional<std::string> task_id;  // present for a host persistent task
  ombrel::TaskHandle tasks;            // task requests and progress to the host
};

using ActionReply = ombrel::Async<ActionResult<Value>>;

ActionReply handle_instance_list(ActionEnv& env, Empty params);
ActionReply handle_instance_get(ActionEnv& env, Key params);
ActionReply handle_instance_events_get(ActionEnv& env, Key params);
ActionReply handle_instance_events_save(ActionEnv& env, EventsSave params);
ActionReply handle_instance_save(ActionEnv& env, Save params);
// The seven lifecycle actions; env.task_id is present.
ActionReply handle_lifecycle_task(ActionEnv& env, OperationKind kind, LifecycleRequest request);
// The run id is present.
ActionReply handle_instance_force_stop(ActionEnv& env, Target params);
ActionReply handle_instance_resources_get(ActionEnv& env, ResourceQuery params);
ActionReply handle_instance_operation(ActionEnv& env, Task params);
ActionReply handle_engine_probe(ActionEnv& env, Empty params);
// env.task_id is present.
ActionReply handle_image_pull(ActionEnv& env, Pull params);
ActionReply handle_image_remove(ActionEnv& env, Remove params);
ActionReply handle_image_list(ActionEnv& env, Empty params);

// The body of a terminalAttach stream.
ombrel::Async<ombrel::StreamOutcome> serve_terminal_attach(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                                          ombrel::StreamContext stream);
// The body of a resourceWatch stream.
ombrel::Async<ombrel::StreamOutcome> resource_watch_stream(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                                          ombrel::StreamContext stream);

// The dispatcher of the three deployment bridge contracts; refuses with
// "unavailable" "Docker Worker 未初始化" while the cell is empty.
ombrel::Async<ombrel::BridgeOutcome> deployment_bridge_dispatch(std::shared_ptr<const WorkerCell> cell,
                                                                std::string operation, Value params,
                                                                ombrel::BridgeStream stream);

}  // namespace vantreel
