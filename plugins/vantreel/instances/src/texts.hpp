// Refusals shared by the instance definition actions.
#pragma once

#include <string_view>

namespace vantreel::instances {

inline constexpr std::string_view kRetiring = "Docker 插件正在退役，不能修改实例";

}  // namespace vantreel::instances
