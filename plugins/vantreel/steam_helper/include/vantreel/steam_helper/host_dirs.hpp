// The host directories a Steam helper container bind-mounts, verified
// before it is created; they are prepared by the node agent and never
// created, changed or removed here.
//
//   S/steam-deployment-data/accounts/<accountId>   SteamCMD home of an account
//   S/steam-deployment-data/transient/<nonce>      SteamCMD home of one anonymous run
//   the leased directory of the task               target of a download, at /data
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "vantreel/state/private_files.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/steam_helper/requests.hpp"

namespace vantreel::steam_helper {

inline constexpr std::string_view kHomeNotReady = "Steam helper 的私有运行目录尚未就绪";
inline constexpr std::string_view kHomeOwnerOrMode = "Steam helper 的缓存目录所有者或权限不符";
inline constexpr std::string_view kHomeRedirected = "Steam helper 缓存目录被符号链接重定向";
inline constexpr std::string_view kNoClaimedDirectory = "Steam 下载没有已认领的原目录";
inline constexpr std::string_view kTargetIdentityChanged = "Steam helper 目标目录身份已改变";
inline constexpr std::string_view kServerUncheckable = "无法检查 Steam helper 的 server 路径";
inline constexpr std::string_view kServerNotDirectory = "Steam helper 的 server 路径不是普通目录";

struct SteamcmdHome {
  std::filesystem::path path;
  struct stat status;  // as read at the check, symbolic links not followed
};

// The request's SteamCMD home: a real directory owned by the owner of S,
// nothing for group or others, reached without any symbolic link.
FileResult<SteamcmdHome> check_steamcmd_home(const StatePaths& paths, const RunRequest& request);

// For a download, the directory that the request's task holds a lease on,
// still the same object as when it was leased; with the server layout its
// `server` child, when present, must be a real directory. Other stages: none
// (the leases are not read).
FileResult<std::optional<std::filesystem::path>> check_claimed_server_directory(const StatePaths& paths,
                                                                                const RunRequest& request);

}  // namespace vantreel::steam_helper
