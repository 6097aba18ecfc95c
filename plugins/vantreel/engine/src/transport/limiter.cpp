#include "transport/limiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantreel::engine::transport {

namespace asio = boost::asio;

namespace {
// The channel's own executor only counts the work of a waiting receive,
// whose completion is bound to the waiter's executor. A context that never
// runs serves; the system executor would start a pool of threads of its own
// (two per processor) the first time a receive waited, and run completions
// there.
asio::any_io_executor work_counter() {
  static auto* const idle = new asio::io_context;  // never destroyed: clients may outlive static destruction
  return idle->get_executor();
}
}  // namespace

ConnectionLimiter::ConnectionLimiter(std::size_t permits) : permits_(permits), tokens_(work_counter(), permits) {
  for (std::size_t i = 0; i < permits; ++i) tokens_.try_send(boost::system::error_code{});
}

void ConnectionLimiter::Permit::reset() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
}

void ConnectionLimiter::release() {
  taken_.fetch_sub(1);
  tokens_.try_send(boost::system::error_code{});
}

std::size_t ConnectionLimiter::available() const { return permits_ - taken_.load(); }

asio::awaitable<std::optional<ConnectionLimiter::Permit>> ConnectionLimiter::acquire(
    std::chrono::steady_clock::time_point deadline) {
  bool taken = false;
  if (tokens_.try_receive([&](boost::system::error_code) { taken = true; }) && taken) {
    co_return Permit(this);
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  // The receive completes on this task's executor, not the channel's.
  auto [order, receive_error, timer_error] =
      co_await asio::experimental::make_parallel_group(tokens_.async_receive(asio::bind_executor(executor, asio::deferred)),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
  (void)order;
  (void)timer_error;
  // A token received counts even when the deadline fired in the same moment.
  if (!receive_error) co_return Permit(this);
  co_return std::nullopt;
}

}  // namespace vantreel::engine::transport
