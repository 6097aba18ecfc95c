// The Minecraft helper run: one short-lived container of the project image
// for one stage of a checked request, at most once per nonce.
//
//   gate         image lock (held for the whole call), retirement and Engine
//                check, the project image under the expected id;
//   admission    the nonce's journal claim (held for the whole call), no
//                journal of the nonce yet, no unfinished Minecraft helper
//                on the node, the container definition, then under the
//                operations lock the journal saved as `creating`;
//   run          create (the image re-checked on the same connection),
//                attach, start, wait (timeout, caller cancel), stop once
//                unless it exited, confirm the exit, remove;
//   answer       the end of the helper, or one of the fixed errors.
//
// The journal is saved before every Engine side effect. Whatever is not
// certain is resolved by verifying the container the journal names, never
// by repeating a request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_events.hpp"
#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel::minecraft_run {

inline constexpr std::string_view kHelperFailedBeforeCreate =
    "[MC_HELPER_FAILED] 无法核对目标目录、安装器或原 Minecraft helper 台账；未创建容器，请核对后重试";
inline constexpr std::string_view kHelperFailedAfterCreate =
    "[MC_HELPER_FAILED] Minecraft helper 未完成；已清理原容器，请核对任务和目录后重试";
inline constexpr std::string_view kHelperUnknown =
    "[MC_HELPER_UNKNOWN] 未确认原 Minecraft helper 已停止并清理；请核对原任务，不要重发";
inline constexpr std::string_view kWriterUnavailablePrefix = "受管发布前核对失败：";

inline constexpr std::string_view kNeedFullImageId = "需要完整镜像 ID";
inline constexpr std::string_view kCreateReplyInvalid = "Engine 创建回执无效";
inline constexpr std::string_view kCreateReplyWithoutId = "Engine 创建回执缺少完整容器 ID";
inline constexpr std::string_view kStartUnconfirmed = "未确认 Minecraft helper 启动代次";
inline constexpr std::string_view kLostCaller = "Minecraft helper 失去原调用或收到无效取消指令";

ombrel::BridgeError helper_failed_before_create();
ombrel::BridgeError helper_failed_after_create();
ombrel::BridgeError helper_unknown();

// The success answer: the request's ids, the confirmed exit code, how the
// wait ended, and "cleaned" true.
using RunAnswer = std::expected<core::json::Value, ombrel::BridgeError>;

// Runs the helper of `run` (checked by the dispatcher). `image_reference`
// is the project image reference; tests pass their own.
ombrel::Async<RunAnswer> run_minecraft_helper(std::shared_ptr<DockerContext> context, minecraft_helper::Run run,
                                              ombrel::BridgeStream caller, std::string image_reference);

}  // namespace vantreel::minecraft_run
