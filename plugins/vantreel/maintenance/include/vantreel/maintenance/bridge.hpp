// The `check` operation of steam.deployment.maintenance: another plugin
// asks, before SteamCMD maintenance or a mod publication in a leased
// directory, whether the Docker instances of this plugin leave it alone.
// The answer is one event packet with the capability flags (and the
// Minecraft ones for a Minecraft target), all true, keys in ascending order.
#pragma once

#include <memory>
#include <string_view>

#include "vantreel/state/bridge_row.hpp"

namespace vantreel::maintenance {

inline constexpr std::string_view kCheckLayoutInvalid = "Steam 目录布局无效";
inline constexpr std::string_view kCheckRequestInvalid = "Docker 维护检查参数格式无效";
inline constexpr std::string_view kCheckMinecraftRootLayout = "Minecraft 维护不能指定 Steam 目录布局";

// Takes `directoryLayout` out of the params (absent: the server layout; the
// JSON string "root": the root layout; anything else "invalidArgument"
// kCheckLayoutInvalid), reads the CheckRequest from the rest
// ("invalidArgument" kCheckRequestInvalid), refuses a Minecraft target in
// the root layout, runs verify_instance_for_maintenance ("unavailable" with
// its refusal text) and sends the answer through bridge_stream_next (its
// failure is the kit's error, unchanged).
BridgeReply maintenance_check(std::shared_ptr<DockerContext> context, core::json::Value params,
                              ombrel::BridgeStream stream);

extern const BridgeRow kMaintenanceCheckBridge;

}  // namespace vantreel::maintenance
