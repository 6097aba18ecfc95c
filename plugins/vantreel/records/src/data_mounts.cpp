#include "vantreel/records/data_mounts.hpp"

#include <algorithm>
#include <string_view>

namespace vantreel {

namespace {
constexpr std::string_view kDataDir = "/data";

// The components of a container path; empty and "." components drop out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

bool reaches_data_dir(std::string_view target) {
  const auto parts = components(target);
  for (auto part : parts) {
    if (part == "..") return true;
  }
  // An ancestor of /data (the root included), /data itself, or below it.
  return parts.empty() || parts.front() == "data";
}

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
