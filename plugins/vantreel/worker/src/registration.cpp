/*
 * Assembles the plugin definition: bridge contracts, settings, start hook, actions and streams.
 * One WorkerCell ties them together: the start hook fills it with the opened context, and the
 * bridge, stream and action handlers hold the same cell and look into it when called. The handlers
 * can therefore be built before any context exists.
 */
#include "vantreel/worker/registration.hpp"

#include "ombrel/bridge.hpp"
#include "ombrel/stream.hpp"

#include "vantreel/resources/sampling.hpp"
#include "vantreel/records/provider.hpp"
#include "vantreel/terminal/attach.hpp"
#include "vantreel/worker/action_table.hpp"
#include "vantreel/worker/catalogue.hpp"
#include "vantreel/worker/dispatch.hpp"
#include "vantreel/worker/encoded_actions.hpp"
#include "vantreel/worker/handlers.hpp"
#include "vantreel/worker/start_hook.hpp"

namespace vantreel::worker {

using terminal::run_terminal_attach;

using resources::watch_resources;

std::vector<ombrel::BridgeDescriptor> build_bridge_exports() {
  // One descriptor per contract, its operations in the table's order.
  std::vector<ombrel::BridgeDescriptor> out;
  // Only the last descriptor is compared, so the rows of one contract must stand next to each
  // other. Rows of contracts A, A, B give two descriptors; A, B, A would give three, with A
  // exported twice.
  for (const BridgeRow* row : bridge_rows()) {
    if (out.empty() || out.back().contract != row->contract) {
      out.push_back({std::string(kProviderId), std::string(row->contract), 1, {}});
    }
    out.back().operations.emplace_back(row->operation);
  }
  return out;
}

// The defaults and the snapshot start from the same Settings object, so a read of the snapshot
// before any change sees the defaults.
std::pair<std::shared_ptr<const Settings>, SettingsSnapshot> new_config_snapshot(Settings defaults) {
  auto shared = std::make_shared<const Settings>(std::move(defaults));
  return {shared, SettingsSnapshot(shared)};
}

namespace {

ombrel::Async<ombrel::StreamOutcome> open_stream(std::shared_ptr<const WorkerCell> cell, ombrel::StreamMethod method,
                                                 ombrel::Bytes payload, ombrel::StreamContext stream) {
  // The context is fetched once for each stream and then moved into the method's handler, which
  // shares its ownership. Until the start hook has filled the cell this is null and the stream is
  // refused as unavailable.
  auto context = cell->get();
  if (!context) {
    co_return std::unexpected(
        ombrel::StreamError{ombrel::StreamErrorCode::Unavailable, std::string(kWorkerNotInitialised)});
  }
  switch (method) {
    case ombrel::StreamMethod::TerminalAttach:
      co_return co_await run_terminal_attach(std::move(payload), std::move(context), std::move(stream));
    case ombrel::StreamMethod::ResourceWatch:
      co_return co_await watch_resources(std::move(payload), std::move(context), std::move(stream));
    // Not offered by this worker: it leaves the switch for the same refusal that a value outside
    // the listed cases gets.
    case ombrel::StreamMethod::FileTransfer:
      break;
  }
  co_return std::unexpected(ombrel::StreamError{ombrel::StreamErrorCode::Unavailable, "Docker Worker 不提供此流方法"});
}

}  // namespace

ombrel::StreamHandler box_stream_opener(std::shared_ptr<const WorkerCell> cell) {
  return ombrel::make_stream_handler(
      [cell](ombrel::StreamMethod method, ombrel::Bytes payload, ombrel::StreamContext stream) {
        return open_stream(cell, method, std::move(payload), std::move(stream));
      });
}

// The cell is passed on unopened; deployment_bridge_dispatch makes its own check that it has been
// filled.
ombrel::BridgeHandler box_bridge_call(std::shared_ptr<const WorkerCell> cell) {
  return ombrel::make_bridge_handler([cell](std::string operation, Value params, ombrel::BridgeStream stream) {
    return deployment_bridge_dispatch(cell, std::move(operation), std::move(params), std::move(stream));
  });
}

ombrel::PluginBuilder build_worker_definition(std::filesystem::path state_dir) {
  auto cell = std::make_shared<WorkerCell>();
  auto [defaults, snapshot] = new_config_snapshot(Settings{std::string(kDefaultSocketPath)});

  ombrel::PluginBuilder builder;
  builder = ombrel::plugin_builder_set_bridge_providers(std::move(builder), build_bridge_exports(),
                                                        box_bridge_call(cell));
  // The check passed here looks at the socket path alone.
  builder = ombrel::plugin_builder_set_config<Settings>(
      std::move(builder), defaults, snapshot,
      [](const Settings& settings) { return validate_engine_socket_path(settings.socket_path); });
  // The hook gets the same snapshot as the configuration above, and reads the socket settings
  // through it when it runs, not while the definition is being built.
  builder = ombrel::plugin_builder_set_start_hook(std::move(builder), worker_on_start(std::move(state_dir), snapshot, cell));

  // The schemas took about as long to build and encode as the rest of the
  // start up to "ready": the ready frame carries their text as the build
  // made it, and the start-up checks read the names.
  for (const auto& line : action_table()) builder.actions.push_back({std::string(line.row->name), {}, {}});
  // This text must list the same actions in the same order as the names pushed above, since the
  // two are filled from separate sources.
  builder.encoded_actions = encoded_actions();
  builder.async_actions = host_task_action_names();
  // The methods declared here are the ones open_stream carries out; adding one means changing both
  // places.
  builder.streaming = ombrel::StreamDeclaration{
      {ombrel::StreamMethod::TerminalAttach, ombrel::StreamMethod::ResourceWatch}, box_stream_opener(cell)};
  builder.call_handler = std::make_shared<const std::function<ombrel::Async<ombrel::CallOutcome>(ombrel::CallContext)>>(
      [cell](ombrel::CallContext call) { return run_action_task(cell, std::move(call)); });
  return builder;
}

}  // namespace vantreel::worker
