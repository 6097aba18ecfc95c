/*
 * Relays TCP connections from a loopback port to one IPv4 target, limiting only the bytes that
 * come back from the target. One thread accepts; each connected pair of sockets then gets two pump
 * threads, one for each direction, and is kept in links_. A link's sockets stay open until the
 * destructor has joined both of its threads.
 */
#include "vantreel_testing/throttled_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace vantreel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Pieces small enough that a rate of a few MiB/s still flows evenly.
constexpr std::size_t kPiece = 16 * 1024;

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies from `from` to `to` until either end goes; with a rate, no faster
// than that. The end is passed on as a half-close.
void pump(int from, int to, std::size_t rate) {
  char buf[kPiece];
  // When the next piece may go; an idle connection saves up no allowance.
  auto next = Clock::now();
  while (true) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (rate > 0) {
      std::this_thread::sleep_until(next);
      // The wait is paid before the next piece: 16384 bytes at 1048576 bytes/s put it 15.6 ms
      // later.
      next = std::max(next, Clock::now()) +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / rate));
    }
    if (!send_all(to, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

ThrottledProxy::ThrottledProxy(std::string target_host, std::uint16_t target_port, std::size_t bytes_per_second)
    : target_host_(std::move(target_host)), target_port_(target_port), rate_(bytes_per_second) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port in addr is still zero, so bind lets the kernel pick a free one and getsockname reads
  // it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottledProxy::~ThrottledProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // Joined before mutex_ is taken, since the acceptor may need it to add a last link; afterwards
  // links_ no longer grows.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  // Shutting the sockets down wakes pumps blocked in recv or send, without which the joins below
  // could wait forever.
  for (Link& link : links_) {
    ::shutdown(link.client, SHUT_RDWR);
    ::shutdown(link.target, SHUT_RDWR);
  }
  for (Link& link : links_) {
    link.up.join();
    link.down.join();
    ::close(link.client);
    ::close(link.target);
  }
}

std::string ThrottledProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

void ThrottledProxy::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target_port_);
    // inet_pton takes numeric addresses only, so a host name as target drops each client.
    if (target < 0 || ::inet_pton(AF_INET, target_host_.c_str(), &addr.sin_addr) != 1 ||
        ::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (target >= 0) ::close(target);
      continue;
    }
    std::lock_guard lock(mutex_);
    Link& link = links_.emplace_back();
    link.client = client;
    link.target = target;
    link.up = std::thread(pump, client, target, 0);
    link.down = std::thread(pump, target, client, rate_);
  }
}

}  // namespace vantreel::testing
