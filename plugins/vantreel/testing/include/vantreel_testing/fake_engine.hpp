// A scripted Unix-socket server for the faults a real Engine cannot be made
// to show: each accepted connection runs the script, which reads the request
// and answers (or not) with raw bytes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrel_testing/runtime.hpp"

namespace vantreel::testing {

class FakeEngine {
 public:
  using Script = std::function<void(int fd, FakeEngine& self)>;

  explicit FakeEngine(Script script) : script_(std::move(script)) {
    char tmpl[] = "/tmp/fake-engine-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/engine.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      std::abort();
    }
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        handlers_.emplace_back([this, fd] {
          script_(fd, *this);
          ::close(fd);
        });
      }
    });
  }

  ~FakeEngine() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : handlers_) t.join();
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

  // Reads one request head and the body its Content-Length announces.
  std::string read_request(int fd) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return data;
      data.append(buf, static_cast<std::size_t>(n));
    }
    const auto head_end = data.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::stoul(data.substr(at + 16));
    }
    while (data.size() < head_end + length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(data);
    return data;
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits until the client closes its end.
  static void wait_for_close(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Script script_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> requests_;
};

// Runs one coroutine to its end on a fresh runtime.
using ombrel::testing::run_async;

}  // namespace vantreel::testing
