// image.pull, image.remove and image.list: the images area carries them out.
#include "vantreel/images/actions.hpp"
#include "vantreel/worker/handlers.hpp"

namespace vantreel {

ActionReply handle_image_pull(ActionEnv& env, Pull params) {
  co_return co_await images::pull_image(env.context, std::move(params), env.task_id, env.tasks);
}

ActionReply handle_image_remove(ActionEnv& env, Remove params) {
  co_return co_await images::remove_image(env.context, std::move(params));
}

ActionReply handle_image_list(ActionEnv& env, Empty) { co_return co_await images::list_images(env.context); }

}  // namespace vantreel
