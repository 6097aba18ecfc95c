// The owner marker: the private file plugin-owners/vantreel in the node state
// directory holding exactly "zelk-owner-v1\n". Written once, before the first
// Engine side effect of a lifecycle task, a helper run or a supervisor start,
// and never removed or rewritten. Callers hold the operations lock.
#pragma once

#include <string_view>

#include "vantreel/state/private_files.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {

inline constexpr std::string_view kOwnerMarkerText = "zelk-owner-v1\n";

// True when the marker is present, false when absent. A marker that is not a
// private file is "无法读取 {path}"; a longer one "Docker 持久状态文件超出上限";
// other content "Docker 所有者标记不兼容". Changes nothing.
FileResult<bool> read_owner_marker(const StatePaths& paths);

// Makes sure the marker is present: nothing is written when it is; else the
// private directory plugin-owners is ensured, the marker written atomically
// and the node state directory flushed. A foreign or oversized marker is
// returned as its read failure and never overwritten.
FileResult<void> ensure_owner_marker(const StatePaths& paths);

}  // namespace vantreel
