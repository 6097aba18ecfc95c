/*
 * Recognises the mount layout of a Steam server in two places: a Config, and the mounts reported
 * for an inspected container. Both checks pick out mounts with reaches_data_dir and want one
 * writable mount at kSteamServerDir. Another mount reaching the data directory refuses the
 * container, except that the second check also requires a tmpfs parent when the launcher is in
 * use.
 */
#include "vantreel/steam/mounts.hpp"

#include <vector>

namespace vantreel::steam {
const std::string& steam_image_full_reference() {
  static const std::string full =
      std::string(ZELK_STEAM_IMAGE_REGISTRY) + "/" + ZELK_STEAM_IMAGE_REPOSITORY + ":" + std::string(kSteamImageTag);
  return full;
}

const std::string& steam_image_short_reference() {
  static const std::string short_form = std::string(ZELK_STEAM_IMAGE_REPOSITORY) + ":" + std::string(kSteamImageTag);
  return short_form;
}

const Mount* find_data_mount(std::span<const Mount> mounts) {
  for (const auto& mount : mounts) {
    if (reaches_data_dir(mount.target)) return &mount;
  }
  return nullptr;
}

bool is_steam_server_container(const Config& config) {
  if (config.image != steam_image_full_reference()) return false;
  if (config.args.size() < 2 || config.args.front() != kSteamLauncher) return false;
  if (config.working_dir != std::optional<std::string>(std::string(kSteamServerDir))) return false;
  std::span<const Mount> mounts(config.mounts);
  const Mount* first = find_data_mount(mounts);
  if (first == nullptr || first->target != kSteamServerDir || first->read_only) return false;
  // The search resumes just after the first hit, so /data/server followed by /data/server/mods is
  // refused.
  const auto rest = mounts.subspan(static_cast<std::size_t>(first - mounts.data()) + 1);
  return find_data_mount(rest) == nullptr;
}

ActionResult<std::string> check_steam_data_mounts(const engine::InspectedContainer& container, bool launcher) {
  bool parent_expected = launcher;
  std::optional<std::string> bind;
  if (container.mounts) {
    for (const auto& mount : *container.mounts) {
      if (!reaches_data_dir(mount.destination)) continue;
      if (parent_expected && mount.type == "tmpfs" && mount.destination == kSteamDataDir &&
          (!mount.source || mount.source->empty())) {
        // Clearing the flag uses up the one allowed parent; a second tmpfs at the same place falls
        // through to the refusal.
        parent_expected = false;
        continue;
      }
      if (!bind && mount.type == "bind" && mount.destination == kSteamServerDir && mount.rw == true &&
          mount.source) {
        bind = *mount.source;
        continue;
      }
      return std::unexpected(ActionError::unavailable(std::string(kSteamMountsCovered)));
    }
  }
  // An absent or empty mount list also ends here, because bind was never set.
  if (!bind || parent_expected) return std::unexpected(ActionError::unavailable(std::string(kSteamMountsMissing)));
  return *bind;
}

}  // namespace vantreel::steam
