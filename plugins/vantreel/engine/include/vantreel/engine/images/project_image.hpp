// The project image check: on one connection, confirm that the Engine is
// still the frozen one on Linux amd64 and that it holds the image under the
// exact tag; optionally create a container from it in the same breath.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::engine {

inline constexpr std::string_view kProjectImageUnavailable =
    "[MC_IMAGE_UNAVAILABLE] 未核实 Linux amd64 的 Minecraft 项目镜像，或其标签正在维护；请检查环境后刷新";
inline constexpr std::string_view kProjectImageChanged =
    "[MC_IMAGE_CHANGED] 目标 Docker Engine 或准确标签的镜像 ID 已变化；请刷新后重新选择";

// A prepared POST of the versioned "/containers/create?name=…" path.
struct ProjectCreateRequest {
  std::string target;
  std::string body;  // JSON
};

// Without a create request: the verified image object, or none when the
// Engine has no image under the tag. With one: the create reply, or none
// when the image is absent or its id is not `expected_image_id` (nothing is
// created then). Connect means the create was not sent; Connect with
// kProjectImageChanged that the Engine identity or platform changed.
boost::asio::awaitable<EngineResult<std::optional<core::json::Value>>> create_with_image_check(
    const EngineClient& client, std::string reference, std::string expected_image_id,
    std::optional<ProjectCreateRequest> create);

}  // namespace vantreel::engine
