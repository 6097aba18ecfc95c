// The local Steam game image: the one image on the Engine that carries the
// Steam game image reference (in its full or its short form), proven to be a
// linux/amd64 image. Only GET requests are sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::steam {

inline constexpr std::string_view kImageListBadId = "Engine 镜像列表包含无效的完整镜像 ID";
inline constexpr std::string_view kSteamImageAmbiguous = "Steam 镜像标签对应多个本地镜像 ID";
inline constexpr std::string_view kSteamImageInspectMismatch = "Steam 镜像检查回执 ID 与本地列表不一致";
inline constexpr std::string_view kSteamImagePlatform = "本地 Steam 镜像不是 linux/amd64；请提供匹配镜像";

// "sha256:" followed by 64 lower-case hexadecimal digits.
bool is_sha256_image_id(std::string_view id);

// The image id of the local image carrying `full_reference` or
// `short_reference` among its RepoTags, or none when no image carries
// either. Every listed id must be a full image id; all images carrying the
// reference must share one id; the inspected image must have that id and be
// linux/amd64 (Protocol errors otherwise). Engine failures pass unchanged.
boost::asio::awaitable<engine::EngineResult<std::optional<std::string>>> check_steam_image(
    const engine::EngineClient& client, std::string full_reference, std::string short_reference);

// The same for the build's Steam game image reference.
boost::asio::awaitable<engine::EngineResult<std::optional<std::string>>> check_steam_image(
    const engine::EngineClient& client);

}  // namespace vantreel::steam
