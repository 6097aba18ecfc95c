// The host's side of terminalAttach streams against the real provider and
// the real Engine, for the attach tests and the attach benchmark: a node
// state directory, instance containers created and started here with the
// provider's owner labels, a hand-written ledger entry binding them, and the
// provider program driven over its frames.
//
// Every container carries io.zelk.test=terminal-attach and the run label
// given by the caller, by which it is removed.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ombrel/async.hpp"
#include "ombrel_testing/host.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/transport/request.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/terminal/journal_delete.hpp"
#include "vantreel/terminal/messages.hpp"
#include "vantreel_testing/env.hpp"

namespace vantreel::terminal::attach_host {

namespace fs = std::filesystem;
using ombrel::testing::Value;
using namespace std::chrono_literals;

using vantreel::testing::machine::engine_socket;
using vantreel::testing::machine::test_image;

// Runs `body` to its end on a runtime of its own.
template <class T>
T block_on(std::function<ombrel::Async<T>()> body) {
  ombrel::Runtime runtime(2, 2);
  std::optional<T> out;
  std::string failure;
  auto status = runtime.block_on([&]() -> ombrel::Async<ombrel::Status> {
    try {
      out.emplace(co_await body());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    co_return ombrel::Status{};
  });
  if (!out) throw std::runtime_error(failure.empty() ? "runtime failed" : failure);
  return std::move(*out);
}

inline ombrel::Async<engine::EngineClient> probed_client() {
  auto client = engine::new_engine_client(engine_socket()).value();
  auto probed = co_await engine::probe_engine_identity(client);
  if (!probed) throw std::runtime_error(engine::to_string(probed.error()));
  co_return client;
}

inline void remove_labelled(const std::string& run_label) {
  const std::string cmd = "docker ps -aq --filter label=io.zelk.test.run=" + run_label +
                          " | xargs -r docker rm -f >/dev/null 2>&1";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// A node state directory with the agent's identity, and one instance.
class TestNode {
 public:
  TestNode() {
    std::string templ = (fs::temp_directory_path() / "vantreel-attach-XXXXXX").string();
    top_ = ::mkdtemp(templ.data());
    state_ = top_ / "state";
    fs::create_directory(state_);
    ::chmod(state_.c_str(), 0700);
    {
      std::ofstream(state_ / "node-identity.json") << R"({"nodeId":")" << node_id_.str() << R"("})";
    }
    ::chmod((state_ / "node-identity.json").c_str(), 0600);
    fs::create_directory(top_ / "config");
    paths_ = prepare_private_dirs(state_).value();
  }
  ~TestNode() {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  const StatePaths& paths() const { return paths_; }
  const core::Uuid& instance_id() const { return instance_id_; }
  std::string instance_ref() const { return "vantreel:" + instance_id_.str(); }
  fs::path journal_dir(const core::Uuid& run_id) const {
    return journal_generation_dir(paths_.terminal_dir, instance_id_, run_id);
  }

  ombrel::testing::ProcessOptions provider_options(const std::string& binary) const {
    ombrel::testing::ProcessOptions options;
    options.program = binary;
    options.env = {{"ZELK_NODE_STATE_DIRECTORY", state_.string()},
                   {"ZELK_PLUGIN_CONFIG_PATH", (top_ / "config" / "vantreel.json").string()}};
    options.unset = {"ZELK_AGENT_BOOT_ID"};
    return options;
  }

  // Creates and starts the instance's TTY container running `cmd`, and
  // records it in the ledger as the instance's running generation; the run
  // id.
  core::Uuid start_instance(std::vector<std::string> cmd, const std::string& run_label) {
    const core::Uuid nonce = core::Uuid::v4();
    const std::string digest = "sha256:attach-test";
    container_id_ = block_on<std::string>([&]() -> ombrel::Async<std::string> {
      auto client = co_await probed_client();
      engine::CreateBody body;
      body.image = test_image();
      body.cmd = cmd;
      body.tty = true;
      body.open_stdin = true;
      body.labels = engine::build_owner_labels(node_id_, instance_id_, nonce, digest);
      body.labels["io.zelk.test"] = "terminal-attach";
      body.labels["io.zelk.test.run"] = run_label;
      body.host_config.host_network = true;
      engine::EngineRequest create;
      create.method = engine::Method::Post;
      create.target = engine::versioned_path(client, "/containers/create").value();
      create.body = engine::write_create_body(body).value();
      create.expected_status = 201;
      auto reply = co_await engine::send_engine_request(client, create);
      if (!reply) throw std::runtime_error(engine::to_string(reply.error()));
      std::string id = engine::read_created(reply->body).value().id;
      auto started = co_await engine::start_container(client, id);
      if (!started) throw std::runtime_error(engine::to_string(started.error()));
      co_return id;
    });
    Run run = current_run_view(core::Uuid::v4());
    Entry entry;
    entry.instance.instance_id = instance_id_;
    entry.instance.name = "attach";
    entry.instance.revision = 1;
    entry.instance.state = run.state;
    entry.instance.config.image = test_image();
    entry.instance.run = run;
    entry.binding = Binding{nonce, digest, container_id_, false};
    Data data;
    data.instances.emplace(instance_id_, std::move(entry));
    auto lock = acquire_operations_lock(paths_).value();
    if (!save_state(lock, data)) throw std::runtime_error("ledger not saved");
    return run.run_id;
  }

  const std::string& container_id() const { return container_id_; }

  // Waits until nobody holds the operations lock: the capture of a stream
  // that just closed may still be finishing a step under it, and an attach
  // opened meanwhile would be refused as busy.
  void wait_lock_free() const {
    for (int i = 0; i < 100; ++i) {
      if (acquire_operations_lock(paths_)) return;
      ::usleep(20'000);
    }
  }

  // Waits out the worker's start-up passes under the operations lock (the
  // supervisor's first patrol pass, the boot pass of auto start, which tries
  // a busy lock again after 250 ms): the lock has to be seen free for 400 ms.
  void wait_start_up_passes() const {
    int free_in_a_row = 0;
    for (int i = 0; i < 300 && free_in_a_row < 20; ++i) {
      free_in_a_row = acquire_operations_lock(paths_) ? free_in_a_row + 1 : 0;
      ::usleep(20'000);
    }
  }

  // The operations lock, taken as soon as nobody else (a patrol pass of the
  // provider's supervisor) holds it.
  OperationsLock hold_operations_lock() const {
    for (int i = 0;; ++i) {
      auto lock = acquire_operations_lock(paths_);
      if (lock || i == 100) return std::move(lock).value();
      ::usleep(20'000);
    }
  }

  // The container as the ledger records a run of it.
  Run current_run_view(core::Uuid run_id) const {
    const std::string id = container_id_;
    return block_on<Run>([&]() -> ombrel::Async<Run> {
      auto client = co_await probed_client();
      auto inspected = co_await engine::inspect_container(client, id);
      if (!inspected) throw std::runtime_error(engine::to_string(inspected.error()));
      Run run;
      run.run_id = run_id;
      run.container_id = id;
      run.started_at = reconcile::parse_started_at(inspected->state.started_at).value().value();
      run.state = inspected->state.running ? InstanceState::Running : InstanceState::Exited;
      if (!inspected->state.running) run.exit_code = static_cast<std::int32_t>(inspected->state.exit_code);
      co_return run;
    });
  }

  // The ledger's current run of the instance.
  std::optional<Run> recorded_run() const {
    auto data = load_state(paths_.data_dir);
    if (!data) return std::nullopt;
    auto it = data->instances.find(instance_id_);
    if (it == data->instances.end()) return std::nullopt;
    return it->second.instance.run;
  }

 private:
  fs::path top_, state_;
  StatePaths paths_;
  core::Uuid node_id_ = core::Uuid::v4();
  core::Uuid instance_id_ = core::Uuid::v4();
  std::string container_id_;
};

// ---- frames

inline Value bytes_json(std::string_view bytes) {
  Value a = Value::array();
  for (unsigned char c : bytes) a.push_back(static_cast<unsigned>(c));
  return a;
}
inline std::string bytes_of(const Value& array) {
  std::string out;
  for (const auto& v : array) out.push_back(static_cast<char>(v.get<unsigned>()));
  return out;
}

inline std::string open_payload(const std::string& instance, const core::Uuid& run_id,
                                std::optional<std::uint64_t> after_seq = std::nullopt) {
  return encode_terminal_request(TerminalSubscription{RunRef{instance, run_id.str()}, after_seq});
}

// What the host saw of a stream.
struct Seen {
  std::optional<TerminalEvent> event;  // a streamEvent
  bool closed = false;                 // a streamClosed
  std::string code, message;           // its error, when it had one
  bool timed_out = false;
};

// The provider process with the host's stream bookkeeping: each event is
// asked for with one streamPoll, and a poll is sent only when the previous
// credit was used.
class Provider {
 public:
  explicit Provider(const ombrel::testing::ProcessOptions& options) : p_(options) {
    p_.send(ombrel::testing::hello());
    const Value ready = p_.read_json();
    if (ready.value("type", std::string()) != "ready") throw std::runtime_error("no ready frame: " + ready.dump());
  }
  ~Provider() {
    if (!stopped_) {
      ::kill(p_.pid(), SIGKILL);
      p_.wait_exit();
    }
  }

  void open(std::uint64_t id, std::string_view payload) {
    p_.send(Value{{"type", "streamOpen"}, {"streamId", id}, {"method", "terminalAttach"}, {"payload", bytes_json(payload)}});
  }
  void input(std::uint64_t id, std::string_view payload) {
    p_.send(Value{{"type", "streamInput"}, {"streamId", id}, {"payload", bytes_json(payload)}});
  }
  void send_input(std::uint64_t id, std::uint64_t control, std::string data) {
    input(id, encode_terminal_request(TerminalInput{control, std::move(data)}));
  }
  void send_resize(std::uint64_t id, std::uint64_t control, std::uint32_t cols, std::uint32_t rows) {
    input(id, encode_terminal_request(TerminalResize{control, cols, rows}));
  }
  void cancel(std::uint64_t id) { p_.send(Value{{"type", "streamCancel"}, {"streamId", id}}); }

  // The next frame of stream `id`; polls first unless `poll` is false or a
  // credit is still outstanding.
  Seen next(std::uint64_t id, std::chrono::milliseconds timeout = 10s, bool poll = true) {
    if (poll && !credit_[id]) {
      p_.send(Value{{"type", "streamPoll"}, {"streamId", id}});
      credit_[id] = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return Seen{std::nullopt, false, {}, {}, true};
      const Value frame = p_.read_json(left);
      if (frame.is_null()) return Seen{std::nullopt, false, {}, {}, true};
      if (frame.value("streamId", 0ull) != id) continue;
      const std::string type = frame.value("type", std::string());
      if (type == "streamEvent") {
        credit_[id] = false;
        Seen seen;
        seen.event = decode_terminal_event(bytes_of(frame["payload"]));
        if (!seen.event) throw std::runtime_error("undecodable event");
        return seen;
      }
      if (type == "streamClosed") {
        Seen seen;
        seen.closed = true;
        if (frame.contains("error")) {
          seen.code = frame["error"].value("code", std::string());
          seen.message = frame["error"].value("message", std::string());
        }
        return seen;
      }
    }
  }

  void shutdown() {
    p_.send(ombrel::testing::shutdown());
    p_.wait_exit();
    stopped_ = true;
  }
  void kill() {
    ::kill(p_.pid(), SIGKILL);
    p_.wait_exit();
    stopped_ = true;
  }
  std::string stderr_text() { return p_.stderr_text(); }
  // What the provider wrote to stderr, less the supervisor's crash patrol
  // passes that found the operations lock held by an attach opening (the
  // patrol runs every few seconds in every worker and reports a busy lock).
  std::string complaints() {
    const std::string patrol_busy = "WARN vantreel 崩溃重启巡检失败：" + std::string(kLockBusy) + "\n";
    std::string text = p_.stderr_text();
    for (auto at = text.find(patrol_busy); at != std::string::npos; at = text.find(patrol_busy, at)) {
      text.erase(at, patrol_busy.size());
    }
    return text;
  }

 private:
  ombrel::testing::PluginProcess p_;
  std::map<std::uint64_t, bool> credit_;
  bool stopped_ = false;
};

}  // namespace vantreel::terminal::attach_host
