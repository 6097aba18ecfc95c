// Original helper containers: the checks, the single stop, the exit
// confirmation and the removal that every Engine touch of a Steam or
// Minecraft helper container goes through, and the verification that
// finishes a helper whose run never reached `cleaned`.
//
// Rules: same node, same Engine, the exact container id of the journal (a
// create is adopted from its label only when exactly one container carries
// it), a start is proven by its start time, a stop is sent at most once,
// and a delete whose outcome is unknown is never sent again. Every journal
// change is saved before the Engine request it announces. A refusal leaves
// container and journal as they are.
//
// Every step runs in the caller's task, and the caller holds the helper's
// journal claim throughout. The Engine client passed in is the one
// refuse_helper_while_retiring returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/uuid.hpp"
#include "ombrel/async.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/helper_control/failure.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/helper_journal/journal.hpp"

namespace vantreel::helper_control {

using helper_journal::HelperJournalClaim;
using helper_journal::HelperPhase;
using helper_journal::Journal;

// The texts name the Steam helper for Minecraft journals too.
inline constexpr std::string_view kRetiring = "Docker 插件正在退役，未派发 Steam helper";
inline constexpr std::string_view kNoContainerId = "Steam helper 容器 ID 尚未确认";
inline constexpr std::string_view kContainerChanged = "Steam helper 容器标签、镜像或运行属性已改变";
inline constexpr std::string_view kNotOriginalRun = "Steam helper 已不是原启动代次";
inline constexpr std::string_view kStopOnlyOnce = "只有核对原启动代次后才能停止一次；请核对原任务";
inline constexpr std::string_view kStopUnknown = "原 Steam helper 的停止结果未知";
inline constexpr std::string_view kExitUnconfirmed = "原 Steam helper 退出状态未确认";
inline constexpr std::string_view kNotStoppedOrRemoving = "原 Steam helper 尚未确认停止或其删除结果未知";
inline constexpr std::string_view kDeleteUnknown = "删除原 Steam helper 的结果未知";
inline constexpr std::string_view kNotCleaned = "没有确认原 Steam helper 容器已清理";
inline constexpr std::string_view kForeignHelper = "部署 helper 台账不属于此节点或原操作";
inline constexpr std::string_view kOtherEngine = "当前 Docker Engine 不是原 Steam helper 所在 Engine";
inline constexpr std::string_view kStartWithoutId = "原启动缺少准确容器 ID，拒绝按标签推断";
inline constexpr std::string_view kCreateUncertain = "原 Steam helper 创建回执不确定，不能重放或释放目录";
inline constexpr std::string_view kRemovalUnknown = "原 Steam helper 删除状态未知，未重发删除";
inline constexpr std::string_view kNeverStartedUnproven = "未证实原 Steam helper 从未启动；请核对原任务，未删除容器";
inline constexpr std::string_view kStartUndecided = "原 Steam helper 的启动是否生效尚不能确定";
inline constexpr std::string_view kUnsafeToClean = "原 Steam helper 状态不能安全清理";

// The labels of a helper container.
inline constexpr std::string_view kSteamNodeLabel = "io.zelk.steam.node";
inline constexpr std::string_view kSteamHelperLabel = "io.zelk.steam.helper";
inline constexpr std::string_view kMinecraftNodeLabel = "io.zelk.minecraft.node";
inline constexpr std::string_view kMinecraftHelperLabel = "io.zelk.minecraft.helper";
inline constexpr std::string_view kMinecraftTaskLabel = "io.zelk.minecraft.task";

// The Engine's StartedAt of a container that never ran.
inline constexpr std::string_view kNeverStartedAt = "0001-01-01T00:00:00Z";

inline constexpr std::uint32_t kHelperStopGrace = 5;
inline constexpr unsigned kExitChecks = 20;
inline constexpr std::chrono::milliseconds kExitCheckPause{100};

enum class HelperKind { Steam, Minecraft };

// Refuses while the plugin retires (state.json read without the lock), then
// checks the configured socket against the Engine binding and probes it:
// the client every later step uses, and the Engine ID.
ombrel::Async<HelperResult<OwnerSocketCheck>> refuse_helper_while_retiring(const DockerContext& context);

// The journal's container, inspected after the Engine identity was checked
// again: labels, image, AutoRemove false, Tty true and, once the journal
// knows it, the start time must be the journal's.
ombrel::Async<HelperResult<engine::InspectedContainer>> check_helper_container(const engine::EngineClient& client,
                                                                              const Journal& journal);

// Stops a running helper once (5 s grace): saves `stopping` with
// stopAttempted first. A container that is not running is left alone.
ombrel::Async<HelperResult<>> stop_helper_once(const engine::EngineClient& client, const HelperJournalClaim& claim,
                                               Journal& journal);

// Up to 20 checks 100 ms apart until the container is "exited" (not
// running, not restarting); the exited container.
ombrel::Async<HelperResult<engine::InspectedContainer>> confirm_helper_exit(const engine::EngineClient& client,
                                                                           const Journal& journal);

// Saves `removing`, deletes the container (no force, volumes kept) and
// proves it gone by a 404 inspect, then saves `cleaned`. `container` is the
// helper as last checked.
ombrel::Async<HelperResult<>> remove_original_helper(const engine::EngineClient& client,
                                                     const HelperJournalClaim& claim, Journal& journal,
                                                     const engine::InspectedContainer& container);

// A Minecraft helper left in `starting` before its start may go only when
// its mod publication's record proves that no commit was ever sent. The
// check reads the agent's records and waits for the lease lock (a bounded
// retry), so it runs on the blocking pool.
ombrel::Async<HelperResult<>> verify_publication(const DockerContext& context, const Journal& journal,
                                                 const engine::InspectedContainer& container);

// Finishes the helper of the claim's journal where that is safe, and
// refuses otherwise. The claim is released when the step ends. No journal
// is nothing to do.
ombrel::Async<HelperResult<>> verify_original_helper(HelperJournalClaim claim, const DockerContext& context,
                                                     core::Uuid expected_nonce, HelperKind kind);

// Claims the Steam helper journal of the nonce (refused while a run or
// another reconciliation holds it) and verifies it.
ombrel::Async<HelperResult<>> reconcile_steam_helper_task(const DockerContext& context, core::Uuid nonce);

}  // namespace vantreel::helper_control
