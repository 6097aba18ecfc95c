// What the worker registers with the kit beside its actions: the bridge
// contracts it provides with their handler, the stream opener, the typed
// configuration, and the whole worker definition (with the start hook of
// start_hook.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ombrel/plugin.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel/worker/start_hook.hpp"
#include "vantreel/worker/worker_cell.hpp"

namespace vantreel::worker {

inline constexpr std::string_view kPluginVersion = "0.2.18";

// The three provided contracts, each with providerId "vantreel" and version 1.
std::vector<ombrel::BridgeDescriptor> build_bridge_exports();

// The default settings (socketPath "/var/run/docker.sock") as a shared value,
// and a snapshot whose current value is that same value.
std::pair<std::shared_ptr<const Settings>, SettingsSnapshot> new_config_snapshot(Settings defaults);

ombrel::StreamHandler box_stream_opener(std::shared_ptr<const WorkerCell> cell);
ombrel::BridgeHandler box_bridge_call(std::shared_ptr<const WorkerCell> cell);

// The whole worker definition handed to the kit.
ombrel::PluginBuilder build_worker_definition(std::filesystem::path state_dir);

}  // namespace vantreel::worker
