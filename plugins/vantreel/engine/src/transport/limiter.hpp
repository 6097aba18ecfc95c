// The connection limiter of one client and its clones: a fair counting
// semaphore whose waiters give up at a deadline. Permits are tokens in a
// thread-safe channel; a receive queue is served in the order of arrival.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace vantreel::engine::transport {

class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(std::size_t permits);
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // One permit, handed back when dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(ConnectionLimiter* owner) : owner_(owner) { owner_->taken_.fetch_add(1); }
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    ConnectionLimiter* owner_ = nullptr;
  };

  // Waits for a permit until `deadline`; none when the deadline passes first.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::chrono::steady_clock::time_point deadline);

  // Permits not taken at this moment (for tests and diagnostics).
  std::size_t available() const;

 private:
  using Channel = boost::asio::experimental::concurrent_channel<boost::asio::any_io_executor,
                                                                void(boost::system::error_code)>;
  void release();
  std::size_t permits_;
  std::atomic<std::size_t> taken_{0};
  Channel tokens_;
};

}  // namespace vantreel::engine::transport
