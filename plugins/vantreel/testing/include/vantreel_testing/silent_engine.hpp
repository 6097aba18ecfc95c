// An Engine that never answers: a Unix socket whose connections are taken
// into its backlog and left there, so that a client connects, writes its
// request and waits for a reply that never comes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

class SilentEngine {
 public:
  // The socket in a scratch directory of its own.
  SilentEngine() : dir_(std::in_place) { listen_at(*dir_ / "engine.sock"); }
  // The socket at `path` (left there at the end).
  explicit SilentEngine(const std::filesystem::path& path) { listen_at(path); }
  ~SilentEngine() { ::close(fd_); }
  SilentEngine(const SilentEngine&) = delete;
  SilentEngine& operator=(const SilentEngine&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether anybody connected so far (the connection is taken off the
  // backlog and dropped).
  bool contacted() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  void listen_at(const std::filesystem::path& path) {
    path_ = path;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 64), 0);
  }

  std::optional<TempDir> dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace vantreel::testing
