#include "vantreel_testing/engine_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace vantreel::testing {
namespace {

// How often a waiting connection looks whether it was cut or the proxy ends.
constexpr int kPollMs = 100;

bool unix_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int connect_unix(const std::string& path) {
  sockaddr_un addr;
  if (!unix_address(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const std::regex& container_start() {
  static const std::regex start(R"(^POST (/v[0-9.]+)?/containers/[^/ ]+/start[ ?])");
  return start;
}

}  // namespace

EngineProxy::EngineProxy(std::string engine_socket, std::filesystem::path path)
    : engine_socket_(std::move(engine_socket)), path_(std::move(path)) {
  if (path_.empty()) {
    std::string templ = (std::filesystem::temp_directory_path() / "vantreel-proxy-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = templ;
    path_ = dir_ / "engine.sock";
  }
  sockaddr_un addr;
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path_.c_str());
  if (listener_ < 0 || !unix_address(path_.string(), addr) ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    const int error = errno;
    if (listener_ >= 0) ::close(listener_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    throw std::system_error(error, std::generic_category(), "engine proxy at " + path_.string());
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

EngineProxy::~EngineProxy() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (Link& link : links_) {
      if (link.client >= 0) ::shutdown(link.client, SHUT_RDWR);
      if (link.engine >= 0) ::shutdown(link.engine, SHUT_RDWR);
    }
  }
  // The acceptor has ended: nothing adds to links_ any more.
  for (Link& link : links_) link.thread.join();
  ::close(listener_);
  std::error_code ec;
  if (!dir_.empty()) {
    std::filesystem::remove_all(dir_, ec);
  } else {
    std::filesystem::remove(path_, ec);
  }
}

void EngineProxy::hold(const std::string& pattern) {
  std::lock_guard lock(mutex_);
  if (pattern.empty()) {
    hold_.reset();
  } else {
    hold_.emplace(pattern);
  }
}

void EngineProxy::clear_held() {
  std::lock_guard lock(mutex_);
  held_.clear();
}

std::optional<std::string> EngineProxy::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!held_cv_.wait_for(lock, timeout, [&] { return !held_.empty(); })) return std::nullopt;
  return held_.front();
}

int EngineProxy::cut_attach_connections() {
  std::lock_guard lock(mutex_);
  int cut = 0;
  for (Link& link : links_) {
    if (!link.attach || link.cut || link.client < 0) continue;
    link.cut = true;
    ::shutdown(link.client, SHUT_RDWR);
    if (link.engine >= 0) ::shutdown(link.engine, SHUT_RDWR);
    ++cut;
  }
  return cut;
}

void EngineProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    Link& link = links_.emplace_back();
    link.client = client;
    link.thread = std::thread([this, &link] { serve(link); });
  }
}

bool EngineProxy::ending(const Link& link) {
  std::lock_guard lock(mutex_);
  return stopping_ || link.cut;
}

void EngineProxy::close_link(Link& link) {
  std::lock_guard lock(mutex_);
  if (link.client >= 0) ::close(link.client);
  if (link.engine >= 0) ::close(link.engine);
  link.client = link.engine = -1;
}

void EngineProxy::serve(Link& link) {
  const int client = link.client;
  std::string head;
  char buffer[16384];
  while (head.find("\r\n") == std::string::npos) {
    if (ending(link)) return close_link(link);
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return close_link(link);
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    held = (hold_ && std::regex_search(line, *hold_)) || (hold_starts_ && std::regex_search(line, container_start()));
    if (held) held_.push_back(line);
    link.attach = line.find("/attach?") != std::string::npos;
  }
  if (held) {
    held_cv_.notify_all();
    // Read and dropped until the client goes away or the proxy ends.
    while (!ending(link)) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
    }
    return close_link(link);
  }
  const bool lose_reply = lose_create_replies_ && line.find("/containers/create?") != std::string::npos;
  const int engine = connect_unix(engine_socket_);
  if (engine < 0) return close_link(link);
  {
    std::lock_guard lock(mutex_);
    link.engine = engine;
  }
  if (send_all(engine, head)) pass(link, lose_reply);
  close_link(link);
}

// Both directions until both have ended, the link is cut or the proxy ends;
// with `lose_reply` until the Engine's first reply bytes, which are dropped.
void EngineProxy::pass(Link& link, bool lose_reply) {
  const int ends[2] = {link.client, link.engine};
  bool open[2] = {true, true};
  char buffer[16384];
  while ((open[0] || open[1]) && !ending(link)) {
    pollfd p[2] = {{open[0] ? ends[0] : -1, POLLIN, 0}, {open[1] ? ends[1] : -1, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    for (int from = 0; from < 2; ++from) {
      if ((p[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int to = 1 - from;
      const ssize_t n = ::recv(ends[from], buffer, sizeof buffer, 0);
      if (n > 0 && from == 1 && lose_reply) return;
      if (n <= 0 || !send_all(ends[to], std::string_view(buffer, static_cast<std::size_t>(n)))) {
        ::shutdown(ends[to], SHUT_WR);
        open[from] = false;
      }
    }
  }
}

}  // namespace vantreel::testing
