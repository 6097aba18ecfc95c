// instance.resources.get and the resourceWatch stream, carried out by the
// resources area.
#include "vantreel/resources/sampling.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_instance_resources_get(ActionEnv& env, ResourceQuery params) {
  return get_instance_resources(env.context, std::move(params));
}

ombrel::Async<ombrel::StreamOutcome> resource_watch_stream(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                                          ombrel::StreamContext stream) {
  return watch_resources(std::move(payload), std::move(context), std::move(stream));
}

}  // namespace vantreel
