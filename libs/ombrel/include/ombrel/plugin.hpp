// The plugin's declaration to the kit, and the kit's entry.
//
// A plugin fills a PluginBuilder (its actions, which of them are host tasks
// and which may be cancelled cooperatively, its stream methods, its bridge
// contracts, its call handler and hooks) and awaits serve_plugin once from
// its main routine. The kit performs the handshake, checks the declaration
// against the host's protocol versions, runs the configuration and start
// hooks, answers "ready", and then serves host frames until shutdown or the
// end of input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/async.hpp"
#include "ombrel/config.hpp"
#include "ombrel/frames.hpp"
#include "ombrel/layers.hpp"
#include "ombrel/tasks.hpp"
#include "ombrel/transport.hpp"

namespace ombrel {

// A failed call as the host sees it.
struct CallFailure {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
};
// The handler's outcome: the output object, or a failure.
using CallOutcome = std::expected<Value, CallFailure>;

// What the kit hands to the call handler for one admitted call.
struct CallContext {
  std::string request_id;
  std::uint64_t sequence = 0;
  std::string action;
  Value input = Value::object();
  std::optional<std::string> task_id;
  TaskHandle tasks;
  // Present for a call registered as cancellable.
  std::optional<CancelFlagReader> cancellation;
  BridgeClient bridge;
};

// Runs one host call; shared by every call task and called concurrently.
using CallHandler = std::shared_ptr<const std::function<Async<CallOutcome>(CallContext ctx)>>;
// A start or stop hook.
using Hook = std::function<Async<Status>()>;

struct BridgeDeclaration {
  std::vector<BridgeDescriptor> imports;
  std::vector<BridgeDescriptor> exports;
  BridgeHandler handler;  // may be empty
};

struct PluginBuilder {
  std::vector<ActionDescriptor> actions;
  // The same actions with their schemas as the ready frame's JSON array
  // text, made ahead (building and encoding large schemas takes a while):
  // when set, the ready frame carries this text in place of `actions`,
  // whose names the start-up checks read. Both must name the same actions
  // in the same order. The text must outlive the run (text built into the
  // program, for example).
  std::optional<std::string_view> encoded_actions;
  // Absent: the plugin runs no host tasks.
  std::optional<std::vector<std::string>> async_actions;
  std::optional<StreamDeclaration> streaming;
  CallHandler call_handler;
  std::vector<std::string> cooperative_actions;
  std::optional<BridgeDeclaration> bridge;
  std::optional<Hook> start_hook;
  std::optional<Hook> stop_hook;
  std::optional<ReloadHook> reload_hook;
  // The configuration hook (see plugin_builder_set_config).
  std::optional<ConfigDeclaration> config;
};

// Replaces the exports and the bridge handler; the imports are kept.
PluginBuilder plugin_builder_set_bridge_providers(PluginBuilder builder, std::vector<BridgeDescriptor> exports,
                                                  BridgeHandler handler);
PluginBuilder plugin_builder_set_start_hook(PluginBuilder builder, Hook hook);

// Declares the plugin's typed configuration: its defaults, the snapshot made
// from them, and the validator (callable from any thread). No reload callback.
template <class T, class Validator>
PluginBuilder plugin_builder_set_config(PluginBuilder builder, std::shared_ptr<const T> defaults,
                                        const ConfigSnapshot<T>& snapshot, Validator validator) {
  builder.config = make_config_declaration<T>(std::move(defaults), snapshot, std::move(validator));
  return builder;
}

// ---- Start-up checks ---------------------------------------------------------

using CheckOutcome = std::expected<void, std::string>;

CheckOutcome check_async_actions(const std::vector<std::string>& async_actions,
                                 const std::vector<ActionDescriptor>& actions);
CheckOutcome check_cooperative_actions(CheckOutcome previous, const std::vector<std::string>& cooperative,
                                       const std::vector<std::string>& async_actions);
CheckOutcome check_stream_declarations(CheckOutcome previous, const std::vector<StreamMethod>& methods,
                                       std::uint32_t stream_protocol);
// The whole chain of start-up checks for a hello; on success the cooperative
// list to keep.
std::expected<std::vector<std::string>, std::string> run_startup_checks(const PluginBuilder& builder,
                                                                       const host::Hello& hello);
// True when an exported contract lists `operation`.
bool find_declared_name(const std::vector<BridgeDescriptor>& exports, std::string_view operation);

// ---- The entry ------------------------------------------------------------------------

inline constexpr std::size_t kMaxCallsInFlight = 64;

// Starts the reader thread on standard input and runs the plugin until
// shutdown or the end of input. Must run on the Runtime's main executor.
Async<Status> serve_plugin(std::string plugin_id, std::string version, PluginBuilder builder);

// The run loop over a frame queue and a writer (serve_plugin's body).
Async<Status> run_plugin(std::string plugin_id, std::string version, PluginBuilder builder,
                         std::shared_ptr<HostFrameQueue> frames, FrameWriter writer);

}  // namespace ombrel
