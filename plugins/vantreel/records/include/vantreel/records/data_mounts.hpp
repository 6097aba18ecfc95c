// The mounts of an instance definition as the maintenance checks and the
// Minecraft creation of instance.save look at them.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "vantreel/records/host_records.hpp"

namespace vantreel {

// Whether a container path reaches /data: it is /data, lies below it, is an
// ancestor of it, or has a ".." component. Compared component by component.
bool reaches_data_dir(std::string_view target);

// The mounts whose container path is byte for byte "/data", in list order
// ("/data/" with a trailing slash is not one of them).
std::vector<std::reference_wrapper<const Mount>> collect_data_mounts(std::span<const Mount> mounts);

// How many mounts reach "/data": their container path is "/data", lies
// under it or above it, or holds a ".." component.
std::size_t count_data_mounts(std::span<const Mount> mounts);

// Whether a mount other than one at exactly "/data" reaches "/data", or any
// mount's container path holds a ".." component.
bool path_under_data(std::span<const Mount> mounts);

}  // namespace vantreel
