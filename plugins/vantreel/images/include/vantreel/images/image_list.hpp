// The image.list result: one {id, tags} per image of the Engine's list.
#pragma once

#include <string>
#include <vector>

#include "vantreel/engine/error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::images {

struct ImageEntry {
  std::string id;
  std::vector<std::string> tags;
};

inline constexpr std::string_view kBadListedImageId = "Engine 镜像列表包含无效的完整镜像 ID";

// Reads the reply of GET /images/json (Id, RepoTags; a null or missing
// RepoTags is no tag); every Id must be a full image id, else the whole
// list fails.
engine::EngineResult<std::vector<ImageEntry>> read_image_list(std::string_view body);

// Appends one {id, tags} object per entry, in order.
void image_list_entries_to_json(std::vector<ImageEntry> entries, std::vector<Value>& out);

}  // namespace vantreel::images
