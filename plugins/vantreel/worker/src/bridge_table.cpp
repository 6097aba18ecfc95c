// The deployment bridge table: every operation of the three provided
// contracts is a row of the area that carries it out; this file lists them
// once, for the registration of the contracts and for the dispatcher, which
// routes a call to its row once the worker is initialised.
#include <string_view>

#include "vantreel/maintenance/bridge.hpp"
#include "vantreel/minecraft_run/bridge.hpp"
#include "vantreel/steam_run/bridge.hpp"
#include "vantreel/worker/handlers.hpp"
#include "vantreel/worker/worker_cell.hpp"

namespace vantreel::worker {

using maintenance::kMaintenanceCheckBridge;

namespace {

// The operations an area carries out, one line each, those of one contract
// together.
constexpr const BridgeRow* kBridgeRows[] = {
    &steam_run::kSteamPreflightBridge,
    &steam_run::kSteamRunBridge,
    &steam_run::kSteamReconcileBridge,
    &steam_run::kSteamAccountIdleBridge,
    &steam_run::kSteamTaskReconcileBridge,
    &kMaintenanceCheckBridge,
    &minecraft_run::kMinecraftPreflightBridge,
    &minecraft_run::kMinecraftRunBridge,
};

constexpr std::string_view kUnknownSteamOperation = "未知 Steam helper 桥接动作";

}  // namespace

std::span<const BridgeRow* const> bridge_rows() { return kBridgeRows; }

const BridgeRow* find_bridge_row(std::string_view operation) {
  for (const BridgeRow* row : kBridgeRows) {
    if (row->operation == operation) return row;
  }
  return nullptr;
}

BridgeReply deployment_bridge_dispatch(std::shared_ptr<const WorkerCell> cell, std::string operation, Value params,
                                       ombrel::BridgeStream stream) {
  std::shared_ptr<DockerContext> context = cell->get();
  if (!context) co_return std::unexpected(ombrel::BridgeError{"unavailable", std::string(kWorkerNotInitialised)});
  const BridgeRow* row = find_bridge_row(operation);
  // A name outside the contracts is routed to the Steam helper service,
  // which does not know it.
  if (row == nullptr) {
    co_return std::unexpected(ombrel::BridgeError{"invalidArgument", std::string(kUnknownSteamOperation)});
  }
  co_return co_await row->run(std::move(context), std::move(params), std::move(stream));
}

}  // namespace vantreel::worker
