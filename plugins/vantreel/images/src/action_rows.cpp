// The rows of image.pull, image.remove and image.list: their schemas, their
// parameter readers and the handlers that hand over to the image actions.
#include "vantreel/images/actions.hpp"
#include "vantreel/records/action_params.hpp"
#include "vantreel/records/schemas.hpp"

namespace vantreel::images {
namespace {

using namespace schema;

// The action takes the context, task id and task handle by value, so the running pull holds its
// own share of the context and does not read them through `env` later.
ActionReply handle_image_pull(ActionEnv& env, Pull params) {
  co_return co_await images::pull_image(env.context, std::move(params), env.task_id, env.tasks);
}

// Runs as a host task like the pull, but the action gets neither the task id nor the handle, so it
// sends no progress through them.
ActionReply handle_image_remove(ActionEnv& env, Remove params) {
  co_return co_await images::remove_image(env.context, std::move(params));
}

ActionReply handle_image_list(ActionEnv& env, Empty) { co_return co_await images::list_images(env.context); }

// Only `reference` is required outright; whether `engineId` is needed depends on `update`, which
// the plain list of required fields cannot express.
Value pull_input() {
  const Fragments& f = fragments();
  Value v = object_schema({"reference"}, obj({{"reference", f.image_reference},
                                                       {"update", obj({{"type", "boolean"}, {"default", false}})},
                                                       {"engineId", f.engine_id}}));
  // The condition has to require `update` itself: `properties` alone also accepts an object
  // without the field, and a plain install would then need an engineId. So {"reference": r} and
  // "update": false pass without one, while "update": true does not.
  v["if"] = obj({{"required", strings({"update"})}, {"properties", obj({{"update", obj({{"const", true}})}})}});
  v["then"] = obj({{"required", strings({"engineId"})}});
  return v;
}

// The platform is a constant, so a result naming another one does not match this schema.
Value pull_output() {
  Value v = object_schema({"reference", "id", "platform", "alreadyInstalled", "updated", "digests"},
                                    obj({{"reference", type_of("string")},
                                         {"id", type_of("string")},
                                         {"platform", obj({{"const", "linux/amd64"}})},
                                         {"alreadyInstalled", type_of("boolean")},
                                         {"updated", type_of("boolean")},
                                         {"digests", array_of(type_of("string"))}}));
  return v;
}

// Unlike a pull, a removal has no optional field: the tag, the Engine and the expected image id
// must all be given.
Value remove_input() {
  const Fragments& f = fragments();
  Value v = object_schema({"reference", "engineId", "expectedImageId"},
                                     obj({{"reference", f.image_reference},
                                          {"engineId", f.engine_id},
                                          {"expectedImageId", f.image_id}}));
  return v;
}

// `removed` can only be true, so a removal that did not happen has to be answered as an error and
// not as a result with false.
Value remove_output() {
  const Fragments& f = fragments();
  Value v = object_schema({"reference", "engineId", "id", "removed"},
                                      obj({{"reference", type_of("string")},
                                           {"engineId", f.engine_id},
                                           {"id", type_of("string")},
                                           {"removed", obj({{"const", true}})}}));
  return v;
}

// `tags` is required for each image, so an untagged image is listed with an empty array and not
// without the field.
Value list_images_output() {
  Value v = open_object_schema(
      {"images"}, obj({{"images", array_of(open_object_schema({"id", "tags"},
                                                              obj({{"id", type_of("string")},
                                                                   {"tags", array_of(type_of("string"))}})))}}));
  return v;
}

// The order is input, then output. The row below receives this function and not its result, so the
// schema values need not be compile-time constants.
ActionSchemas image_pull_schemas() {
  return {pull_input(), pull_output()};
}

ActionSchemas image_remove_schemas() {
  return {remove_input(), remove_output()};
}

ActionSchemas image_list_schemas() {
  const Fragments& f = fragments();
  return {f.empty_input, list_images_output()};
}

}  // namespace

// The extern declaration in actions.hpp gives this constant external linkage; without that header
// included here, a constexpr at namespace scope would be local to this source.
constexpr ActionRow kImagePullAction =
    action_row<read_image_pull_params, handle_image_pull>("image.pull", ActionMode::HostTask, image_pull_schemas);

constexpr ActionRow kImageRemoveAction =
    action_row<read_image_remove_params, handle_image_remove>("image.remove", ActionMode::HostTask, image_remove_schemas);

// An ordinary call: its parameter reader and its input schema are both the empty ones, and its
// handler uses no task id.
constexpr ActionRow kImageListAction =
    action_row<read_empty_params, handle_image_list>("image.list", ActionMode::Call, image_list_schemas);

}  // namespace vantreel::images
