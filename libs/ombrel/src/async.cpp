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
    // The epoch moves under the lock that a waiter checks it under, so a
    // waiter either sees the new epoch or is in the list taken here.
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
                complete_later(w.executor, std::move(w.handler), w.slot, error_code(asio::error::operation_aborted));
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
//
// Worker threads run tasks, all on one io_context: any free thread takes the
// next handler, so a task never waits behind another that happens to share
// its thread. They never block (blocking work goes through run_blocking), so
// a few serve every call; each sleeps in the io_context when there is
// nothing to run. Measured at a node agent's load (tens of calls a second,
// bursts of a hundred) and with 64 calls in flight, two threads serve both;
// more add wake-ups and heap arenas, not calls.
//
// Blocking work has a pool of its own, of at most kBlockingThreads threads,
// started as jobs come and kept. A job beyond that waits for a thread; no
// job waits on another job, and the longest ones (the lease lock's bounded
// wait) take a quarter of a second, so a burst is only delayed.

namespace {
Runtime* g_current = nullptr;

constexpr unsigned kDefaultWorkerThreads = 2;
constexpr unsigned kDefaultBlockingThreads = 8;

// Threads that run one io_context until it is stopped.
class ThreadPool {
 public:
  explicit ThreadPool(unsigned size) : size_(size), guard_(ctx.get_executor()) {}
  ~ThreadPool() { stop(); }

  // Starts threads until `wanted` run (at most the pool's size).
  void start(unsigned wanted) {
    std::lock_guard lock(m_);
    while (!stopping_ && threads_.size() < std::min(wanted, size_)) {
      threads_.emplace_back([this] { run(); });
    }
  }

  // Stops the threads and waits for them; handlers still queued never run.
  void stop() {
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      stopping_ = true;
    }
    guard_.reset();
    ctx.stop();
    // No thread is started once stopping: the list is stable.
    for (auto& t : threads_) t.join();
  }

  asio::io_context ctx;

 private:
  void run() {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (...) {
        // A handler posted straight to the pool threw: its own result
        // channel reports it to whoever waits (see run_blocking); the
        // thread goes on with the next one.
      }
    }
  }

  const unsigned size_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex m_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};
}  // namespace

struct Runtime::Impl {
  Impl(unsigned workers, unsigned blocking) : worker_pool(workers), blocking_pool(blocking) {
    worker_pool.start(workers);
    // One blocking thread from the start, for work posted to it directly.
    blocking_pool.start(1);
  }
  ~Impl() { stop(); }

  void stop() {
    worker_pool.stop();
    blocking_pool.stop();
  }

  // A blocking job is about to be posted: a thread for it while the pool has
  // room.
  void job_posted() { blocking_pool.start(blocking_jobs.fetch_add(1) + 1); }
  void job_ended() { blocking_jobs.fetch_sub(1); }

  asio::io_context main_ctx{1};
  ThreadPool worker_pool;
  ThreadPool blocking_pool;
  std::atomic<unsigned> blocking_jobs{0};
  // The runtime that was current when this one was made; current again when
  // this one goes, so a short-lived runtime inside another leaves it usable.
  Runtime* outer = nullptr;
};

namespace detail {
struct RuntimeAccess {
  static Runtime::Impl& impl() { return *Runtime::current().impl_; }
};
}  // namespace detail

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(worker_threads == 0 ? kDefaultWorkerThreads : worker_threads,
                                   blocking_threads == 0 ? kDefaultBlockingThreads : blocking_threads)) {
  impl_->outer = g_current;
  g_current = this;
}

Runtime::~Runtime() {
  shut_down();
  if (g_current == this) g_current = impl_->outer;
}

void Runtime::shut_down() { impl_->stop(); }

Executor Runtime::workers() const { return impl_->worker_pool.ctx.get_executor(); }
Executor Runtime::blocking() const { return impl_->blocking_pool.ctx.get_executor(); }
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
                                           Error(describe_failure(e)))));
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

Async<std::exception_ptr> run_blocking_erased(std::function<void()> job) {
  // Completes with the waiter's cancellation (thrown) and the job's failure
  // (returned).
  using JobHandler = asio::any_completion_handler<void(std::exception_ptr, std::exception_ptr)>;
  struct Shared {
    std::atomic<bool> completed{false};
    std::optional<JobHandler> handler;
    std::mutex m;
  };
  auto* runtime = &RuntimeAccess::impl();
  auto initiation = [runtime, job = std::move(job)](auto handler) mutable {
        auto shared = std::make_shared<Shared>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        Executor ex = asio::get_associated_executor(handler);
        shared->handler.emplace(std::move(handler));
        auto finish = [shared, slot, ex](std::exception_ptr cancelled, std::exception_ptr failure) {
          if (shared->completed.exchange(true)) return;
          std::optional<JobHandler> h;
          {
            std::lock_guard lock(shared->m);
            h.emplace(std::move(*shared->handler));
          }
          asio::post(ex, [h = std::move(*h), slot, cancelled, failure]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(cancelled, failure);
          });
        };
        if (slot.is_connected()) {
          slot.assign([finish](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::all) != asio::cancellation_type::none) {
              finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), nullptr);
            }
          });
        }
        runtime->job_posted();
        asio::post(runtime->blocking_pool.ctx, [runtime, job = std::move(job), finish]() mutable {
          std::exception_ptr failure;
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
          // What the job holds (a lock's guard, say) goes before its caller
          // resumes, so the caller's next step finds it released.
          job = nullptr;
          runtime->job_ended();
          finish(nullptr, std::move(failure));
        });
      };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::exception_ptr)>(std::move(initiation),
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

// A task runs on a strand of its own. Until the task has been spawned on it,
// and once the task has ended, the control holds none, and an abort only
// marks the task; a task aborted before it was spawned gets the cancellation
// right behind its start. The strand is let go when the task ends, not when
// the last abort handle goes.
struct TaskControl {
  std::mutex m;
  std::optional<asio::strand<Executor>> strand;  // while the task runs
  bool finished = false;
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};

  // The task has been spawned on `s`; true when it was aborted before.
  bool spawned(const asio::strand<Executor>& s) {
    std::lock_guard lock(m);
    if (!finished) strand = s;
    return aborted.load();
  }
  void ended() {
    std::optional<asio::strand<Executor>> gone;
    std::lock_guard lock(m);
    finished = true;
    gone.swap(strand);
  }
};

namespace {
void emit_abort(const std::shared_ptr<TaskControl>& c, const asio::strand<Executor>& s) {
  asio::post(s, [c] { c->signal.emit(asio::cancellation_type::terminal); });
}

// Spawns `body` on `strand` for `control`.
void start_task(const std::shared_ptr<TaskControl>& control, const asio::strand<Executor>& strand,
                Async<void> body, TaskDone done) {
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control, done = std::move(done)](std::exception_ptr e) mutable {
                                                auto c = std::move(control);
                                                const bool aborted = c->aborted.load();
                                                // The spawn's cancellation handler holds the
                                                // strand: both go now, not with the control.
                                                c->signal.slot().clear();
                                                c->ended();
                                                c.reset();
                                                auto d = std::move(done);
                                                d(e, aborted);
                                              }));
  // The task has bound its slot by now; the cancellation runs on its strand.
  if (control->spawned(strand)) emit_abort(control, strand);
}
}  // namespace

std::shared_ptr<TaskControl> spawn_task(const Executor& ex, Async<void> body, TaskDone done) {
  auto control = std::make_shared<TaskControl>();
  start_task(control, asio::make_strand(ex), std::move(body), std::move(done));
  return control;
}

void abort_task(const std::shared_ptr<TaskControl>& c) {
  std::optional<asio::strand<Executor>> s;
  {
    std::lock_guard lock(c->m);
    if (c->aborted.exchange(true)) return;
    s = c->strand;
  }
  if (s) emit_abort(c, *s);
}

}  // namespace detail

std::string describe_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ombrel
