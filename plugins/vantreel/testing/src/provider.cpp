/*
 * Runs a provider program as a child process on a throwaway node directory and lets tests call it.
 * The constructor writes the node's identity and configuration but starts nothing; launch() starts
 * the process and waits for its ready frame, and calls need a running process. The directory
 * outlives shut_down() and kill(), so a later launch() finds the same node and saved state. The
 * destructor ends the process before it removes what the node left behind.
 */
#include "vantreel_testing/provider.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "vantreel/state/store.hpp"

namespace vantreel::testing {

namespace fs = std::filesystem;

namespace machine {

// Standard output only; the exit status is dropped, so a command that fails silently and one that
// prints nothing look the same.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

std::string capture_line(const std::string& command) {
  std::string out = capture(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string docker() { return "docker -H unix://" + engine_socket() + " "; }

void write_private(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  // The mode given to open counts only for a new file and is cut by the umask; this sets 0600 on
  // an existing file too.
  ASSERT_EQ(::fchmod(fd, 0600), 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
  ::close(fd);
}

void remove_node_containers(const core::Uuid& node) {
  std::string ids = capture(docker() + "ps -aq --filter label=io.zelk.node=" + node.str());
  // The ids come one to a line, and a newline would end the shell command early: ids a1 and b2 on
  // two lines become "a1 b2 ". With no ids, rm is skipped, as it needs at least one.
  for (char& c : ids) {
    if (c == '\n') c = ' ';
  }
  if (ids.find_first_not_of(' ') != std::string::npos) capture(docker() + "rm -f " + ids + " >/dev/null 2>&1");
}

}  // namespace machine

Provider::Provider(std::string program, ProviderSetup setup)
    : program_(std::move(program)), setup_(std::move(setup)), node_(setup_.node.value_or(core::Uuid::v4())) {
  std::string templ = (fs::temp_directory_path() / ("vantreel-" + setup_.name + "-XXXXXX")).string();
  // mkdtemp fills in the name in place. On failure top_ stays empty, which the destructor checks
  // before removing anything.
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "cannot make " << templ;
    return;
  }
  top_ = templ;
  state_ = top_ / "state";
  fs::create_directory(state_);
  fs::permissions(state_, fs::perms::owner_all);
  machine::write_private(state_ / "node-identity.json", R"({"nodeId":")" + node_.str() + R"("})");
  const std::string socket = setup_.engine ? machine::engine_socket() : (top_ / "no-engine.sock").string();
  machine::write_private(config_file(), R"({"socketPath":")" + socket + R"("})");
}

Provider::~Provider() {
  // shut_down() keeps a process that did not exit in time, and kill() then ends it. Containers go
  // after the process, which could otherwise start more.
  if (running()) shut_down();
  if (running()) kill();
  if (setup_.engine) machine::remove_node_containers(node_);
  std::error_code ec;
  if (!top_.empty()) fs::remove_all(top_, ec);
}

bool Provider::launch(std::optional<std::string> boot_id) {
  if (running()) kill();
  ombrel::testing::ProcessOptions options;
  options.program = program_;
  options.env = {{"ZELK_NODE_STATE_DIRECTORY", state_.string()}, {"ZELK_PLUGIN_CONFIG_PATH", config_file().string()}};
  if (boot_id) {
    options.env.emplace_back("ZELK_AGENT_BOOT_ID", *boot_id);
  } else {
    options.unset = {"ZELK_AGENT_BOOT_ID"};
  }
  process_ = std::make_unique<ombrel::testing::PluginProcess>(options);
  host_ = std::make_unique<ombrel::testing::Host>(*process_);
  process_->send(ombrel::testing::hello());
  ready_ = host_->expect_ready();
  const bool ready = ready_.value("type", "") == "ready";
  EXPECT_TRUE(ready) << ready_.dump() << process_->stderr_text();
  return ready;
}

int Provider::shut_down() {
  if (!running()) return -1;
  process_->send(ombrel::testing::shutdown());
  const int status = process_->wait_exit();
  if (status < 0) return status;  // still running: kill() or the destructor ends it
  // Read before process_ is dropped, as the text comes from it; host_ was built on *process_ and
  // so goes first.
  last_stderr_ = process_->stderr_text();
  host_.reset();
  process_.reset();
  return status;
}

void Provider::kill() {
  if (!running()) return;
  // The zero wait asks whether the process has already ended, so that only a live one is
  // signalled. The :: is needed because plain kill names this method.
  if (process_->wait_exit(std::chrono::milliseconds(0)) < 0) ::kill(process_->pid(), SIGKILL);
  process_->wait_exit();
  last_stderr_ = process_->stderr_text();
  host_.reset();
  process_.reset();
}

std::optional<ombrel::testing::Frame> Provider::retried_call(std::string_view action, const Value& input,
                                                             const std::optional<std::string>& task_id,
                                                             CallRetry retry) {
  if (!running()) {
    ADD_FAILURE() << "a call to a provider that is not running: " << action;
    return std::nullopt;
  }
  // Only a reply whose message is kLockBusy is retried; no reply, or another answer, returns at
  // once. With retry.tries at 3 there are at most four sends, each awaited by its own sequence,
  // and a fourth busy reply is handed back as it is.
  for (int tries = 0;; ++tries) {
    const std::uint64_t sequence = host_->send_call(action, input, task_id);
    auto reply = host_->reply(sequence, retry.timeout);
    if (!reply || reply->json.value("message", "") != kLockBusy || tries >= retry.tries) return reply;
    std::this_thread::sleep_for(retry.pause);
  }
}

Value Provider::call(std::string_view action, std::string_view input_json, std::optional<std::string> task_id,
                     CallRetry retry) {
  return call_value(action, Value::parse(input_json), std::move(task_id), retry);
}

Value Provider::call_value(std::string_view action, Value input, std::optional<std::string> task_id,
                           CallRetry retry) {
  auto reply = retried_call(action, input, task_id, retry);
  return reply ? std::move(reply->json) : Value();
}

std::string Provider::call_text(std::string_view action, std::string_view input_json,
                                std::optional<std::string> task_id, CallRetry retry) {
  auto reply = retried_call(action, Value::parse(input_json), task_id, retry);
  return reply ? std::move(reply->text) : std::string();
}

ombrel::testing::BridgeCall Provider::open_bridge(std::string_view contract, std::string_view operation, Value params,
                                                  ombrel::testing::BridgeOptions options) {
  if (!running()) throw std::logic_error("a bridge call to a provider that is not running");
  return host_->open_bridge(contract, operation, std::move(params), options);
}

}  // namespace vantreel::testing
