// The Minecraft helper container: a short-lived container of the project
// image that checks its Java runtime (probe) or runs a Forge or Fabric
// installer into an instance directory. This is its recipe: the checks of
// the host paths the container will see, its name and labels, and the JSON
// body of its create request. No Engine call is made here.
//
// The helper runs as the owner of the node state directory, with no
// capability, no new privileges and a terminal; a probe has no network and
// no mount, an installer sees the instance directory at /data (not
// recursively) and the staged installer read-only at /tmp/zelk-installer.jar.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/json_events.hpp"
#include "core/uuid.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"

namespace vantreel::minecraft_helper {

inline constexpr std::string_view kDirectoryRedirected = "Minecraft 部署目录已重定向或不是普通目录";
inline constexpr std::string_view kMountExposesState =
    "Minecraft helper 的部署挂载会暴露节点私有状态或 Docker 套接字";
inline constexpr std::string_view kInstallerRefused = "Minecraft 安装器不是本任务暂存的普通文件";
inline constexpr std::string_view kPathNotUtf8 = "Minecraft helper 的挂载路径不是 UTF-8 文本";

inline constexpr std::string_view kNodeLabel = "io.zelk.minecraft.node";
inline constexpr std::string_view kHelperLabel = "io.zelk.minecraft.helper";
inline constexpr std::string_view kTaskLabel = "io.zelk.minecraft.task";

inline constexpr std::string_view kInstallerName = "installer.jar";
inline constexpr std::string_view kInstallerTarget = "/tmp/zelk-installer.jar";

// Run by /bin/sh -c with $0 "zelk-minecraft", $1 the Java program, $2 the
// major, then the installer arguments. Exit 90: `-version` failed; 91: no
// version line of the major; 92: the installer failed.
inline constexpr std::string_view kJavaCheckScript =
    "set -eu\n"
    "java=\"$1\"; major=\"$2\"; shift 2\n"
    "actual=$(\"$java\" -version 2>&1) || exit 90\n"
    "if [ \"$major\" = 8 ]; then major='1\\.8'; fi\n"
    "printf '%s\\n' \"$actual\" | grep -Eq \"^(openjdk|java) version \\\"${major}([._+\\\"-])\" || exit 91\n"
    "if [ \"$#\" != 0 ]; then \"$java\" \"$@\" || exit 92; fi";

// "zelk-minecraft-" and the nonce.
std::string minecraft_helper_name(const core::Uuid& nonce);

// The three helper labels: node, helper (the nonce) and task.
std::map<std::string, std::string> minecraft_helper_labels(const core::Uuid& node_id, const Run& run);

// S/minecraft-deployment-data/staging/<taskId>/installer.jar.
std::filesystem::path staged_installer_path(const std::filesystem::path& state_dir, const core::Uuid& task_id);

// The create body of the helper of `run` (a probe, forge or fabric stage),
// or the reason it cannot be made. The keys of the body (and of every object
// in it) are ordered ascending, as a Value holds them.
std::expected<core::json::Value, std::string> create_minecraft_helper_container(
    const Run& run, const std::filesystem::path& state_dir, std::string_view socket_path,
    std::map<std::string, std::string> labels, std::uint32_t uid, std::uint32_t gid);

}  // namespace vantreel::minecraft_helper
