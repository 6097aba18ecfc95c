// Steam server containers: instance containers made from the Steam game
// image whose launcher drops privileges and needs a temporary parent mount
// at /data, with the game files in one writable bind at /data/server. These
// checks only look at records; they send nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantreel/engine/containers.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/data_mounts.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::steam {

inline constexpr std::string_view kSteamImageTag = "steam-games-latest";
inline constexpr std::string_view kSteamLauncher = "/usr/local/bin/zelk-run-game";
inline constexpr std::string_view kSteamDataDir = "/data";
inline constexpr std::string_view kSteamServerDir = "/data/server";

inline constexpr std::string_view kSteamMountsCovered = "Steam 容器数据挂载被覆盖或不可写，请核对原实例";
inline constexpr std::string_view kSteamMountsMissing =
    "未确认 Steam 容器的 /data/server 绑定或降权启动器所需的临时父挂载，请核对原实例";

// The Steam game image reference: registry host "/" repository ":" tag, and
// the same without the registry host.
const std::string& steam_image_full_reference();
const std::string& steam_image_short_reference();

// The first mount whose target reaches /data, or none.
const Mount* find_data_mount(std::span<const Mount> mounts);

// The configuration starts the launcher from the full Steam image in
// /data/server, with exactly one mount reaching /data: a writable bind at
// /data/server.
bool is_steam_server_container(const Config& config);

// From the Engine's mounts of a Steam server container: the host source of
// its one writable /data/server bind, with (when `launcher` is set) the
// launcher's tmpfs at /data beside it and nothing else reaching /data.
// Unavailable kSteamMountsCovered or kSteamMountsMissing otherwise.
ActionResult<std::string> check_steam_data_mounts(const engine::InspectedContainer& container, bool launcher);

}  // namespace vantreel::steam
