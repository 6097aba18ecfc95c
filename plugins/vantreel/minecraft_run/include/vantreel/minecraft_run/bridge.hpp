// The operations of minecraft.deployment.helper.
//
//   minecraftPreflight {}   is the project image ready on the bound Engine?
//   minecraftRun            a helper run (normal form: a Run and its claim),
//                           or the recovery of an earlier mod publication
//                           (params holding only `recoverPublication`).
#pragma once

#include <memory>

#include "core/json_events.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/state/bridge_row.hpp"

namespace vantreel::minecraft_run {

extern const BridgeRow kMinecraftPreflightBridge;
extern const BridgeRow kMinecraftRunBridge;

// The recovery form of minecraftRun (params: exactly `recoverPublication`).
BridgeReply recover_mod_publication(std::shared_ptr<DockerContext> context, core::json::Value params,
                                    ombrel::BridgeStream stream);

}  // namespace vantreel::minecraft_run
