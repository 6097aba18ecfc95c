// The kit's asynchronous toolkit, shared by the kit and every subsystem built
// on it. This is the one public header that exposes Asio: coroutines are
// boost::asio::awaitable, spelled Async<T> here.
//
//   Runtime        worker threads for tasks, a blocking pool for file work,
//                  and block_on for the main thread.
//   with_deadline  an operation under a deadline, abandoned (and cancelled)
//                  when the deadline passes, or cancelled and waited for.
//   Notify         an epoch counter with waiters: the building block of every
//                  wait below. A wait never takes anything, so dropping it
//                  (cancellation) can never lose an item.
//   BoundedQueue   a thread-safe bounded queue with non-blocking, blocking
//                  (plain threads) and asynchronous sends, place reservations
//                  and closing from either side.
//   Oneshot        one value from one sender to one receiver.
//   CancelFlag     a boolean that goes from false to true at most once, read
//                  under a read-write lock, with change notification.
//   JoinSet        owner of child tasks: spawn, abort one or all, join the
//                  next finished one, shut down (abort all and drain).
//
// Cancellation is Asio's: aborting a task emits terminal cancellation, and the
// task sees boost::system::system_error(operation_aborted) at its next wait.
//
// GCC 12 miscompiles some coroutine forms; in coroutines write
//   - no co_await inside a condition (if, while) or an assertion macro: await
//     into a local first;
//   - no structured bindings;
//   - capturing lambdas named before the co_await expression that uses them;
//   - no class prvalues (T{}) as arguments of a coroutine call being awaited:
//     pass named objects.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ombrel/error.hpp"
#include "ombrel/home_pool.hpp"

namespace ombrel {

template <class T = void>
using Async = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// ---- Runtime ----------------------------------------------------------------

namespace detail {
struct RuntimeAccess;
}

// The process's runtime: worker threads run tasks, a separate pool runs
// blocking work, and block_on drives a main routine on the calling thread.
// One Runtime exists at a time; the kit finds it with current(). Both pools
// add threads while their threads are all held by work (see async.cpp for
// the sizes and why).
class Runtime {
 public:
  // The threads each pool keeps; 0: the runtime's defaults (two workers, one
  // blocking thread).
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor workers() const;
  Executor blocking() const;
  // The executor of the routine that block_on drives (the main thread).
  Executor main() const;

  // Runs `routine` on this thread until it finishes. An exception that leaves
  // the routine becomes an error.
  Status block_on(std::function<Async<Status>()> routine);

  static Runtime& current();

  // Stops the worker threads and waits for them and for the blocking work
  // still running. The executors stay valid (work posted to them is never
  // run), so a thread the runtime does not own, such as the detached reader
  // of standard input, may still post without harm. The destructor does
  // this first; a process that ends afterwards with std::_Exit never tears
  // the executors down under such a thread.
  void shut_down();

 private:
  friend struct detail::RuntimeAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Locks ------------------------------------------------------------------

namespace detail {
// Makes a fresh, unlocked pthread mutex one that spins for a moment before
// it sleeps (glibc's adaptive kind).
void make_adaptive(pthread_mutex_t* m);
}  // namespace detail

// A std::mutex that spins briefly before it sleeps. The queues between the
// kit's threads hold their lock for a few dozen instructions while the
// threads on both sides take it hundreds of thousands of times a second: a
// thread that finds it held nearly always gets it within the spin, where
// sleeping costs both sides a futex call and the sleeper a context switch.
// Usable wherever a std::mutex is, std::condition_variable included.
class SpinThenSleepMutex : public std::mutex {
 public:
  SpinThenSleepMutex() { detail::make_adaptive(native_handle()); }
};

// ---- Notify -----------------------------------------------------------------

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // The current epoch. Read it before checking a condition, then wait with it:
  // a change between the check and the wait is never missed.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Advances the epoch and wakes every waiter. Any thread.
  void notify();
  // Returns once the epoch differs from `seen`. Cancellable.
  Async<void> wait(std::uint64_t seen);

  // For a Notify with one consumer that looks at all its sources in turn:
  // while it says it is busy, notify() does nothing, so that producers on
  // other threads do not write the epoch's cache line for every item. Before
  // the consumer waits it sets busy to false, then reads the epoch and looks
  // at every source once more: an item that came while it was busy is then
  // found, and one that comes later advances the epoch. Nobody else may wait
  // on this Notify while the consumer is busy.
  void set_consumer_busy(bool busy) { busy_.store(busy, std::memory_order_seq_cst); }

 private:
  struct Impl;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> busy_{false};
  std::unique_ptr<Impl> impl_;
};

// ---- Blocking work and time -----------------------------------------------------

namespace detail {
// Runs `job` on the blocking pool and completes when it has run. When the
// waiter is cancelled it completes at once (operation_aborted) and the job
// runs on by itself.
Async<void> run_blocking_erased(std::function<void()> job);
}  // namespace detail

// Runs `f` on the runtime's blocking pool; the result comes back to the
// caller's executor. Cancelling the caller abandons the result, not the job.
template <class F>
auto run_blocking(F f) -> Async<decltype(f())> {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job(std::move(f));
    co_await detail::run_blocking_erased(std::move(job));
  } else {
    auto slot = std::make_shared<std::optional<R>>();
    std::function<void()> job([slot, f = std::move(f)]() mutable { slot->emplace(f()); });
    co_await detail::run_blocking_erased(std::move(job));
    co_return std::move(**slot);
  }
}

Async<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
// Spawns `body` as a task of its own on the caller's executor and waits for
// it or for `deadline`, whichever comes first: true when the body ended in
// time (its exception, if any, is rethrown here). On timeout, or when the
// waiter itself is cancelled, the body is aborted and not waited for.
Async<bool> run_with_deadline_erased(Async<void> body, std::chrono::steady_clock::duration deadline);

template <class T>
Async<void> fill_slot(Async<T> op, std::shared_ptr<std::optional<T>> slot) {
  slot->emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` with a deadline: its result, or none when the deadline passed
// first. On timeout the operation is abandoned: it gets terminal
// cancellation and ends by itself, unawaited, so whatever it uses must be
// owned by it (passed by value). Cancelling the caller cancels it too.
template <class T>
Async<std::optional<T>> with_deadline(Async<T> op, std::chrono::steady_clock::duration deadline) {
  auto slot = std::make_shared<std::optional<T>>();
  Async<void> body = detail::fill_slot(std::move(op), slot);
  const bool in_time = co_await detail::run_with_deadline_erased(std::move(body), deadline);
  if (!in_time) co_return std::nullopt;
  co_return std::move(*slot);
}

// Asks with_deadline to wait for a timed-out operation to end.
struct JoinOnTimeout {};
inline constexpr JoinOnTimeout join_on_timeout{};

namespace detail {
template <class T>
Async<std::optional<T>> as_optional(Async<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

// Runs `op` with a deadline in the caller's own task: its result, or none
// when the deadline passed first. On timeout the operation is cancelled and
// waited for until it has ended, so it may borrow from the caller. An
// operation that throws has not answered: the wait goes on to the deadline
// and gives none.
template <class T>
Async<std::optional<T>> with_deadline(Async<T> op, std::chrono::steady_clock::duration deadline, JoinOnTimeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto guarded = detail::as_optional(std::move(op));
  auto limit = sleep_for(deadline);
  auto first = co_await (std::move(guarded) || std::move(limit));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// The same for an operation without a result: whether it ended in time.
inline Async<bool> with_deadline(Async<void> op, std::chrono::steady_clock::duration deadline, JoinOnTimeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto limit = sleep_for(deadline);
  auto first = co_await (std::move(op) || std::move(limit));
  co_return first.index() == 0;
}

// ---- BoundedQueue -----------------------------------------------------------------

namespace detail {
// The queue's items in a ring of slots that is kept, not a deque: a deque of
// items larger than its block (a parsed host frame is about 300 bytes)
// allocates a node per push on the sender's thread and frees it on the
// receiver's, which makes every frame a free into another thread's malloc
// arena. The ring grows (doubling, from 4) up to the most items it has held.
template <class T>
class Ring {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return *slots_[head_]; }
  void push_back(T v) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void swap(Ring& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(count_, o.count_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(4, 2 * slots_.size()));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};
}  // namespace detail

enum class SendError { Full, Closed };

template <class T>
class BoundedQueue {
  struct State;

 public:
  // `readable` is notified whenever an item arrives or the queue ends; a
  // consumer that waits on several sources passes one Notify to all of them.
  explicit BoundedQueue(std::size_t capacity, std::shared_ptr<Notify> readable = nullptr)
      : s_(std::make_shared<State>(capacity, readable ? std::move(readable) : std::make_shared<Notify>())) {}

  // A reserved place: send() fills it; dropping it unused gives it back.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (s_) s_->unreserve();
    }
    // False when the receiver has gone (the value is dropped).
    bool send(T v) {
      auto s = std::move(s_);
      return s->push_reserved(std::move(v));
    }

   private:
    friend class BoundedQueue;
    explicit Permit(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  std::size_t capacity() const { return s_->capacity; }
  std::size_t size() const {
    std::lock_guard lock(s_->m);
    return s_->items.size();
  }
  const std::shared_ptr<Notify>& readable() const { return s_->readable; }

  // ---- sending side
  std::expected<void, SendError> try_send(T v) {
    std::unique_lock lock(s_->m);
    if (s_->receiver_closed || s_->sender_closed) return std::unexpected(SendError::Closed);
    if (s_->items.size() + s_->reserved >= s_->capacity) return std::unexpected(SendError::Full);
    s_->items.push_back(std::move(v));
    lock.unlock();
    s_->readable->notify();
    return {};
  }
  // For plain threads: waits for room. False when the queue is closed.
  bool send_blocking(T v) {
    std::unique_lock<std::mutex> lock(s_->m);
    s_->room_cv.wait(lock, [&] {
      return s_->receiver_closed || s_->sender_closed || s_->items.size() + s_->reserved < s_->capacity;
    });
    if (s_->receiver_closed || s_->sender_closed) return false;
    s_->items.push_back(std::move(v));
    lock.unlock();
    s_->readable->notify();
    return true;
  }
  std::optional<Permit> try_reserve() {
    std::lock_guard lock(s_->m);
    if (s_->receiver_closed || s_->sender_closed) return std::nullopt;
    if (s_->items.size() + s_->reserved >= s_->capacity) return std::nullopt;
    ++s_->reserved;
    return Permit(s_);
  }
  // Waits for a place; none when the queue is closed.
  Async<std::optional<Permit>> reserve() {
    for (;;) {
      const auto seen = s_->writable.epoch();
      {
        std::lock_guard lock(s_->m);
        if (s_->receiver_closed || s_->sender_closed) co_return std::nullopt;
        if (s_->items.size() + s_->reserved < s_->capacity) {
          ++s_->reserved;
          co_return Permit(s_);
        }
      }
      co_await s_->writable.wait(seen);
    }
  }
  // Waits for room; false when the queue is closed.
  Async<bool> send(T v) {
    auto permit = co_await reserve();
    if (!permit) co_return false;
    co_return permit->send(std::move(v));
  }
  // The sending side is done: the receiver gets what is queued, then the end.
  void close() {
    {
      std::lock_guard lock(s_->m);
      s_->sender_closed = true;
    }
    s_->wake_all();
  }

  // ---- receiving side
  // The next item, or none when nothing is queued (see ended()).
  std::optional<T> try_recv() {
    std::unique_lock lock(s_->m);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s_->items.front()));
    s_->items.pop_front();
    lock.unlock();
    s_->room_cv.notify_one();
    s_->writable.notify();
    return out;
  }
  // Nothing is queued and nothing more will come: the queue is closed.
  bool ended() const {
    std::lock_guard lock(s_->m);
    return s_->items.empty() && (s_->sender_closed || s_->receiver_closed);
  }
  // Waits for the next item; none at the end of the queue.
  Async<std::optional<T>> recv() {
    for (;;) {
      const auto seen = s_->readable->epoch();
      std::optional<T> item = try_recv();
      if (item) co_return item;
      if (ended()) co_return std::nullopt;
      co_await s_->readable->wait(seen);
    }
  }
  // The receiver is gone: queued items are dropped and every send fails.
  void close_receiver() {
    detail::Ring<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_closed = true;
      dropped.swap(s_->items);
    }
    s_->wake_all();
  }

 private:
  struct State {
    State(std::size_t cap, std::shared_ptr<Notify> r) : capacity(cap), readable(std::move(r)) {}
    void unreserve() {
      {
        std::lock_guard lock(m);
        --reserved;
      }
      room_cv.notify_one();
      writable.notify();
    }
    bool push_reserved(T v) {
      std::unique_lock lock(m);
      --reserved;
      if (receiver_closed) {
        lock.unlock();
        room_cv.notify_one();
        writable.notify();
        return false;
      }
      items.push_back(std::move(v));
      lock.unlock();
      readable->notify();
      return true;
    }
    void wake_all() {
      room_cv.notify_all();
      writable.notify();
      readable->notify();
    }
    const std::size_t capacity;
    SpinThenSleepMutex m;
    detail::Ring<T> items;
    std::size_t reserved = 0;
    bool sender_closed = false;
    bool receiver_closed = false;
    std::condition_variable room_cv;
    std::shared_ptr<Notify> readable;
    Notify writable;
  };
  std::shared_ptr<State> s_;
};

// ---- Oneshot --------------------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState {
  SpinThenSleepMutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notify changed;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { finish(); }
  // False when the receiver has gone; the value is then dropped.
  bool send(T v) {
    auto s = std::move(s_);
    if (!s) return false;
    {
      std::lock_guard lock(s->m);
      s->sender_gone = true;
      if (s->receiver_gone) return false;
      s->value = std::move(v);
    }
    s->changed.notify();
    return true;
  }
  // The receiver has gone.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->receiver_gone;
  }

 private:
  void finish() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->sender_gone = true;
    }
    s_->changed.notify();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->receiver_gone = true;
  }
  // The value, or none when the sender went away without sending.
  Async<std::optional<T>> wait() {
    for (;;) {
      const auto seen = s_->changed.epoch();
      {
        std::lock_guard lock(s_->m);
        if (s_->value) {
          std::optional<T> v = std::move(s_->value);
          s_->value.reset();
          co_return v;
        }
        if (s_->sender_gone) co_return std::nullopt;
      }
      co_await s_->changed.wait(seen);
    }
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- CancelFlag ---------------------------------------------------------------------

namespace detail {
struct CancelFlagState {
  mutable std::shared_mutex lock;
  bool requested = false;
  bool closed = false;
  Notify changed;
};
}  // namespace detail

class CancelFlagReader {
 public:
  explicit CancelFlagReader(std::shared_ptr<detail::CancelFlagState> s) : s_(std::move(s)) {}
  bool requested() const {
    std::shared_lock lock(s_->lock);
    return s_->requested;
  }
  // Waits until the flag is set (true) or closed unset (false).
  Async<bool> wait_requested() const;

 private:
  std::shared_ptr<detail::CancelFlagState> s_;
};

class CancelFlagWriter {
 public:
  CancelFlagWriter() : s_(std::make_shared<detail::CancelFlagState>()) {}
  CancelFlagWriter(CancelFlagWriter&&) noexcept = default;
  CancelFlagWriter& operator=(CancelFlagWriter&&) noexcept = default;
  ~CancelFlagWriter() { close(); }
  CancelFlagReader reader() const { return CancelFlagReader(s_); }
  // Sets the flag; false when it was already set.
  bool set();
  bool requested() const {
    std::shared_lock lock(s_->lock);
    return s_->requested;
  }

 private:
  void close();
  std::shared_ptr<detail::CancelFlagState> s_;
};

// ---- JoinSet ----------------------------------------------------------------------------

enum class TaskEnd { Finished, Panicked, Cancelled };

namespace detail {
struct TaskControl;
// Move-only so that a small callback (one shared pointer) is held without an
// allocation of its own.
using TaskDone = std::move_only_function<void(std::exception_ptr, bool aborted)>;
// Spawns `body` on a strand of its own on `ex`; `done` runs once when it ends.
std::shared_ptr<TaskControl> spawn_task(const Executor& ex, Async<void> body, TaskDone done);
// The same, with the task's strand and coroutine made by `make` on the thread
// that first runs it, so that their memory is allocated and freed on one
// thread; the caller only allocates the task's control block.
std::shared_ptr<TaskControl> spawn_task_made(const Executor& ex, std::move_only_function<Async<void>()> make,
                                             TaskDone done);
void abort_task(const std::shared_ptr<TaskControl>& c);
std::string describe_failure(const std::exception_ptr& e);
}  // namespace detail

// Aborts one task; safe from any thread, any number of times.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> c) : c_(std::move(c)) {}
  void abort() const {
    if (c_) detail::abort_task(c_);
  }

 private:
  std::shared_ptr<detail::TaskControl> c_;
};

template <class T>
struct Joined {
  std::uint64_t id = 0;
  TaskEnd end = TaskEnd::Finished;
  std::optional<T> value;  // when Finished
  std::string failure;     // when Panicked: what the task threw
};

// Owner of child tasks yielding T. Used by one owner (not thread-safe itself);
// the tasks run on the executor given at construction.
template <class T>
class JoinSet {
  struct Shared {
    SpinThenSleepMutex m;
    detail::Ring<Joined<T>> done;
    std::shared_ptr<Notify> notify;
  };

 public:
  explicit JoinSet(Executor ex, std::shared_ptr<Notify> notify = nullptr) : ex_(std::move(ex)) {
    shared_ = std::make_shared<Shared>();
    shared_->notify = notify ? std::move(notify) : std::make_shared<Notify>();
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  // Tasks not yet joined, finished ones included.
  std::size_t size() const { return live_.size(); }
  bool empty() const { return live_.empty(); }

  std::uint64_t spawn(Async<T> task) {
    auto task_state = std::make_shared<TaskState>(shared_, ++next_id_);
    const std::uint64_t id = task_state->id;
    std::shared_ptr<std::optional<T>> slot(task_state, &task_state->value);
    auto control = detail::spawn_task(ex_, run(std::move(task), std::move(slot)), on_done(std::move(task_state)));
    add_live(id, AbortHandle(std::move(control)));
    return id;
  }

  // Spawns the task that `make` (a move-only callable returning Async<T>)
  // makes, calling it on the task's own thread. The callable, the result's
  // place and the end callback share one allocation.
  template <class Make>
  std::uint64_t spawn_made(Make make) {
    struct Made : TaskState {
      Made(std::shared_ptr<Shared> s, std::uint64_t i, Make m) : TaskState(std::move(s), i), make(std::move(m)) {}
      Make make;
    };
    // Made here and most often freed on the task's thread: its memory goes
    // back to this thread's pool, not into this thread's heap arena.
    auto made = std::allocate_shared<Made>(HomeAllocator<Made>(), shared_, ++next_id_, std::move(make));
    const std::uint64_t id = made->id;
    auto control = detail::spawn_task_made(
        ex_,
        [made]() {
          std::shared_ptr<std::optional<T>> slot(made, &made->value);
          return run(made->make(), std::move(slot));
        },
        on_done(made));
    add_live(id, AbortHandle(std::move(control)));
    return id;
  }

 private:
  // One task's result place and identity, shared by its body and its end.
  struct TaskState {
    TaskState(std::shared_ptr<Shared> s, std::uint64_t i) : shared(std::move(s)), id(i) {}
    std::optional<T> value;
    std::shared_ptr<Shared> shared;
    std::uint64_t id;
  };

  static detail::TaskDone on_done(std::shared_ptr<TaskState> state) {
    return [state = std::move(state)](std::exception_ptr e, bool aborted) {
      Joined<T> j;
      j.id = state->id;
      if (!e) {
        j.end = TaskEnd::Finished;
        j.value = std::move(state->value);
      } else if (aborted) {
        j.end = TaskEnd::Cancelled;
      } else {
        j.end = TaskEnd::Panicked;
        j.failure = detail::describe_failure(e);
      }
      Shared& shared = *state->shared;
      {
        std::lock_guard lock(shared.m);
        shared.done.push_back(std::move(j));
      }
      shared.notify->notify();
    };
  }

  // The table of tasks keeps the nodes of joined tasks for the next spawns:
  // a node is then made once, on the owner's thread, and never freed on
  // another.
  void add_live(std::uint64_t id, AbortHandle handle) {
    if (spare_.empty()) {
      live_.emplace(id, std::move(handle));
      return;
    }
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = id;
    node.mapped() = std::move(handle);
    live_.insert(std::move(node));
  }
  void drop_live(std::uint64_t id) {
    auto node = live_.extract(id);
    if (node.empty()) return;
    node.mapped() = AbortHandle();
    if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
  }
  static constexpr std::size_t kSpareNodes = 64;

 public:
  AbortHandle abort_handle(std::uint64_t id) const {
    auto it = live_.find(id);
    return it == live_.end() ? AbortHandle() : it->second;
  }
  void abort(std::uint64_t id) const { abort_handle(id).abort(); }
  void abort_all() const {
    for (const auto& [id, h] : live_) h.abort();
  }

  std::optional<Joined<T>> try_join_next() {
    // Every task finished by now is taken with one lock; the owner hands
    // them out from its own list.
    if (taken_.empty()) {
      std::lock_guard lock(shared_->m);
      taken_.swap(shared_->done);
    }
    if (taken_.empty()) return std::nullopt;
    Joined<T> j = std::move(taken_.front());
    taken_.pop_front();
    drop_live(j.id);
    return j;
  }
  // The next task to end; none when the set is empty.
  Async<std::optional<Joined<T>>> join_next() {
    for (;;) {
      if (live_.empty()) co_return std::nullopt;
      const auto seen = shared_->notify->epoch();
      if (auto j = try_join_next()) co_return j;
      co_await shared_->notify->wait(seen);
    }
  }
  // Aborts every task and waits until each has ended, discarding outcomes.
  Async<void> shutdown() {
    abort_all();
    // (A co_await inside a loop condition miscompiles with GCC 12.)
    for (;;) {
      auto joined = co_await join_next();
      if (!joined) break;
    }
  }

 private:
  static Async<void> run(Async<T> task, std::shared_ptr<std::optional<T>> slot) {
    slot->emplace(co_await std::move(task));
  }
  Executor ex_;
  std::shared_ptr<Shared> shared_;
  std::unordered_map<std::uint64_t, AbortHandle> live_;
  std::vector<typename std::unordered_map<std::uint64_t, AbortHandle>::node_type> spare_;
  // Finished tasks the owner has moved out of shared_. The two rings trade
  // places, so their slots are reused and never freed across threads.
  detail::Ring<Joined<T>> taken_;
  std::uint64_t next_id_ = 0;
};

// A value for tasks that yield nothing.
struct Unit {};

}  // namespace ombrel
