// Fixture pieces for the tests that run the real executor as root: a fresh
// ext4 file system on /data in a private mount namespace, the executor
// started with a listening socket on descriptor 3, and framed JSON clients
// that connect under a chosen user id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::testing {

constexpr std::uint32_t kRunUid = 64021;
constexpr std::uint32_t kRunGid = 64021;
constexpr std::uint32_t kPeerUid = 64022;
constexpr std::uint32_t kOtherUid = 64023;
inline constexpr const char* kGeneration = "0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2f";
inline constexpr const char* kStaging = ".zelk-file-staging-0f6c2d4e8a1b4c3d9e5f7a8b9c0d1e2f";

// Runs a program to completion; returns its exit status (-1 if it did not
// exit normally).
int run_command(const std::vector<std::string>& argv);

// Moves the calling process into a private mount namespace and builds a
// small root tree for the executor on a tmpfs: /usr and /etc bound
// read-only, /proc, /sys and /dev bound over empty directories, the executor
// binary as /quillet, and a fresh ext4 image mounted on /data. The executor
// runs chrooted into that tree, so nothing of the host's own /data, /dev or
// mounts is touched. Everything is unmounted when dropped.
class ScratchData {
 public:
  struct Options {
    std::vector<std::string> mkfs_options;
    bool data_is_symlink = false;  // /data a symbolic link to a directory
    bool make_staging = true;      // the generation's staging directory, 0700, run account
  };
  ScratchData() : ScratchData(Options{}) {}
  explicit ScratchData(const Options& options);
  ~ScratchData();
  ScratchData(const ScratchData&) = delete;
  ScratchData& operator=(const ScratchData&) = delete;

  // A directory for sockets and scratch files, outside the executor's tree.
  const std::string& work_dir() const { return work_dir_; }
  // The executor's root directory, as seen from the test.
  const std::string& root_dir() const { return root_dir_; }
  // The executor's /data, as seen from the test.
  std::string data_dir() const { return root_dir_ + "/data"; }
  // A path beneath the executor's /data, as seen from the test.
  std::string data_path(const std::string& relative) const { return data_dir() + "/" + relative; }
  std::string staging_dir() const { return data_path(kStaging); }
  std::uint64_t dev() const { return dev_; }
  std::uint64_t ino() const { return ino_; }

 private:
  std::string work_dir_;
  std::string root_dir_;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// A listening socket of the kind the service manager hands over.
struct Listener {
  int fd = -1;
  std::string path;  // empty for a socket without a file name
  Listener() = default;
  Listener(Listener&& other) noexcept : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {
    other.path.clear();
  }
  Listener& operator=(Listener&&) = delete;
  ~Listener();
};
Listener make_unix_listener(const std::string& dir);  // named, listening, reachable by every uid

// The eight argument pairs of a normal start against the current /data.
std::vector<std::string> default_arguments(const ScratchData& data);
// Chroots the calling (forked) process into the executor tree.
void enter_root(const std::string& root_dir);
// Replaces (or, with an empty value, removes) one pair's value.
std::vector<std::string> with_argument(std::vector<std::string> args, const std::string& key,
                                       std::optional<std::string> value);

struct LaunchOptions {
  std::string root_dir;  // the tree the executor is chrooted into
  std::vector<std::string> args;
  int activation_fd = -1;  // placed on descriptor 3 when set
  // Activation variables; "{pid}" in a value is replaced by the child's pid.
  std::optional<std::string> listen_fds = "1";
  std::optional<std::string> listen_pid = "{pid}";
  // RLIMIT_NOFILE, soft and hard, when set.
  std::optional<std::uint64_t> descriptor_limit;
};

class Executor {
 public:
  explicit Executor(const LaunchOptions& options);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit; the status, or nullopt after the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int signo);
  // Everything written to standard error (valid after wait()).
  const std::string& error_output() const { return stderr_; }

 private:
  void drain_stderr();
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string stderr_;
  std::optional<int> status_;
};

// Runs an executor to its exit and gives back (status, stderr).
std::pair<int, std::string> run_to_exit(const LaunchOptions& options);

// One framed connection to the executor.
class Client {
 public:
  // Connects with the given effective user id (switched for the calling
  // thread only, around connect).
  static Client connect_as(const std::string& path, std::uint32_t uid);
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  void send_raw(const std::string& bytes);
  void send_body(const std::string& body);
  void send(const nlohmann::json& body) { send_body(body.dump()); }
  // The next reply body, or nullopt at the end of the stream or on a time-out.
  std::optional<std::string> receive_body();
  std::optional<nlohmann::json> receive();
  nlohmann::json call(const nlohmann::json& body);
  // A scoped call with the default generation.
  nlohmann::json scoped(const nlohmann::json& request) {
    return call({{"generation", kGeneration}, {"request", request}});
  }
  // Whether the peer closed the stream (waits up to the receive time-out).
  bool closed_by_peer();
  int fd() const { return fd_; }
  void close();

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits until the executor answers the bare Generation request.
void wait_until_serving(const std::string& socket_path);

// Lines of /proc/<pid>/<file>.
std::vector<std::string> proc_lines(pid_t pid, const std::string& file);

}  // namespace quillet::testing
