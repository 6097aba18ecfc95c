/*
 * Splits slash-separated paths into names that are views into the caller's text, which must
 * outlive them.
 */
#include "core/paths.hpp"

namespace core {

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(i, end - i);
    if (!part.empty() && part != ".") names.push_back(part);
    i = end + 1;
  }
  return names;
}

// Keeps the leading root or dot that path_names() drops: "/a//b/." gives "/", "a", "b".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) {
    out.emplace_back("/");
  } else if (path.substr(0, path.find('/')) == ".") {
    out.emplace_back(".");
  }
  for (auto name : path_names(path)) out.push_back(name);
  return out;
}

}  // namespace core
