// The host side of the frame protocol, for tests that drive a real plugin
// process: start it with pipes on its standard streams, write frames (or raw
// bytes) to its input, read its frames and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_events.hpp"

namespace ombrel::testing {

using Value = core::json::Value;
using namespace std::chrono_literals;

// 4-byte big-endian length followed by the body.
std::string frame_bytes(std::string_view body);

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;
  // Set in the child's environment (on top of this process's own).
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the child's environment.
  std::vector<std::string> unset;
};

class PluginProcess {
 public:
  explicit PluginProcess(const ProcessOptions& options);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes bytes to the plugin's standard input; false once it is closed.
  bool write_raw(std::string_view bytes);
  bool write_frame(std::string_view body) { return write_raw(frame_bytes(body)); }
  bool send(const Value& frame) { return write_frame(frame.dump()); }
  void close_input();

  // The next frame body from the plugin's standard output; none at its end
  // or when nothing complete arrived within `timeout`.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout = 10s);
  // The next frame parsed as JSON; a null value when there is none.
  Value read_json(std::chrono::milliseconds timeout = 10s);
  // True when the plugin's output has ended (after reading what is left).
  bool output_ended(std::chrono::milliseconds timeout = 10s);

  // The exit status (or 128 + signal); -1 when it did not exit in time.
  int wait_exit(std::chrono::milliseconds timeout = 10s);
  // What the plugin wrote to standard error (complete after wait_exit).
  std::string stderr_text();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
  bool out_ended_ = false;
  std::string stderr_;
  std::optional<int> status_;
};

// ---- Host frames as JSON -------------------------------------------------------------

struct HelloVersions {
  std::uint32_t ipc_major = 1;
  std::uint32_t task = 1;
  std::uint32_t stream = 1;
  std::uint32_t reload = 1;
  std::uint32_t bridge = 1;
  std::uint32_t task_progress = 1;
  std::uint32_t task_cancel = 1;
};
Value hello(const HelloVersions& v = {});
Value call(std::uint64_t sequence, std::string_view action, Value input = Value::object(),
           std::optional<std::string> task_id = std::nullopt, std::optional<std::uint64_t> generation = std::nullopt);
Value task_cancel(std::uint64_t sequence, std::string_view task_id, std::uint64_t generation);
Value task_reply_ok(std::uint64_t sequence, std::string_view task_id);
Value task_reply_err(std::uint64_t sequence, std::string_view code, std::string_view message);
Value shutdown();

}  // namespace ombrel::testing
