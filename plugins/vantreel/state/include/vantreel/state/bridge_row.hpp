// One operation of the deployment bridge contracts as the area that carries
// it out declares it. worker/ gathers the rows into the table its bridge
// dispatcher reads; the dispatcher has already checked that the worker is
// initialised and hands the row its context, the call's parameters (owned by
// the call: special keys may be taken out of them) and the caller's stream.
//
//   // steam_helper/include/vantreel/steam_helper/bridge.hpp
//   extern const BridgeRow kSteamPreflightBridge;
//
//   // steam_helper/src/preflight.cpp
//   BridgeReply steam_preflight(std::shared_ptr<DockerContext>, core::json::Value, ombrel::BridgeStream);
//   constexpr BridgeRow kSteamPreflightBridge{"preflight", steam_preflight};
#pragma once

#include <memory>
#include <string_view>

#include "core/json_events.hpp"
#include "ombrel/async.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel {

using BridgeReply = ombrel::Async<ombrel::BridgeOutcome>;

struct BridgeRow {
  std::string_view operation;
  BridgeReply (*run)(std::shared_ptr<DockerContext> context, core::json::Value params,
                     ombrel::BridgeStream stream) = nullptr;
};

}  // namespace vantreel
