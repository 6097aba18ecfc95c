// Whether an instance directory is free for maintenance: before SteamCMD
// works in a leased directory, or a mod file is published into one, no
// Docker instance of this plugin may be using it, and the instance that owns
// it (when the request names one) must be stopped, without an operation in
// flight, and bound to exactly that directory.
//
// The verification holds operations.lock from its first step to its end
// (the caller must not hold it), reads the lease set under the lease lock
// only for the lookup of the task's lease, and sends nothing that changes a
// container; the reconciliation it runs on bound instances may settle
// pending operations and save the ledger, as a query of their task would.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sorvane/leases.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/lease_check/check_request.hpp"

namespace vantreel::maintenance {

inline constexpr std::string_view kMaintenanceLeaseMissing = "找不到原 Steam 目录占用";
inline constexpr std::string_view kPublishWithoutContainer = "未确认原容器，不能以目录所属身份发布";
inline constexpr std::string_view kMinecraftDefinitionDiffers =
    "Docker 启动定义与部署不符或存在覆盖 /data 的挂载；请核对原实例";
inline constexpr std::string_view kRevisionOrLeaseChanged = "原 Docker 实例配置版本或目录占用已改变";
inline constexpr std::string_view kSteamServerBindMissing =
    "Steam 实例的 /data/server 绑定缺失或存在其他覆盖挂载；未执行维护";
inline constexpr std::string_view kNoDataMount = "原 Docker 实例没有可确认的 {} 数据挂载";
inline constexpr std::string_view kDataMountNotLeased = "原 Docker 实例的数据挂载不对应此次部署目录";
inline constexpr std::string_view kEngineNotRecorded = "Docker Engine 与部署记录不符；请核对原节点";
inline constexpr std::string_view kMountsUncheckable = "无法核对 Docker 容器当前挂载";
inline constexpr std::string_view kContainerUnverifiable = "原容器已无法核实，未确认 /data 实际挂载";
inline constexpr std::string_view kSteamContainerDiffers = "Steam 容器实际绑定来源或停止状态与原部署不符；未执行维护";
inline constexpr std::string_view kNoWritableDataBind = "无法确认容器实际可写 /data 宿主绑定";
inline constexpr std::string_view kContainerDiffers = "容器实际挂载或停止状态不符；请核对原容器";
inline constexpr std::string_view kTargetStillRunning = "原 Docker 实例仍在运行；未运行 SteamCMD";
inline constexpr std::string_view kOtherMountsUnknown = "其他 Docker 容器的实际挂载不可核实";
inline constexpr std::string_view kOtherSourceUnknown = "其他 Docker 容器的宿主挂载来源不可核实";
inline constexpr std::string_view kTargetNotStopped = "原 Docker 实例未确认已停止且无在途操作";

// The directoryLayout of a maintenance check: the game files in the
// instance directory's `server` child (mounted at /data/server), or in the
// instance directory itself ("root", mounted at /data).
enum class DirectoryLayout { Server, Root };

// The checks, in order; the first refusal ends it. Every refusal of this
// routine is Unavailable; "实例不存在" is Missing; the ledger, lease library,
// binding and reconciliation failures keep their own texts and kinds.
//
// The maintained directory is /data/server for a Steam target (no
// `minecraft`) in the server layout, and /data otherwise: a Minecraft
// deployment keeps its files at /data whatever the layout says.
// `expected_image_id` is given by the mod publication: the image the
// instance's container must run.
boost::asio::awaitable<ActionResult<void>> verify_instance_for_maintenance(
    const DockerContext& context, lease_check::CheckRequest request, DirectoryLayout layout,
    std::optional<std::string> expected_image_id);

// Both scopes name a directory that exists, by the same canonical path.
bool scope_paths_equal(const sorvane::Scope& a, const sorvane::Scope& b);

}  // namespace vantreel::maintenance
