/*
 * Stands between a client and the Engine on a Unix socket and passes HTTP requests on, except
 * those a test wants held, delayed, cut or left without a reply. The acceptor thread adds a Link
 * for an accepted connection and starts a thread running serve(), which feeds the client's bytes
 * through Requests and sends on what comes out. mutex_ guards the links, the patterns and the
 * lists of held and delayed requests; held_cv_ wakes tests waiting on either list. A link's
 * descriptors are closed by its own thread; other threads only shut them down.
 */
#include "vantreel_testing/engine_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
  // A path as long as sun_path is refused too, because the copy below includes the terminating
  // null.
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

// send may take only part of the bytes, so it is repeated on the rest. MSG_NOSIGNAL turns a peer
// that has gone into a false result instead of a SIGPIPE that would end the test program.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Matches `POST /v1.43/containers/abc/start HTTP/1.1`, with or without the version;
// `/containers/abc/restart` does not match, as `start` must follow a slash.
const std::regex& container_start() {
  static const std::regex start(R"(^POST (/v[0-9.]+)?/containers/[^/ ]+/start[ ?])");
  return start;
}

}  // namespace

// With an empty path the socket gets a directory of its own, which the destructor removes whole;
// with a given path only the socket file is removed. The acceptor starts last, when the listener
// is ready.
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
    // The destructor does not run after a throw from here, so the socket and directory are undone
    // by hand. errno is saved first because the cleanup may change it.
    const int error = errno;
    if (listener_ >= 0) ::close(listener_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    throw std::system_error(error, std::generic_category(), "engine proxy at " + path_.string());
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the acceptor ends first so that no link is added, then the shutdowns wake
// threads waiting on their sockets. The joins happen without the lock, since serve() needs it in
// ending() and close_link() to finish.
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

void EngineProxy::set_pattern(std::optional<std::regex>& slot, const std::string& pattern) {
  std::lock_guard lock(mutex_);
  if (pattern.empty()) {
    slot.reset();
  } else {
    // A pattern that does not compile throws std::regex_error and leaves the slot empty.
    slot.emplace(pattern);
  }
}

void EngineProxy::hold(const std::string& pattern) { set_pattern(hold_, pattern); }

// Forgets the recorded lines so that wait_held waits for a new one; connections already held stay
// held.
void EngineProxy::clear_held() {
  std::lock_guard lock(mutex_);
  held_.clear();
}

std::optional<std::string> EngineProxy::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!held_cv_.wait_for(lock, timeout, [&] { return !held_.empty(); })) return std::nullopt;
  // The oldest line is returned but not taken out, so a second call gives the same one at once
  // until clear_held.
  return held_.front();
}

void EngineProxy::delay(const std::string& pattern) { set_pattern(delay_, pattern); }

bool EngineProxy::wait_delayed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return held_cv_.wait_for(lock, timeout, [&] { return !delayed_.empty(); });
}

// Sends each kept request on a new Engine connection and counts those that got any bytes back,
// whatever the reply says. The timeout applies to each request in turn. A request that fails is
// not kept again: with three kept and two answered the result is 2, and the list is empty.
int EngineProxy::release_delayed(std::chrono::milliseconds timeout) {
  std::vector<std::string> requests;
  {
    // The list is swapped out so that the lock is not held during the exchanges with the Engine.
    std::lock_guard lock(mutex_);
    requests.swap(delayed_);
  }
  int answered = 0;
  for (const std::string& request : requests) {
    const int engine = connect_unix(engine_socket_);
    if (engine < 0) continue;
    char buffer[4096];
    pollfd p{engine, POLLIN, 0};
    if (send_all(engine, request) && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 &&
        ::recv(engine, buffer, sizeof buffer, 0) > 0) {
      ++answered;
    }
    ::close(engine);
  }
  return answered;
}

// Only tests the line, unlike take_held: the request is recorded by keep_delayed once its body is
// complete.
bool EngineProxy::take_delayed(const std::string& line) {
  std::lock_guard lock(mutex_);
  return delay_ && std::regex_search(line, *delay_);
}

void EngineProxy::keep_delayed(std::string request) {
  {
    std::lock_guard lock(mutex_);
    delayed_.push_back(std::move(request));
  }
  held_cv_.notify_all();
}

// Shuts down the attach links still open and returns how many. `cut` keeps a link from being
// counted twice and makes its serve() loop end; that thread then closes the descriptors.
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
    // serve() keeps a reference to this element, which a std::list leaves valid when more links
    // are added.
    Link& link = links_.emplace_back();
    link.client = client;
    link.thread = std::thread([this, &link] { serve(link); });
  }
}

bool EngineProxy::ending(const Link& link) {
  std::lock_guard lock(mutex_);
  return stopping_ || link.cut;
}

// Closing and setting -1 happen under one lock, so a cut or the destructor cannot shut down a
// descriptor number that has since been given to something else.
void EngineProxy::close_link(Link& link) {
  std::lock_guard lock(mutex_);
  if (link.client >= 0) ::close(link.client);
  if (link.engine >= 0) ::close(link.engine);
  link.client = link.engine = -1;
}

// The client's requests one after the other (a connection may carry several
// before its last): each head is classified before it is passed on, a body
// after its Content-Length; after an attach (or a chunked body) the rest of
// the connection is passed on as it comes.
class EngineProxy::Requests {
 public:
  Requests(EngineProxy& proxy, Link& link) : proxy_(proxy), link_(link) {}

  // Takes bytes from the client; appends to `out` what goes on to the
  // Engine.
  void take(std::string_view bytes, std::string& out) {
    while (!bytes.empty()) {
      switch (state_) {
        case State::Raw:
          out.append(bytes);
          return;
        case State::Held:
          return;
        case State::Body:
        case State::DelayedBody: {
          // Takes no more than the body's rest. With 6 bytes left and 8 arriving, 6 end the body
          // and 2 begin the next head.
          const std::size_t n = std::min<std::size_t>(body_left_, bytes.size());
          (state_ == State::Body ? out : delayed_).append(bytes.substr(0, n));
          bytes.remove_prefix(n);
          body_left_ -= n;
          if (body_left_ == 0) state_ = state_ == State::Body ? State::Head : keep_delayed();
          break;
        }
        case State::Head: {
          const std::size_t before = head_.size();
          head_.append(bytes);
          const std::size_t end = head_.find("\r\n\r\n");
          if (end == std::string::npos) return;
          // Drops only the part of `bytes` that belongs to the head. With 30 bytes kept before,
          // 100 arriving and the blank line ending at 120, 90 are removed and 10 stay for the
          // body. Searching the joined text also finds a blank line split between two reads.
          bytes.remove_prefix(end + 4 - before);
          head_.resize(end + 4);
          classify(out);
          head_.clear();
          break;
        }
      }
    }
  }

  bool held() const { return state_ == State::Held; }
  // A container create was passed on: its reply is to be lost.
  bool lose_reply() const { return lose_reply_; }

 private:
  enum class State { Head, Body, Raw, Held, DelayedBody };

  // The request kept back whole goes to the proxy; nothing after it is passed on.
  State keep_delayed() {
    proxy_.keep_delayed(std::move(delayed_));
    delayed_.clear();
    return State::Held;
  }

  void classify(std::string& out) {
    const std::string line = head_.substr(0, head_.find("\r\n"));
    // Holding is tested before delaying, and both before the head goes to `out`: a request
    // matching both patterns is held, and neither kind reaches the Engine on this connection.
    if (proxy_.take_held(line)) {
      state_ = State::Held;
      return;
    }
    if (proxy_.take_delayed(line)) {
      delayed_ = head_;
      const std::size_t length = lowered().find("\r\ncontent-length:");
      // The searched text is 17 characters long, so the number is read from just after the colon;
      // strtoull skips the blank and stops at the line end. `Content-Length: 42` gives 42. The
      // lowered copy has the same length, so its offset fits head_.
      body_left_ = length == std::string::npos ? 0 : std::strtoull(head_.c_str() + length + 17, nullptr, 10);
      state_ = body_left_ > 0 ? State::DelayedBody : keep_delayed();
      return;
    }
    out += head_;
    if (line.find("/attach?") != std::string::npos) {
      proxy_.mark_attach(link_);
      state_ = State::Raw;
      return;
    }
    // Stays set for the rest of the connection, which serve() ends at the Engine's next bytes.
    if (proxy_.lose_create_replies_ && line.find("/containers/create?") != std::string::npos) lose_reply_ = true;
    const std::string lower = lowered();
    if (lower.find("\r\ntransfer-encoding:") != std::string::npos) {
      state_ = State::Raw;
      return;
    }
    const std::size_t length = lower.find("\r\ncontent-length:");
    body_left_ = length == std::string::npos ? 0 : std::strtoull(lower.c_str() + length + 17, nullptr, 10);
    state_ = body_left_ > 0 ? State::Body : State::Head;
  }

  std::string lowered() const {
    std::string lower = head_;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
  }

  EngineProxy& proxy_;
  Link& link_;
  State state_ = State::Head;
  std::string head_;
  std::string delayed_;
  std::size_t body_left_ = 0;
  bool lose_reply_ = false;
};

bool EngineProxy::take_held(const std::string& line) {
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    held = (hold_ && std::regex_search(line, *hold_)) || (hold_starts_ && std::regex_search(line, container_start()));
    // Recorded under the same lock as the match, so wait_held sees the line as soon as it is
    // woken.
    if (held) held_.push_back(line);
  }
  if (held) held_cv_.notify_all();
  return held;
}

void EngineProxy::mark_attach(Link& link) {
  std::lock_guard lock(mutex_);
  link.attach = true;
}

// Both directions until both have ended (an end is passed on as a
// half-close), the link is cut or the proxy ends; the Engine's first bytes
// after a create whose reply is lost end it too. Once a request is held its
// Engine connection is closed and the client's bytes are dropped until the
// client goes away.
void EngineProxy::serve(Link& link) {
  // Local copies can be used without the lock, because only this thread closes the descriptors.
  const int client = link.client;
  const int engine = connect_unix(engine_socket_);
  if (engine < 0) return close_link(link);
  {
    std::lock_guard lock(mutex_);
    link.engine = engine;
  }
  bool client_open = true, engine_open = true;
  Requests requests(*this, link);
  std::string out;
  char buffer[16384];
  while ((client_open || engine_open) && !ending(link)) {
    // poll ignores a negative descriptor, so a direction that has ended no longer wakes the loop.
    pollfd p[2] = {{client_open ? client : -1, POLLIN, 0}, {engine_open ? engine : -1, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    if (engine_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(engine, buffer, sizeof buffer, 0);
      // Tested before the send, so that no byte of the reply reaches the client.
      if (n > 0 && requests.lose_reply()) break;
      // The test of `n` comes first, so a recv error of -1 is never turned into a length.
      if (n <= 0 || !send_all(client, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        ::shutdown(client, SHUT_WR);
        engine_open = false;
      }
    }
    if (client_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      out.clear();
      if (n > 0) requests.take(std::string_view(buffer, static_cast<std::size_t>(n)), out);
      // An empty `out` is not an end: the head may be incomplete, or the request held or delayed.
      if (n <= 0 || (!out.empty() && !send_all(engine, out))) {
        if (engine_open) ::shutdown(engine, SHUT_WR);
        client_open = false;
      }
      // True for a delayed request as well, once it is complete; release_delayed later sends it on
      // another connection. The client side stays open, so the client goes on waiting for its
      // reply.
      if (requests.held() && engine_open) {
        ::shutdown(engine, SHUT_RDWR);
        engine_open = false;
      }
    }
  }
  close_link(link);
}

}  // namespace vantreel::testing
