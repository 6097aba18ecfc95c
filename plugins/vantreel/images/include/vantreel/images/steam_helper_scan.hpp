// The one question the removal asks of the Steam helper journals: is a
// helper container being created from this image on this Engine?
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantreel::images {

// Whether a journal in S/steam-docker-helpers is in phase "creating" with
// exactly this engineId and image; a missing directory holds no journal.
// The error is the scan's text.
std::expected<bool, std::string> scan_steam_helper_journals_matching(const std::filesystem::path& state_dir,
                                                                     std::string_view engine_id,
                                                                     std::string_view image_id);

}  // namespace vantreel::images
