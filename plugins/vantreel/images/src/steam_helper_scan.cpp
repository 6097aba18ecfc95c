// Stands in for the Steam helper journal scan until the Steam helpers are in
// place: no journal is found, as on a node without a journal directory.
#include "vantreel/images/steam_helper_scan.hpp"

namespace vantreel::images {

std::expected<bool, std::string> scan_steam_helper_journals_matching(const std::filesystem::path&, std::string_view,
                                                                     std::string_view) {
  return false;
}

}  // namespace vantreel::images
