#include "vantreel/worker/registration.hpp"

#include <cstdlib>

#include "vantreel/state/engine_binding.hpp"
#include "vantreel/supervisor/crash.hpp"
#include "vantreel/supervisor/supervisor.hpp"
#include "vantreel/worker/catalogue.hpp"
#include "vantreel/worker/dispatch.hpp"
#include "vantreel/worker/handlers.hpp"
#include "vantreel/worker/process.hpp"

namespace vantreel {

std::vector<ombrel::BridgeDescriptor> build_bridge_exports() {
  struct Row {
    const char* contract;
    std::vector<std::string> operations;
  };
  const Row rows[] = {
      {"steam.deployment.helper", {"preflight", "run", "reconcile", "accountIdle", "taskReconcile"}},
      {"steam.deployment.maintenance", {"check"}},
      {"minecraft.deployment.helper", {"minecraftPreflight", "minecraftRun"}},
  };
  std::vector<ombrel::BridgeDescriptor> out;
  for (const auto& row : rows) out.push_back({std::string(kPluginId), row.contract, 1, row.operations});
  return out;
}

std::vector<ombrel::ActionDescriptor> collect_action_descriptors() {
  std::vector<ombrel::ActionDescriptor> out;
  auto entries = build_action_catalogue();
  out.reserve(entries.size());
  for (auto& entry : entries) {
    out.push_back({std::move(entry.name), std::move(entry.input_schema), std::move(entry.output_schema)});
  }
  return out;
}

std::pair<std::shared_ptr<const Settings>, SettingsSnapshot> new_config_snapshot(Settings defaults) {
  auto shared = std::make_shared<const Settings>(std::move(defaults));
  return {shared, SettingsSnapshot(shared)};
}

namespace {

ombrel::Async<ombrel::StreamOutcome> open_stream(std::shared_ptr<const WorkerCell> cell, ombrel::StreamMethod method,
                                                 ombrel::Bytes payload, ombrel::StreamContext stream) {
  auto context = cell->get();
  if (!context) {
    co_return std::unexpected(
        ombrel::StreamError{ombrel::StreamErrorCode::Unavailable, std::string(kWorkerNotInitialised)});
  }
  switch (method) {
    case ombrel::StreamMethod::TerminalAttach:
      co_return co_await serve_terminal_attach(std::move(payload), std::move(context), std::move(stream));
    case ombrel::StreamMethod::ResourceWatch:
      co_return co_await resource_watch_stream(std::move(payload), std::move(context), std::move(stream));
    case ombrel::StreamMethod::FileTransfer:
      break;
  }
  co_return std::unexpected(ombrel::StreamError{ombrel::StreamErrorCode::Unavailable, "Docker Worker 不提供此流方法"});
}

ombrel::Async<ombrel::Status> run_worker_start(std::filesystem::path state_dir, SettingsSnapshot snapshot,
                                               std::shared_ptr<WorkerCell> cell) {
  std::shared_ptr<const Settings> settings = ombrel::read_config_snapshot(snapshot);
  // File work on the blocking pool; the job owns what it reads. (The job is
  // a named local: a lambda temporary inside the co_await expression is
  // mis-compiled by g++ 12.)
  auto job = [state_dir, settings]() -> std::expected<std::shared_ptr<DockerContext>, std::string> {
    auto context = open_docker_context(state_dir, *settings);
    if (!context) return std::unexpected(context.error().message);
    return std::move(*context);
  };
  auto opened = co_await ombrel::run_blocking(std::move(job));
  if (!opened) co_return std::unexpected(ombrel::Error(std::move(opened.error())));
  std::shared_ptr<DockerContext> context = std::move(*opened);
  // The ledger under its lock (retiring, owner records) and the bound Engine.
  auto checked = co_await check_worker_start(*context);
  if (!checked) co_return std::unexpected(ombrel::Error(std::move(checked.error().message)));
  // The supervisor, with the agent's boot identity (empty when unset or not UTF-8).
  const char* boot = std::getenv("ZELK_AGENT_BOOT_ID");
  const std::string_view raw = boot != nullptr ? std::string_view(boot) : std::string_view();
  spawn_supervisor_tasks(context, is_valid_utf8(raw) ? trim_boot_id(raw) : std::string());
  if (!cell->fill(std::move(context))) {
    co_return std::unexpected(ombrel::Error(std::string(kWorkerAlreadyInitialised)));
  }
  co_return ombrel::Status{};
}

}  // namespace

ombrel::StreamHandler box_stream_opener(std::shared_ptr<const WorkerCell> cell) {
  return std::make_shared<const std::function<ombrel::Async<ombrel::StreamOutcome>(
      ombrel::StreamMethod, ombrel::Bytes, ombrel::StreamContext)>>(
      [cell](ombrel::StreamMethod method, ombrel::Bytes payload, ombrel::StreamContext stream) {
        return open_stream(cell, method, std::move(payload), std::move(stream));
      });
}

ombrel::BridgeHandler box_bridge_call(std::shared_ptr<const WorkerCell> cell) {
  return std::make_shared<const std::function<ombrel::Async<ombrel::BridgeOutcome>(std::string, Value,
                                                                                    ombrel::BridgeStream)>>(
      [cell](std::string operation, Value params, ombrel::BridgeStream stream) {
        return deployment_bridge_dispatch(cell, std::move(operation), std::move(params), std::move(stream));
      });
}

ombrel::Hook worker_on_start(std::filesystem::path state_dir, SettingsSnapshot snapshot,
                             std::shared_ptr<WorkerCell> cell) {
  return [state_dir = std::move(state_dir), snapshot = std::move(snapshot), cell = std::move(cell)]() {
    return run_worker_start(state_dir, snapshot, cell);
  };
}

ombrel::PluginBuilder build_worker_definition(std::filesystem::path state_dir) {
  auto cell = std::make_shared<WorkerCell>();
  auto [defaults, snapshot] = new_config_snapshot(Settings{std::string(kDefaultSocketPath)});

  ombrel::PluginBuilder builder;
  builder = ombrel::plugin_builder_set_bridge_providers(std::move(builder), build_bridge_exports(),
                                                        box_bridge_call(cell));
  builder = ombrel::plugin_builder_set_config<Settings>(
      std::move(builder), defaults, snapshot,
      [](const Settings& settings) { return validate_engine_socket_path(settings.socket_path); });
  builder = ombrel::plugin_builder_set_start_hook(std::move(builder), worker_on_start(std::move(state_dir), snapshot, cell));

  builder.actions = collect_action_descriptors();
  builder.async_actions = std::vector<std::string>(kAsyncActions.begin(), kAsyncActions.end());
  builder.streaming = ombrel::StreamDeclaration{
      {ombrel::StreamMethod::TerminalAttach, ombrel::StreamMethod::ResourceWatch}, box_stream_opener(cell)};
  builder.call_handler = std::make_shared<const std::function<ombrel::Async<ombrel::CallOutcome>(ombrel::CallContext)>>(
      [cell](ombrel::CallContext call) { return run_action_task(cell, std::move(call)); });
  return builder;
}

}  // namespace vantreel
