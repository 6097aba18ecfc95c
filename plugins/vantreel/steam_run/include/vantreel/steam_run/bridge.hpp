// The operations of the bridge service steam.deployment.helper: preflight,
// run, reconcile, accountIdle and taskReconcile. A request the operation
// cannot read is refused with "invalidArgument"; a failure after that ends
// the call with "steamHelper" and the failure's text with its causes.
#pragma once

#include <cstddef>

#include "ombrel/frames.hpp"
#include "vantreel/helper_control/failure.hpp"
#include "vantreel/state/bridge_row.hpp"

namespace vantreel::steam_run {

inline constexpr std::size_t kSteamHelperMessageChars = 512;

inline constexpr std::string_view kUnknownOperation = "未知 Steam helper 桥接动作";
inline constexpr std::string_view kRunRequestInvalid = "Steam helper 请求格式无效";
inline constexpr std::string_view kNonceInvalid = "原 Steam helper 标识无效";
inline constexpr std::string_view kTaskInvalid = "原 Steam 任务标识无效";
inline constexpr std::string_view kAccountInvalid = "Steam 账号标识无效";

// "steamHelper" with the failure and its causes joined by ": ", cut to its
// first 512 characters.
ombrel::BridgeError steam_helper_error(const helper_control::HelperFailure& failure);

extern const BridgeRow kSteamPreflightBridge;
extern const BridgeRow kSteamRunBridge;
extern const BridgeRow kSteamReconcileBridge;
extern const BridgeRow kSteamAccountIdleBridge;
extern const BridgeRow kSteamTaskReconcileBridge;

}  // namespace vantreel::steam_run
