// The asynchronous toolkit: Notify's waiters, the runtime, blocking work and
// task spawning.
#include "ombrel/async.hpp"

#include <cstdio>
#include <list>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace ombrel {

// ---- Notify -----------------------------------------------------------------

namespace {
using WaitHandler = asio::any_completion_handler<void(error_code)>;

void complete_later(const Executor& ex, WaitHandler h, asio::cancellation_slot slot, error_code ec) {
  asio::post(ex, [h = std::move(h), slot, ec]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}
}  // namespace

struct Notify::Impl {
  struct Waiter {
    std::uint64_t id;
    Executor executor;
    WaitHandler handler;
    asio::cancellation_slot slot;
  };
  std::mutex m;
  std::list<Waiter> waiters;
  std::uint64_t next_id = 0;
};

Notify::Notify() : impl_(std::make_unique<Impl>()) {}
Notify::~Notify() = default;

void Notify::notify() {
  std::list<Impl::Waiter> woken;
  {
    std::lock_guard lock(impl_->m);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    woken.swap(impl_->waiters);
  }
  for (auto& w : woken) complete_later(w.executor, std::move(w.handler), w.slot, error_code());
}

Async<void> Notify::wait(std::uint64_t seen) {
  if (epoch() != seen) co_return;
  Impl* impl = impl_.get();
  // The initiation is named first: GCC 12 mishandles capturing lambdas
  // written inside a co_await expression.
  auto initiation = [this, impl, seen](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Executor ex = asio::get_associated_executor(handler);
        std::unique_lock lock(impl->m);
        if (epoch_.load(std::memory_order_acquire) != seen) {
          lock.unlock();
          complete_later(ex, WaitHandler(std::move(handler)), asio::cancellation_slot(), error_code());
          return;
        }
        const std::uint64_t id = ++impl->next_id;
        // The handler is type-erased before the slot gets its handler:
        // erasing it afterwards loses the slot's handler.
        impl->waiters.push_back(Impl::Waiter{id, ex, WaitHandler(std::move(handler)), slot});
        if (slot.is_connected()) {
          slot.assign([impl, id](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
            std::unique_lock lock(impl->m);
            for (auto it = impl->waiters.begin(); it != impl->waiters.end(); ++it) {
              if (it->id == id) {
                Impl::Waiter w = std::move(*it);
                impl->waiters.erase(it);
                lock.unlock();
                complete_later(w.executor, std::move(w.handler), w.slot, asio::error::operation_aborted);
                return;
              }
            }
          });
        }
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                  asio::use_awaitable);
}

// ---- CancelFlag -------------------------------------------------------------

bool CancelFlagWriter::set() {
  {
    std::unique_lock lock(s_->lock);
    if (s_->requested || s_->closed) return false;
    s_->requested = true;
  }
  s_->changed.notify();
  return true;
}

void CancelFlagWriter::close() {
  if (!s_) return;
  {
    std::unique_lock lock(s_->lock);
    s_->closed = true;
  }
  s_->changed.notify();
}

Async<bool> CancelFlagReader::wait_requested() const {
  for (;;) {
    const auto seen = s_->changed.epoch();
    {
      std::shared_lock lock(s_->lock);
      if (s_->requested) co_return true;
      if (s_->closed) co_return false;
    }
    co_await s_->changed.wait(seen);
  }
}

// ---- Runtime ------------------------------------------------------------------

namespace {
Runtime* g_current = nullptr;
}

struct Runtime::Impl {
  asio::io_context main_ctx{1};
  asio::io_context worker_ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> worker_guard;
  std::vector<std::thread> threads;
  asio::thread_pool blocking_pool;
  explicit Impl(unsigned blocking) : blocking_pool(blocking) {}
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads == 0 ? 1 : blocking_threads)) {
  if (worker_threads == 0) worker_threads = std::max(1u, std::thread::hardware_concurrency());
  impl_->worker_guard.emplace(impl_->worker_ctx.get_executor());
  for (unsigned i = 0; i < worker_threads; ++i) {
    impl_->threads.emplace_back([ctx = &impl_->worker_ctx] { ctx->run(); });
  }
  g_current = this;
}

Runtime::~Runtime() {
  shut_down();
  if (g_current == this) g_current = nullptr;
}

void Runtime::shut_down() {
  impl_->worker_guard.reset();
  impl_->worker_ctx.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->blocking_pool.stop();
  impl_->blocking_pool.join();
}

Executor Runtime::workers() const { return impl_->worker_ctx.get_executor(); }
Executor Runtime::blocking() const { return impl_->blocking_pool.get_executor(); }
Executor Runtime::main() const { return impl_->main_ctx.get_executor(); }

Runtime& Runtime::current() {
  if (g_current == nullptr) {
    std::fputs("ombrel: no runtime\n", stderr);
    std::abort();
  }
  return *g_current;
}

Status Runtime::block_on(std::function<Async<Status>()> routine) {
  std::optional<Status> result;
  asio::co_spawn(impl_->main_ctx, routine(), [&](std::exception_ptr e, Status s) {
    if (e) {
      result.emplace(std::unexpected(Error("main routine terminated unexpectedly",
                                           Error(detail::describe_failure(e)))));
    } else {
      result.emplace(std::move(s));
    }
  });
  impl_->main_ctx.run();
  impl_->main_ctx.restart();
  if (!result) return std::unexpected(Error("main routine did not finish"));
  return std::move(*result);
}

// ---- Blocking work and time -------------------------------------------------------

namespace detail {

Async<void> run_blocking_erased(std::function<void()> job) {
  struct Shared {
    std::atomic<bool> completed{false};
    std::optional<WaitHandler> handler;
    std::mutex m;
  };
  auto pool = Runtime::current().blocking();
  auto initiation = [pool, job = std::move(job)](auto handler) mutable {
        auto shared = std::make_shared<Shared>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        Executor ex = asio::get_associated_executor(handler);
        shared->handler.emplace(std::move(handler));
        auto finish = [shared, slot, ex](error_code ec) {
          if (shared->completed.exchange(true)) return;
          std::optional<WaitHandler> h;
          {
            std::lock_guard lock(shared->m);
            h.emplace(std::move(*shared->handler));
          }
          complete_later(ex, std::move(*h), slot, ec);
        };
        if (slot.is_connected()) {
          slot.assign([finish](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::all) != asio::cancellation_type::none) {
              finish(asio::error::operation_aborted);
            }
          });
        }
        asio::post(pool, [job = std::move(job), finish]() mutable {
          job();
          finish(error_code());
        });
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                  asio::use_awaitable);
}

}  // namespace detail

Async<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

namespace {
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
}  // namespace

Async<bool> run_with_deadline_erased(Async<void> body, std::chrono::steady_clock::duration deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto ended = std::make_shared<EndChannel>(executor, 1);
  // The body's end is reported on its own strand, possibly on another thread.
  auto control = spawn_task(executor, std::move(body), [ended](std::exception_ptr e, bool) {
    ended->try_send(boost::system::error_code{}, e);
  });
  std::variant<std::exception_ptr, std::monostate> first;
  try {
    first = co_await (ended->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  } catch (...) {
    // The waiter was cancelled: the body goes with it.
    abort_task(control);
    throw;
  }
  if (first.index() == 1) {
    abort_task(control);
    co_return false;
  }
  if (std::exception_ptr failure = std::get<0>(first)) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace detail

// ---- Tasks ----------------------------------------------------------------------------

namespace detail {

struct TaskControl : std::enable_shared_from_this<TaskControl> {
  explicit TaskControl(asio::strand<Executor> s) : strand(std::move(s)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
};

std::shared_ptr<TaskControl> spawn_task(const Executor& ex, Async<void> body, TaskDone done) {
  auto control = std::make_shared<TaskControl>(asio::make_strand(ex));
  std::weak_ptr<TaskControl> weak = control;
  asio::co_spawn(control->strand, std::move(body),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control, done = std::move(done)](std::exception_ptr e) {
                                                done(e, control->aborted.load());
                                              }));
  return control;
}

void abort_task(const std::shared_ptr<TaskControl>& c) {
  if (c->aborted.exchange(true)) return;
  asio::post(c->strand, [c] { c->signal.emit(asio::cancellation_type::terminal); });
}

std::string describe_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

}  // namespace ombrel
