// One operation of the deployment bridge contracts as the area that carries
// it out declares it: the contract (bridge service) it belongs to, its name
// and its handler. worker/ gathers the rows into the one table that both the
// registration of the provided contracts and its bridge dispatcher read; the
// dispatcher has already checked that the worker is initialised and hands the
// row its context, the call's parameters (owned by the call: special keys may
// be taken out of them) and the caller's stream.
//
//   // steam_run/include/vantreel/steam_run/bridge.hpp
//   extern const BridgeRow kSteamPreflightBridge;
//
//   // steam_run/src/bridge.cpp
//   BridgeReply steam_preflight(std::shared_ptr<DockerContext>, core::json::Value, ombrel::BridgeStream);
//   constexpr BridgeRow kSteamPreflightBridge{kSteamHelperContract, "preflight", steam_preflight};
#pragma once

#include <memory>
#include <string_view>

#include "core/json_events.hpp"
#include "ombrel/async.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel {

using BridgeReply = ombrel::Async<ombrel::BridgeOutcome>;

// The provided bridge contracts.
inline constexpr std::string_view kSteamHelperContract = "steam.deployment.helper";
inline constexpr std::string_view kSteamMaintenanceContract = "steam.deployment.maintenance";
inline constexpr std::string_view kMinecraftHelperContract = "minecraft.deployment.helper";

struct BridgeRow {
  std::string_view contract;
  std::string_view operation;
  BridgeReply (*run)(std::shared_ptr<DockerContext> context, core::json::Value params,
                     ombrel::BridgeStream stream) = nullptr;
};

}  // namespace vantreel
