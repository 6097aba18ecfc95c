// One SteamCMD run of the bridge service steam.deployment.helper: a
// short-lived helper container made from the local Steam game image, whose
// terminal output goes to the caller and which takes the caller's challenge
// answers in the login stage.
//
// The run never makes an Engine side effect twice: the helper journal names
// each step before the Engine sees it (creating, created, starting, started,
// then stopping, removing, cleaned), and a step whose outcome is not
// confirmed ends the run with the container and the journal left in place
// for reconciliation. A nonce names one helper only, ever.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/async.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/helper_control/failure.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/steam_helper/requests.hpp"

namespace vantreel::steam_run {

using helper_control::HelperFailure;
using helper_control::HelperResult;

inline constexpr std::string_view kSteamHelperPrefix = "zelk-steam-";
inline constexpr std::string_view kHelperHome = "/var/lib/zelk-steam";
inline constexpr std::string_view kHelperData = "/data";
inline constexpr std::string_view kHelperServer = "/data/server";

// Seeds a private copy of SteamCMD into the mounted home on first use (a
// temporary directory moved into place with mv -T), then runs it with the
// SteamCMD arguments.
inline constexpr std::string_view kSteamSetupScript =
    "set -eu\n"
    "umask 077\n"
    "root=/var/lib/zelk-steam\n"
    "if [ ! -f \"$root/steamcmd/steamcmd.sh\" ]; then\n"
    "    stage=$(mktemp -d \"$root/.seed.XXXXXXXX\")\n"
    "    trap 'rm -rf -- \"$stage\"' EXIT\n"
    "    cp -R -- /opt/steamcmd/. \"$stage/\"\n"
    "    chmod -R u+rwX -- \"$stage\"\n"
    "    mv -T -- \"$stage\" \"$root/steamcmd\"\n"
    "    trap - EXIT\n"
    "fi\n"
    "cd \"$root/steamcmd\"\n"
    "exec ./steamcmd.sh \"$@\"";

inline constexpr std::string_view kNoSteamImage = "本节点未找到所需的 Steam 镜像；请手动拉取后重新检查";
inline constexpr std::string_view kJournalExists = "同一 Steam helper 已有原记录，不能重新创建";
inline constexpr std::string_view kArgumentsRefused = "不能构造 SteamCMD 参数";
inline constexpr std::string_view kEnvironmentChanged = "Docker 插件运行环境已改变，未启动 Steam helper";
inline constexpr std::string_view kAccountBusy = "该 Steam 账号仍有原 helper 待核查";
inline constexpr std::string_view kCreateFailed = "创建 Steam helper 失败";
inline constexpr std::string_view kImageIdRefused = "Steam helper 只接受已核对的完整镜像 ID";
inline constexpr std::string_view kAttachFailed = "打开 Steam helper 私有流失败";
inline constexpr std::string_view kStartUnconfirmed = "启动 Steam helper 未确认";
inline constexpr std::string_view kNoStartTime = "Steam helper 没有已确认的启动代次";
inline constexpr std::string_view kBadExitCode = "Steam helper 的退出码无效";

// The install directory SteamCMD is given for the request's stage.
std::optional<std::string> steam_install_dir(const steam_helper::Stage& stage);

// The create body of a helper: the setup script under /bin/sh with the
// SteamCMD arguments, run as uid:gid of the home, TTY, stdin only when
// interactive, the home on /var/lib/zelk-steam and the claimed directory (if
// any) on /data. Invalid kImageIdRefused or kHelperBindRefused.
engine::EngineResult<engine::HelperCreateBody> build_steam_helper_create_body(
    std::string image_id, std::string_view home, const std::vector<std::string>& arguments,
    std::map<std::string, std::string> labels, const std::optional<std::string>& claimed_dir, std::uint32_t uid,
    std::uint32_t gid, bool interactive);

// "io.zelk.steam.node" = node, "io.zelk.steam.helper" = nonce.
std::map<std::string, std::string> steam_helper_labels(const core::Uuid& node, const core::Uuid& nonce);
std::string steam_helper_name(const core::Uuid& nonce);

// The run: success once the helper's exit was confirmed, the container
// removed and the events exited and cleaned sent; otherwise the failure.
ombrel::Async<HelperResult<>> run_steam_helper(steam_helper::RunRequest request,
                                               std::shared_ptr<DockerContext> context, ombrel::BridgeStream stream);

}  // namespace vantreel::steam_run
