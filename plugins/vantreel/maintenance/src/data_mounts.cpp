/*
 * Relates mounts to /data by exact target or by the wider reaches_data_dir test. With mounts at
 * /data and /data/mods, one is collected, the count is two and the path test is true.
 */
#include "vantreel/maintenance/data_mounts.hpp"

#include <algorithm>
#include <string_view>

#include "vantreel/steam/mounts.hpp"

namespace vantreel {

namespace {
constexpr std::string_view kDataDir = "/data";
}

// The references point into the caller's mounts, which must outlive the result.
std::vector<std::reference_wrapper<const Mount>> collect_data_mounts(std::span<const Mount> mounts) {
  std::vector<std::reference_wrapper<const Mount>> found;
  for (const Mount& mount : mounts) {
    if (mount.target == kDataDir) found.emplace_back(mount);
  }
  return found;
}

std::size_t count_data_mounts(std::span<const Mount> mounts) {
  return static_cast<std::size_t>(
      std::ranges::count_if(mounts, [](const Mount& m) { return reaches_data_dir(m.target); }));
}

bool path_under_data(std::span<const Mount> mounts) {
  // "/data" itself has no ".." component, so skipping it keeps the ".." test.
  return std::ranges::any_of(
      mounts, [](const Mount& m) { return m.target != kDataDir && reaches_data_dir(m.target); });
}

}  // namespace vantreel
