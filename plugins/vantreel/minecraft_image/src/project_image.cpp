/*
 * Narrows the engine library's pull lock and image check to the Minecraft project image. Failures
 * of either are folded into two fixed texts, and minecraft_image_error later turns such a text
 * into a bridge code by exact comparison. Taking the lock and checking the image are separate
 * calls; the check itself takes no lock here.
 */
#include "vantreel/minecraft_image/project_image.hpp"

#include <utility>

#include "vantreel/engine/image_reference.hpp"

#ifndef ZELK_MINECRAFT_PROJECT_IMAGE
#error "ZELK_MINECRAFT_PROJECT_IMAGE must be set by the build"
#endif

namespace vantreel::minecraft_image {

// A const at namespace scope would be local to this file; the extern declaration in the header is
// what gives it external linkage.
const std::string_view kMinecraftProjectImage = ZELK_MINECRAFT_PROJECT_IMAGE;

namespace {

std::string unavailable() { return std::string(kMinecraftImageUnavailable); }
std::string changed() { return std::string(kMinecraftImageChanged); }

}  // namespace

MinecraftImageResult<MinecraftImageLock> lock_minecraft_project_image(const StatePaths& paths,
                                                                      std::string_view reference) {
  auto lock = engine::acquire_pull_lock(paths.state_dir, reference);
  if (!lock) return std::unexpected(unavailable());
  return std::move(*lock);
}

MinecraftImageResult<MinecraftImageLock> check_minecraft_project_image_reference(const DockerContext& context,
                                                                                 std::string_view reference) {
  return lock_minecraft_project_image(context.paths, reference);
}

boost::asio::awaitable<MinecraftImageResult<std::string>> check_minecraft_image(
    const engine::EngineClient& client, const std::optional<std::string>& expected_image_id,
    std::string_view reference) {
  // This copy lives in the coroutine frame and so stays valid across the co_await.
  std::string wanted(reference);
  std::string expected = expected_image_id.value_or(std::string());
  std::optional<engine::ProjectCreateRequest> no_create;
  auto checked = co_await engine::create_with_image_check(client, wanted, expected, no_create);
  if (!checked) {
    // Only this exact message survives as "changed"; every other engine error becomes
    // "unavailable".
    if (checked.error().message() == kMinecraftImageChanged) co_return std::unexpected(changed());
    co_return std::unexpected(unavailable());
  }
  // The check succeeded but gave no image. A caller that expects an id has seen the image before,
  // so for it this is a change.
  if (!checked->has_value()) co_return std::unexpected(expected_image_id ? changed() : unavailable());
  const core::json::Value& image = **checked;
  auto id = image.find("id");
  // The order matters: the type is tested before the text is taken by reference as a string.
  if (id == image.end() || !id->is_string() || !engine::is_sha256_digest(id->get_ref<const std::string&>())) {
    co_return std::unexpected(unavailable());
  }
  std::string found = id->get<std::string>();
  if (expected_image_id && found != *expected_image_id) co_return std::unexpected(changed());
  co_return found;
}

ombrel::BridgeError minecraft_image_error(std::string_view text) {
  if (text == kMinecraftImageChanged) return ombrel::BridgeError{"imageChanged", changed()};
  return ombrel::BridgeError{"imageUnavailable", unavailable()};
}

}  // namespace vantreel::minecraft_image
