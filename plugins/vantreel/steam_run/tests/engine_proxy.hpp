// A Unix-socket proxy in front of the real Engine that can hold back one
// kind of request: a held request is read and never forwarded, so the
// Engine never sees it, while the provider waits for its reply. Used to stop
// a helper run between two of its Engine steps, where a kill of the
// provider lands at an exact point.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vantreel::steam_run::testing {

class EngineProxy {
 public:
  explicit EngineProxy(std::string engine_socket) : engine_(std::move(engine_socket)) {
    char tmpl[] = "/tmp/steam-proxy-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/engine.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      std::abort();
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }

  ~EngineProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

  // Requests whose request line matches are held from now on ("" holds
  // nothing).
  void hold(std::string pattern) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(pattern);
  }

  // Forgets the requests held so far.
  void clear_held() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

  // Waits until a request was held; its request line.
  std::optional<std::string> wait_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!held_cv_.wait_for(lock, timeout, [&] { return !held_.empty(); })) return std::nullopt;
    return held_.front();
  }

 private:
  void serve(int client) {
    std::string head;
    char buf[8192];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(client);
        return;
      }
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      if (!hold_.empty() && std::regex_search(line, std::regex(hold_))) {
        held_.push_back(line);
        held = true;
      }
    }
    if (held) {
      held_cv_.notify_all();
      // Until the client goes away or the proxy ends; nothing is forwarded.
      pollfd p{client, POLLIN, 0};
      while (!stopping_) {
        if (::poll(&p, 1, 100) > 0) {
          if (::recv(client, buf, sizeof buf, 0) <= 0) break;
        }
      }
      ::close(client);
      return;
    }
    const int engine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", engine_.c_str());
    if (::connect(engine, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(engine);
      ::close(client);
      return;
    }
    send_all(engine, head);
    pump(client, engine);
    ::close(engine);
    ::close(client);
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Both directions until both have ended; an end is passed on as a
  // half-close.
  void pump(int a, int b) {
    bool a_open = true, b_open = true;
    char buf[16384];
    while ((a_open || b_open) && !stopping_) {
      pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) {
          ::shutdown(to, SHUT_WR);
          (i == 0 ? a_open : b_open) = false;
        }
      }
    }
  }

  std::string engine_;
  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable held_cv_;
  std::string hold_;
  std::vector<std::string> held_;
  std::vector<std::thread> connections_;
};

}  // namespace vantreel::steam_run::testing
