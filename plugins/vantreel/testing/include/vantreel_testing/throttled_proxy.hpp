// A TCP proxy on 127.0.0.1 in front of a slow link: every connection is
// passed on to the target both ways, and what the target sends back comes
// at most at the given rate (each connection on its own), in small pieces.
// For pulls from the local registry that take seconds, as a registry far
// away would; the Engine treats any 127.0.0.0/8 registry as plain HTTP.
//
//   vantreel::testing::ThrottledProxy slow("127.0.0.1", 5000, 4 << 20);
//   const std::string reference = slow.address() + "/zelk-test/layered:latest";
//
// The destructor closes every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace vantreel::testing {

class ThrottledProxy {
 public:
  ThrottledProxy(std::string target_host, std::uint16_t target_port, std::size_t bytes_per_second);
  ~ThrottledProxy();
  ThrottledProxy(const ThrottledProxy&) = delete;
  ThrottledProxy& operator=(const ThrottledProxy&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  std::uint16_t port() const { return port_; }

 private:
  struct Link {
    int client = -1;
    int target = -1;
    std::thread up;
    std::thread down;
  };
  void accept_loop();

  std::string target_host_;
  std::uint16_t target_port_;
  std::size_t rate_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<Link> links_;
  std::thread acceptor_;
};

}  // namespace vantreel::testing
