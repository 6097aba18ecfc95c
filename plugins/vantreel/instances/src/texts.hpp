// Refusals shared by the instance definition actions.
#pragma once

#include <string_view>

namespace vantreel::instances {

inline constexpr std::string_view kRetiring = "Docker 插件正在退役，不能修改实例";
inline constexpr std::string_view kNoSuchInstance = "实例不存在";

}  // namespace vantreel::instances
