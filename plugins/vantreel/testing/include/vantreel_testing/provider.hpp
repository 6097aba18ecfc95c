// The provider program as the node agent runs it, for process tests: a
// private scratch directory with a node state directory (node identity of
// its own) and a plugin configuration naming the Engine socket, the program
// launched on it and brought to ready, host calls that are sent again while
// the supervisor's first passes hold the operations lock, and bridge calls
// to the provider's exported contracts.
//
//   # CMakeLists.txt of the test
//   target_link_libraries(my_process_tests PRIVATE vantreel_testing GTest::gtest_main)
//   target_compile_definitions(my_process_tests PRIVATE VANTREEL_BINARY="$<TARGET_FILE:vantreel>")
//   add_dependencies(my_process_tests vantreel)
//
//   vantreel::testing::Provider provider(VANTREEL_BINARY, {.name = "steam-run"});
//   ASSERT_TRUE(provider.launch());
//   const Value saved = provider.call("instance.save", R"({"createId":...})");
//   auto bridge = provider.open_bridge("steam.deployment.helper", "preflight", params);
//   const auto got = bridge.finish();           // see ombrel_testing/bridge_caller.hpp
//
// With `engine` set (the default) the configuration names the test Engine
// (ZELK_TEST_ENGINE_SOCKET) and the destructor removes every container labelled
// with this node's id (io.zelk.node); without it the socket path leads
// nowhere. The destructor shuts a running program down and removes the
// directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "ombrel_testing/bridge_caller.hpp"
#include "ombrel_testing/host.hpp"
#include "vantreel_testing/env.hpp"  // machine::engine_socket, machine::test_image

namespace vantreel::testing {

using ombrel::testing::Value;

// The test machine (in a namespace of their own: several areas' test
// fixtures have helpers of the same names in vantreel::testing).
namespace machine {
// The standard output of a shell command.
std::string capture(const std::string& command);
// The same without its trailing line ends (one line of output, an id).
std::string capture_line(const std::string& command);
// "docker -H unix://<engine socket> ".
std::string docker();
// Writes a file readable by its owner only (0600), replacing it.
void write_private(const std::filesystem::path& path, std::string_view text);
// Force-removes the containers labelled io.zelk.node=<node>.
void remove_node_containers(const core::Uuid& node);
}  // namespace machine

struct ProviderSetup {
  // Part of the scratch directory's name (/tmp/vantreel-<name>-XXXXXX).
  std::string name = "provider";
  // The configuration names the test Engine and the node's containers are
  // removed at the end; otherwise the socket path leads nowhere.
  bool engine = true;
  // The node id in node-identity.json; a fresh one when none.
  std::optional<core::Uuid> node = std::nullopt;
};

// How a call refused for the busy operations lock (kLockBusy of
// vantreel/state/store.hpp) is sent again.
struct CallRetry {
  int tries = 100;
  std::chrono::milliseconds pause{20};
  // For each reply.
  std::chrono::milliseconds timeout{30'000};
};

class Provider {
 public:
  explicit Provider(std::string program, ProviderSetup setup = {});
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Starts the program with ZELK_AGENT_BOOT_ID set to `boot_id`, or unset
  // without one, and says hello; true once "ready" came (a test failure
  // otherwise).
  bool launch(std::optional<std::string> boot_id = std::nullopt);
  // Sends "shutdown" and waits for the exit; the exit status (-1 when the
  // program did not end in time or was not running).
  int shut_down();
  // SIGKILL, and waits for the end.
  void kill();
  bool running() const { return process_ != nullptr; }
  // What the program that ended last wrote to standard error.
  const std::string& last_stderr() const { return last_stderr_; }

  // A call, sent again while the reply is the busy operations lock; the
  // reply ("result" or "error"), null when none came.
  Value call(std::string_view action, std::string_view input_json, std::optional<std::string> task_id = std::nullopt,
             CallRetry retry = {});
  Value call_value(std::string_view action, Value input, std::optional<std::string> task_id = std::nullopt,
                   CallRetry retry = {});
  // The same, the reply frame's bytes as written (empty when none came).
  std::string call_text(std::string_view action, std::string_view input_json,
                        std::optional<std::string> task_id = std::nullopt, CallRetry retry = {});

  // A bridge stream to one of the exported contracts (see bridge_caller.hpp).
  ombrel::testing::BridgeCall open_bridge(std::string_view contract, std::string_view operation,
                                          Value params = Value::object(), ombrel::testing::BridgeOptions options = {});

  // The running program and the host side of its frames (calls sent without
  // retry, other frames, bridge streams). Valid until the next launch.
  ombrel::testing::PluginProcess& process() { return *process_; }
  ombrel::testing::Host& host() { return *host_; }
  // The ready frame of the last launch.
  const Value& ready() const { return ready_; }

  const core::Uuid& node() const { return node_; }
  // The scratch directory, the node state directory in it, the provider's
  // data directory, its ledger and the plugin configuration file.
  const std::filesystem::path& top() const { return top_; }
  const std::filesystem::path& state() const { return state_; }
  std::filesystem::path data_dir() const { return state_ / "vantreel-data"; }
  std::filesystem::path state_file() const { return data_dir() / "state.json"; }
  std::filesystem::path config_file() const { return top_ / "vantreel.json"; }

 private:
  std::optional<ombrel::testing::Frame> retried_call(std::string_view action, const Value& input,
                                                     const std::optional<std::string>& task_id, CallRetry retry);

  std::string program_;
  ProviderSetup setup_;
  core::Uuid node_;
  std::filesystem::path top_, state_;
  std::unique_ptr<ombrel::testing::PluginProcess> process_;
  std::unique_ptr<ombrel::testing::Host> host_;
  Value ready_;
  std::string last_stderr_;
};

}  // namespace vantreel::testing
