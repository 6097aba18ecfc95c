// The asynchronous toolkit: Notify's waiters, the runtime, blocking work and
// task spawning.
#include "ombrel/async.hpp"

#include <sched.h>

#include <array>
#include <cstdio>
#include <list>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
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

// ---- Locks ------------------------------------------------------------------

namespace detail {
void make_adaptive(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}
}  // namespace detail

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
  SpinThenSleepMutex m;
  std::list<Waiter> waiters;
  std::uint64_t next_id = 0;
  // The length of `waiters`, also read without the lock: a notify with
  // nobody waiting, the usual case under load, then takes no lock. A waiter
  // counts itself before it checks the epoch and the notifier advances the
  // epoch before it reads the count (both sequentially consistent), so one
  // of the two always sees the other.
  std::atomic<std::size_t> waiting{0};
};

Notify::Notify() : impl_(std::make_unique<Impl>()) {}
Notify::~Notify() = default;

void Notify::notify() {
  // The producer made its item visible first (under its source's lock), and
  // the consumer clears busy before it looks again: one of the two sees the
  // other (both sequentially consistent).
  if (busy_.load(std::memory_order_seq_cst)) return;
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  if (impl_->waiting.load(std::memory_order_seq_cst) == 0) return;
  std::list<Impl::Waiter> woken;
  {
    std::lock_guard lock(impl_->m);
    woken.swap(impl_->waiters);
    impl_->waiting.fetch_sub(woken.size(), std::memory_order_seq_cst);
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
        impl->waiting.fetch_add(1, std::memory_order_seq_cst);
        if (epoch_.load(std::memory_order_seq_cst) != seen) {
          impl->waiting.fetch_sub(1, std::memory_order_seq_cst);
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
                impl->waiting.fetch_sub(1, std::memory_order_seq_cst);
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
//
// How many threads run tasks. Measured with 64 host calls in flight on a
// 15-processor machine: one thread per processor on one io_context made most
// posts wake a sleeping thread for a single short handler, and the call path
// paid a futex wake and a context switch at every hop (14-20k calls/s for
// instance.list). Two threads stay busy under that load and hand work on
// without sleeping (40k+/s); a third already costs more in wake-ups than it
// adds. So two threads always run tasks, on one shared io_context: any free
// thread takes the next handler, and a task never waits behind another task
// that happens to share its thread.
//
// Tasks may still block their thread: ledger file work is plain blocking calls
// on the task's own thread (large ledgers parse for tens of milliseconds), and
// the Steam lease lock is a busy retry of up to 250 ms. A monitor thread keeps
// the two from starving everything else: while tasks run it posts a probe
// handler every half millisecond, and when a probe has waited a full
// millisecond (every thread is inside a handler) it starts one more thread,
// up to one per call in flight on top of the two. Extra threads leave again
// once no probe has starved for 100 ms. A burst of blocking calls thus costs
// cheap calls about a millisecond, not the length of the block, and CPU-heavy
// calls spread over as many processors as there are calls.
//
// Blocking work (run_blocking, configuration files) has a pool of its own that
// starts a thread whenever a job would otherwise wait for one: a job never
// queues behind another (a journal step that holds the operations lock must
// not wait there). Its idle threads end after ten seconds.

namespace {
Runtime* g_current = nullptr;

using Steady = std::chrono::steady_clock;
constexpr unsigned kDefaultWorkerThreads = 2;
constexpr unsigned kExtraWorkerThreads = 64;
constexpr unsigned kMaxBlockingThreads = 512;
constexpr auto kProbeTick = std::chrono::microseconds(500);
constexpr auto kStarved = std::chrono::milliseconds(1);
constexpr auto kExtraCalm = std::chrono::milliseconds(100);
constexpr auto kMonitorIdle = std::chrono::milliseconds(100);
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Between two looks: a yield, so that on a machine with more runnable
// threads than processors the look costs the others nothing.
void cpu_relax() { sched_yield(); }

// Threads running one io_context: `core` of them for the pool's life, more on
// demand, each extra one ending when `retire` says so after a handler or a
// quiet wait.
class ThreadPool {
 public:
  ThreadPool(unsigned core, unsigned cap) : core_(core), cap_(cap) { guard_.emplace(ctx.get_executor()); }

  // Starts the `core` threads that run for the pool's life, unless the pool
  // is stopping. The caller starts only the first; that one starts the
  // others, runs `first`, and then takes work like them.
  void start_core(std::function<void()> first = {}) {
    std::lock_guard lock(m_);
    if (stopping_ || core_started_ || core_ == 0) return;
    core_started_ = true;
    threads_.emplace_back([this, first = std::move(first)] {
      start_other_core();
      if (first) first();
      run_core();
    });
    ++live_;
  }
  // Handlers run to their end so far, on all threads of the pool.
  std::uint64_t handlers_done() const {
    std::uint64_t sum = 0;
    for (const auto& c : counters_) sum += c.n.load(std::memory_order_relaxed);
    return sum;
  }
  ~ThreadPool() { stop(); }

  // Starts one more thread, unless the pool is at its cap or stopping.
  // `retire` (called on that thread) says when it may end.
  template <class Retire>
  bool add(Retire retire, std::chrono::milliseconds poll) {
    std::lock_guard lock(m_);
    if (stopping_ || live_ >= cap_) return false;
    reap_locked();
    ++live_;
    extras_.emplace_back();
    Extra& e = extras_.back();
    e.thread = std::thread([this, &e, retire, poll] {
      Counter& done = counter();
      for (;;) {
        const std::size_t ran = ctx.run_one_for(poll);
        done.n.fetch_add(ran, std::memory_order_relaxed);
        if (ctx.stopped() || retire(ran)) break;
      }
      std::lock_guard lock(m_);
      --live_;
      e.done = true;
    });
    return true;
  }

  unsigned live() const {
    std::lock_guard lock(m_);
    return live_;
  }

  void stop() {
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      stopping_ = true;
    }
    guard_.reset();
    ctx.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    // No thread is added once stopping: the list is stable.
    for (auto& e : extras_) {
      if (e.thread.joinable()) e.thread.join();
    }
  }

  asio::io_context ctx;

 private:
  void start_other_core() {
    std::lock_guard lock(m_);
    for (unsigned i = 1; i < core_ && !stopping_; ++i) {
      threads_.emplace_back([this] { run_core(); });
      ++live_;
    }
  }

  void run_core() {
    Counter& done = counter();
    for (;;) {
      // Out of work, a thread looks again for a moment before it
      // sleeps: while it looks, a post finds no sleeper to wake and
      // costs the poster no futex call.
      if (ctx.poll_one() == 0) {
        const auto until = Steady::now() + kSpinBeforeSleep;
        std::size_t ran = 0;
        while (ran == 0 && Steady::now() < until && !ctx.stopped()) {
          cpu_relax();
          ran = ctx.poll_one();
        }
        if (ran == 0) ran = ctx.run_one();
        if (ran == 0) break;  // stopped
      }
      done.n.fetch_add(1, std::memory_order_relaxed);
    }
  }

  struct Extra {
    std::thread thread;
    bool done = false;
  };
  void reap_locked() {
    for (auto it = extras_.begin(); it != extras_.end();) {
      if (it->done) {
        it->thread.join();  // it has left its loop; only the return is left
        it = extras_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Per-thread counts of handlers run, on cache lines of their own (threads
  // share one when there are more threads than counters; only the sum counts).
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> n{0};
  };
  Counter& counter() { return counters_[next_counter_.fetch_add(1) % counters_.size()]; }
  std::array<Counter, 16> counters_;
  std::atomic<unsigned> next_counter_{0};

  const unsigned core_;
  const unsigned cap_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  mutable std::mutex m_;
  std::list<Extra> extras_;
  unsigned live_ = 0;
  bool core_started_ = false;
  bool stopping_ = false;
};
}  // namespace

struct Runtime::Impl {
  Impl(unsigned workers, unsigned blocking)
      : worker_pool(workers, workers + kExtraWorkerThreads), blocking_pool(blocking, kMaxBlockingThreads) {
    // Starting a thread costs the starter 0.1-0.2 ms here. The process's own
    // thread starts one worker and goes on with its start-up; that worker
    // starts the other threads of the runtime meanwhile. Work posted before
    // a pool's threads run waits in its queue.
    worker_pool.start_core([this] {
      blocking_pool.start_core();
      std::lock_guard lock(m);
      if (!stopping) monitor = std::thread([this] { watch_workers(); });
    });
  }
  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lock(m);
      if (stopping) return;
      stopping = true;
    }
    cv.notify_all();
    // No monitor is started once stopping is set.
    if (monitor.joinable()) monitor.join();
    worker_pool.stop();
    blocking_pool.stop();
  }

  // Something ran on the workers: wakes the monitor when it rests.
  void note_activity() {
    activity.fetch_add(1, std::memory_order_relaxed);
    if (monitor_resting.load(std::memory_order_relaxed) && monitor_resting.exchange(false)) {
      std::lock_guard lock(m);
      cv.notify_one();
    }
  }

  void watch_workers() {
    std::unique_lock lock(m);
    std::uint64_t seen_activity = activity.load();
    Steady::time_point last_activity = Steady::now();
    std::uint64_t posted = 0;
    Steady::time_point posted_at;
    std::uint64_t done_at_post = 0;
    std::uint64_t done_at_tick = 0;
    while (!stopping) {
      const auto now = Steady::now();
      const std::uint64_t a = activity.load(std::memory_order_relaxed);
      if (a != seen_activity) {
        seen_activity = a;
        last_activity = now;
      }
      const bool outstanding = probe_ran.load(std::memory_order_acquire) < posted;
      if (outstanding) {
        // A long queue of short handlers delays the probe too; only a wait
        // in which no handler at all has ended means every thread is held.
        const std::uint64_t done = worker_pool.handlers_done();
        if (done != done_at_post) {
          done_at_post = done;
          posted_at = now;
        } else if (now - posted_at >= kStarved) {
          last_starved.store(now.time_since_epoch().count(), std::memory_order_relaxed);
          add_worker();
          posted_at = now;  // the next thread only after another full wait
        }
      } else if (now - last_activity >= kMonitorIdle) {
        // Nothing ran for a while: rest until a task is spawned.
        monitor_resting.store(true);
        cv.wait(lock, [this] { return stopping || !monitor_resting.load(); });
        last_activity = Steady::now();
        continue;
      } else if (const std::uint64_t done = worker_pool.handlers_done(); done != done_at_tick) {
        // Handlers end, so the threads are not all held: no probe needed.
        // (Posting one at every tick under load woke a sleeping worker
        // two thousand times a second for nothing.)
        done_at_tick = done;
      } else {
        const std::uint64_t n = ++posted;
        posted_at = now;
        done_at_post = done;
        asio::post(worker_pool.ctx, [this, n] { probe_ran.store(n, std::memory_order_release); });
      }
      cv.wait_for(lock, kProbeTick, [this] { return stopping; });
    }
  }

  void add_worker() {
    // One extra thread leaves per calm period, so that a pool grown by a
    // burst shrinks gradually.
    auto retire = [this](std::size_t) {
      auto calm_since = last_starved.load(std::memory_order_relaxed);
      const auto now = Steady::now();
      if (now - Steady::time_point(Steady::duration(calm_since)) < kExtraCalm) return false;
      return last_starved.compare_exchange_strong(calm_since, now.time_since_epoch().count());
    };
    worker_pool.add(retire, std::chrono::milliseconds(10));
  }

  // A blocking job is about to be posted: no job waits for a thread.
  void reserve_blocking_thread() {
    const unsigned busy = blocking_jobs.fetch_add(1) + 1;
    if (busy <= blocking_pool.live()) return;
    auto retire = [](std::size_t ran) { return ran == 0; };
    blocking_pool.add(retire, std::chrono::duration_cast<std::chrono::milliseconds>(kBlockingKeepAlive));
  }
  void release_blocking_thread() { blocking_jobs.fetch_sub(1); }

  asio::io_context main_ctx{1};
  ThreadPool worker_pool;
  ThreadPool blocking_pool;
  std::atomic<unsigned> blocking_jobs{0};

  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<std::uint64_t> activity{0};
  std::atomic<bool> monitor_resting{false};
  std::atomic<std::uint64_t> probe_ran{0};
  std::atomic<Steady::rep> last_starved{0};
  std::thread monitor;
};

namespace detail {
struct RuntimeAccess {
  static Runtime::Impl& impl() { return *Runtime::current().impl_; }
};
}  // namespace detail

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(worker_threads == 0 ? kDefaultWorkerThreads : worker_threads,
                                   blocking_threads == 0 ? 1 : blocking_threads)) {
  g_current = this;
}

Runtime::~Runtime() {
  shut_down();
  if (g_current == this) g_current = nullptr;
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
        RuntimeAccess::impl().reserve_blocking_thread();
        asio::post(pool, [job = std::move(job), finish]() mutable {
          job();
          RuntimeAccess::impl().release_blocking_thread();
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

// A task's strand is made where the task starts. Until the task has been
// spawned on it, and once the task has ended, the control holds none, and an
// abort only marks the task; a task aborted before it was spawned gets the
// cancellation right behind its start. The strand is let go on the task's
// thread when it ends, so that its memory is freed where it was made.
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
                                                // strand: both are freed here, where they were
                                                // made, not with the control.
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
  if (g_current != nullptr) RuntimeAccess::impl().note_activity();
  auto control = std::make_shared<TaskControl>();
  start_task(control, asio::make_strand(ex), std::move(body), std::move(done));
  return control;
}

std::shared_ptr<TaskControl> spawn_task_made(const Executor& ex, std::move_only_function<Async<void>()> make,
                                             TaskDone done) {
  if (g_current != nullptr) RuntimeAccess::impl().note_activity();
  // The control block and the start's operation are this thread's; the
  // strand and the coroutine are made by the thread that starts the task.
  auto control = std::allocate_shared<TaskControl>(HomeAllocator<TaskControl>());
  auto start = [control, ex, make = std::move(make), done = std::move(done)]() mutable {
    start_task(control, asio::make_strand(ex), make(), std::move(done));
  };
  if (g_current != nullptr && ex == g_current->workers()) {
    // Onto the workers' queue directly, with the operation's memory from
    // this thread's pool: a post through the type-erased executor would take
    // it from Asio's own cache, which this thread never gets back, and count
    // the start as work twice.
    auto workers = asio::require(RuntimeAccess::impl().worker_pool.ctx.get_executor(),
                                 asio::execution::blocking.never,
                                 asio::execution::allocator(HomeAllocator<void>()));
    workers.execute(std::move(start));
  } else {
    asio::post(ex, std::move(start));
  }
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
