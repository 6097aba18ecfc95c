// The deployment bridge dispatcher: every operation of the three provided
// contracts is a row of the area that carries it out; this file lists them
// and routes a call to its row once the worker is initialised.
#include <array>
#include <string_view>

#include "vantreel/maintenance/bridge.hpp"
#include "vantreel/minecraft_run/bridge.hpp"
#include "vantreel/worker/handlers.hpp"
#include "vantreel/worker/worker_cell.hpp"

namespace vantreel {
namespace {

// The operations an area carries out, one line each.
constexpr std::array<const BridgeRow*, 3> kBridgeRows{
    &kMaintenanceCheckBridge,
    &minecraft_run::kMinecraftPreflightBridge,
    &minecraft_run::kMinecraftRunBridge,
};

constexpr std::string_view kNotProvided = "Docker 插件尚未提供此操作";
constexpr std::string_view kUnknownSteamOperation = "未知 Steam helper 桥接动作";

// The eight operation names of the three contracts.
constexpr std::string_view kContractOperations[] = {
    "preflight", "run", "reconcile", "accountIdle", "taskReconcile", "check", "minecraftPreflight", "minecraftRun",
};

}  // namespace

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
  if (row == nullptr) {
    bool known = false;
    for (std::string_view name : kContractOperations) known = known || name == operation;
    // A name outside the contracts is routed to the Steam helper service,
    // which does not know it.
    if (!known) co_return std::unexpected(ombrel::BridgeError{"invalidArgument", std::string(kUnknownSteamOperation)});
    co_return std::unexpected(ombrel::BridgeError{"unavailable", std::string(kNotProvided)});
  }
  co_return co_await row->run(std::move(context), std::move(params), std::move(stream));
}

}  // namespace vantreel
