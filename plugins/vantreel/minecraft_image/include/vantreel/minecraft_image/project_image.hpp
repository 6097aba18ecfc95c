// The Minecraft project image: every Minecraft helper and mod writer
// container runs from this one image, named by a fixed reference with an
// explicit tag. Before such a container is made, the tag must be present on
// the verified Engine as a linux/amd64 image with the id the caller expects.
//
// Callers see only two texts: kMinecraftImageUnavailable (the image cannot
// be verified now, or its tag is being pulled, updated or removed) and
// kMinecraftImageChanged (the Engine, or the image under the tag, is no
// longer the one the caller saw). Causes are dropped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ombrel/frames.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/images/project_image.hpp"
#include "vantreel/engine/images/pull.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::minecraft_image {

// The project image reference, a build setting (ZELK_MINECRAFT_PROJECT_IMAGE).
extern const std::string_view kMinecraftProjectImage;

inline constexpr std::string_view kMinecraftImageUnavailable = engine::kProjectImageUnavailable;
inline constexpr std::string_view kMinecraftImageChanged = engine::kProjectImageChanged;

// The pull lock files of the project image: S/docker-pull.lock shared and the
// tag's lock file exclusive, held until the guard is dropped. While one is
// held, the image cannot be pulled, updated or removed, and no other
// Minecraft helper, mod writer or Minecraft creation runs.
using MinecraftImageLock = engine::PullLock;

template <class T>
using MinecraftImageResult = std::expected<T, std::string>;  // the error is one of the two texts

// Takes both pull locks of `reference` in the node state directory without
// waiting; any failure (held elsewhere, unusable files) gives
// kMinecraftImageUnavailable.
MinecraftImageResult<MinecraftImageLock> lock_minecraft_project_image(
    const StatePaths& paths, std::string_view reference = kMinecraftProjectImage);

// The same for the worker's context: the tag lock of the project image,
// taken by the Minecraft creation of instance.save, the supervisor and the
// action dispatcher's checks of instances that run from the project image.
MinecraftImageResult<MinecraftImageLock> check_minecraft_project_image_reference(
    const DockerContext& context, std::string_view reference = kMinecraftProjectImage);

// On one connection of `client` (its identity frozen by the probe): the
// Engine is still the verified one on linux amd64/x86_64, and `reference`
// names a linux/amd64 image with the exact tag. Gives its full image id.
//   - Engine changed, or tag absent while an id is expected: kMinecraftImageChanged;
//   - an expected id given and the tag names another id: kMinecraftImageChanged;
//   - anything else that fails (no probe, no connection, timeout, HTTP or
//     reply failure, tag absent without an expected id, tag missing from the
//     image's tags, another platform, malformed id): kMinecraftImageUnavailable.
// Callers pass named objects (see ombrel/async.hpp).
boost::asio::awaitable<MinecraftImageResult<std::string>> check_minecraft_image(
    const engine::EngineClient& client, const std::optional<std::string>& expected_image_id,
    std::string_view reference = kMinecraftProjectImage);

// The bridge error of a failure text: "imageChanged" with
// kMinecraftImageChanged when `text` is exactly that text, else
// "imageUnavailable" with kMinecraftImageUnavailable.
ombrel::BridgeError minecraft_image_error(std::string_view text);

}  // namespace vantreel::minecraft_image
