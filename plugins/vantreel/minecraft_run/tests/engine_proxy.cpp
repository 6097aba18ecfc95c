/*
 * Relays each connection accepted on a Unix socket to a second Unix socket and can break the
 * traffic on demand. The accept thread pairs every client with its own upstream connection,
 * records both in links_ and starts a pump thread that copies bytes both ways. The pumps and the
 * cutting call share links_ under mutex_. Descriptors in links_ are only shut down while pumps run
 * and are closed after all threads are joined, so no thread can touch a reused descriptor number.
 */
#include "engine_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vantreel::testing {
namespace {

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

EngineProxy::EngineProxy(std::filesystem::path path, std::string engine_socket)
    : path_(std::move(path)), engine_socket_(std::move(engine_socket)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path_.c_str());
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

EngineProxy::~EngineProxy() {
  // Set before the shutdown, so that the accept it wakes with an error finds the flag and ends the
  // loop.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, links_ and threads_ no longer grow and can be walked to the end.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& link : links_) {
      ::shutdown(link.client, SHUT_RDWR);
      ::shutdown(link.engine, SHUT_RDWR);
    }
  }
  // Joined without the mutex, since a pump may need it once more before it returns.
  for (auto& t : threads_) t.join();
  for (auto& link : links_) {
    ::close(link.client);
    ::close(link.engine);
  }
  ::close(listener_);
  ::unlink(path_.c_str());
}

void EngineProxy::accept_loop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    const int engine = connect_unix(engine_socket_);
    if (engine < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    links_.push_back(Link{client, engine});
    const std::size_t index = links_.size() - 1;
    // The pump gets an index, not a reference, because a later push_back may move the links.
    threads_.emplace_back([this, index] { pump(index); });
  }
}

void EngineProxy::pump(std::size_t index) {
  int client = -1;
  int engine = -1;
  {
    std::lock_guard lock(mutex_);
    client = links_[index].client;
    engine = links_[index].engine;
  }
  bool first = true;
  bool held = false;
  bool client_open = true;
  bool creating = false;
  char buffer[16384];
  for (;;) {
    // poll skips a negative descriptor, so a client that has finished sending is no longer polled
    // while the engine's reply still flows.
    pollfd fds[2] = {{client_open ? client : -1, POLLIN, 0}, {engine, POLLIN, 0}};
    // The 200 ms limit makes an idle pump look at cut and stopping_ regularly.
    if (::poll(fds, 2, 200) < 0) return;
    {
      std::lock_guard lock(mutex_);
      if (links_[index].cut || stopping_) return;
    }
    for (int side = 0; side < 2; ++side) {
      if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = side == 0 ? client : engine;
      const int to = side == 0 ? engine : client;
      const ssize_t n = ::read(from, buffer, sizeof(buffer));
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        if (side == 1) return;
        client_open = false;
        continue;
      }
      if (side == 0 && lose_create_replies_ &&
          std::string_view(buffer, static_cast<std::size_t>(n)).find("/containers/create?") != std::string_view::npos) {
        creating = true;
      }
      // The create request itself was forwarded; the first engine bytes after it are dropped and
      // both ends shut.
      if (side == 1 && creating) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(engine, SHUT_RDWR);
        return;
      }
      if (side == 0 && first) {
        first = false;
        const std::string_view head(buffer, static_cast<std::size_t>(n));
        // Decided on the connection's first chunk only. A held connection stays held after the
        // flag is cleared.
        if (hold_starts_ && head.starts_with("POST ") && head.find("/start") != std::string_view::npos) held = true;
        if (std::string_view(buffer, static_cast<std::size_t>(n)).find("/attach?") != std::string_view::npos) {
          std::lock_guard lock(mutex_);
          links_[index].attach = true;
        }
      }
      if (side == 0 && held) continue;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
        if (w <= 0) return;
        done += w;
      }
    }
  }
}

int EngineProxy::cut_attach_connections() {
  std::lock_guard lock(mutex_);
  int cut = 0;
  for (auto& link : links_) {
    // Links cut earlier are not counted again.
    if (!link.attach || link.cut) continue;
    link.cut = true;
    ::shutdown(link.client, SHUT_RDWR);
    ::shutdown(link.engine, SHUT_RDWR);
    ++cut;
  }
  return cut;
}

}  // namespace vantreel::testing
