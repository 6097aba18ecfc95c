// A host directory as a bind mount of a helper container.
#pragma once

#include <optional>
#include <string_view>

#include "vantreel/engine/create_body.hpp"

namespace vantreel::steam {

inline constexpr std::string_view kHelperBindRefused = "Steam helper 挂载目录不是有效的宿主绝对路径";

// A bind of `source` onto `target` when the source is valid UTF-8, begins
// with '/' and holds no control character; none otherwise. The target is a
// fixed container path of the caller and is not checked.
std::optional<engine::HelperMount> check_helper_bind_path(std::string_view source, std::string_view target);

}  // namespace vantreel::steam
