// Support for the owner command's tests: a node state directory with its
// identity, ledgers written as the worker writes them, and the real program
// run to its end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

namespace fs = std::filesystem;

using vantreel::testing::read_file;
using vantreel::testing::write_file;

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

// Runs `vantreel owner <subcommand> --state <dir>` to its end (at most 60 s).
inline Finished run_owner(const std::string& subcommand, const fs::path& state_dir) {
  const auto start = std::chrono::steady_clock::now();
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const std::string dir = state_dir.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    const char* argv[] = {VANTREEL_BINARY, "owner", subcommand.c_str(), "--state", dir.c_str(), nullptr};
    ::execv(VANTREEL_BINARY, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Finished f;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && ::poll(fds, 2, 60000) > 0) {
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_fds;
        continue;
      }
      (p.fd == out[0] ? f.out : f.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  f.took = std::chrono::steady_clock::now() - start;
  return f;
}

inline std::string error_report(std::string_view message) { return "Error: " + std::string(message) + "\n"; }

// A node state directory, removed with everything in it.
class Node {
 public:
  Node() : node_id_(core::Uuid::v4()) {
    write_file(dir_ / "node-identity.json", R"({"nodeId":")" + node_id_.str() + R"("})");
  }

  const fs::path& dir() const { return dir_.path(); }
  const core::Uuid& node_id() const { return node_id_; }
  fs::path state_file() const { return dir_ / "vantreel-data" / "state.json"; }
  std::string state_text() const { return read_file(state_file()); }

  // Saves `data` as the worker does, under the operations lock.
  void save(const Data& data) const {
    auto paths = prepare_private_dirs(dir_.path());
    ASSERT_TRUE(paths) << paths.error().full_text();
    auto lock = acquire_operations_lock(*paths);
    ASSERT_TRUE(lock) << lock.error().message;
    auto saved = save_state(*lock, data);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // The owner-mode configuration file naming `socket`.
  void configure(const std::string& socket) const {
    fs::create_directories(dir_ / "plugin-config");
    write_file(dir_ / "plugin-config" / "ba627af4cce66dadd01f38875e5297116e0a163735ab45d5b9784874e44a8460.json",
               R"({"socketPath":")" + socket + R"("})");
  }

 private:
  core::Uuid node_id_;
  vantreel::testing::TempDir dir_;
};

// An instance entry of the ledger.
inline Entry entry_of(const core::Uuid& id) {
  Entry e;
  e.instance.instance_id = id;
  e.instance.name = "owner-test";
  e.instance.revision = 1;
  e.instance.config.image = "zelk-test/busybox:latest";
  return e;
}

}  // namespace vantreel::testing
