// Splitting a path into its components, by its text alone (the file system
// is never asked).
#pragma once

#include <string_view>
#include <vector>

namespace core {

// The names of `path` between its '/' separators, with empty components
// (repeated, leading or trailing separators) and "." dropped; ".." stays a
// name of its own.
std::vector<std::string_view> path_names(std::string_view path);

// The components of `path`: "/" first for an absolute path, "." first for a
// relative path that starts with a "." component, then its names. Two paths
// with equal components are the same path to the letter: repeated and
// trailing separators and inner "." make no difference, ".." is compared as
// written.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace core
