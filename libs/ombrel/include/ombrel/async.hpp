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

namespace ombrel {

template <class T = void>
using Async = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// ---- Runtime ----------------------------------------------------------------

namespace detail {
struct RuntimeAccess;
}

// The process's runtime: a fixed number of worker threads run tasks, a
// bounded pool of threads runs blocking work, and block_on drives a main
// routine on the calling thread. One Runtime exists at a time; the kit finds
// it with current(). Worker threads never block: files, fsync and lock waits
// go through run_blocking (see async.cpp for the sizes and why).
class Runtime {
 public:
  // The worker threads, and the most blocking jobs that run at once; 0: the
  // runtime's defaults.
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

 private:
  struct Impl;
  std::atomic<std::uint64_t> epoch_{0};
  std::unique_ptr<Impl> impl_;
};

// ---- Blocking work and time -----------------------------------------------------

// What a job or task threw, as text: what() of a standard exception,
// "unknown exception" otherwise.
std::string describe_failure(const std::exception_ptr& e);

namespace detail {
// Runs `job` on the blocking pool and completes when it has run, with what
// the job threw (none when it returned). When the waiter is cancelled it
// throws at once (operation_aborted) and the job runs on by itself.
Async<std::exception_ptr> run_blocking_erased(std::function<void()> job);
}  // namespace detail

namespace detail {
// The job's result, or what it threw.
template <class F>
auto run_blocking_caught(F f) -> Async<std::expected<decltype(f()), std::exception_ptr>> {
  using R = decltype(f());
  using Out = std::expected<R, std::exception_ptr>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job(std::move(f));
    std::exception_ptr failure = co_await run_blocking_erased(std::move(job));
    if (failure) co_return Out(std::unexpect, std::move(failure));
    co_return Out();
  } else {
    auto slot = std::make_shared<std::optional<R>>();
    std::function<void()> job([slot, f = std::move(f)]() mutable { slot->emplace(f()); });
    std::exception_ptr failure = co_await run_blocking_erased(std::move(job));
    if (failure) co_return Out(std::unexpect, std::move(failure));
    co_return Out(std::move(**slot));
  }
}
}  // namespace detail

// Runs `f` on the runtime's blocking pool; the result comes back to the
// caller's executor, and what `f` threw is rethrown there. Jobs beyond the
// pool's size wait for a thread in the order they came. Cancelling the
// caller abandons the result, not the job.
template <class F>
auto run_blocking(F f) -> Async<decltype(f())> {
  auto out = co_await detail::run_blocking_caught(std::move(f));
  if (!out) std::rethrow_exception(out.error());
  if constexpr (!std::is_void_v<decltype(f())>) co_return std::move(*out);
}

// The same for a caller that answers a job that threw with an error of its
// own: the result, or the description of what the job threw. Cancelling the
// caller still throws.
template <class F>
auto run_blocking_described(F f) -> Async<std::expected<decltype(f()), std::string>> {
  using Out = std::expected<decltype(f()), std::string>;
  auto out = co_await detail::run_blocking_caught(std::move(f));
  if (!out) co_return Out(std::unexpect, describe_failure(out.error()));
  if constexpr (std::is_void_v<decltype(f())>) {
    co_return Out();
  } else {
    co_return Out(std::move(*out));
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
    std::deque<T> dropped;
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
    std::mutex m;
    std::deque<T> items;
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
  std::mutex m;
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
using TaskDone = std::move_only_function<void(std::exception_ptr, bool aborted)>;
// Spawns `body` on a strand of its own on `ex`; `done` runs once when it ends.
std::shared_ptr<TaskControl> spawn_task(const Executor& ex, Async<void> body, TaskDone done);
void abort_task(const std::shared_ptr<TaskControl>& c);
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
    std::mutex m;
    std::deque<Joined<T>> done;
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
    const std::uint64_t id = ++next_id_;
    auto slot = std::make_shared<std::optional<T>>();
    Async<void> body = run(std::move(task), slot);
    auto control = detail::spawn_task(ex_, std::move(body), on_done(shared_, id, std::move(slot)));
    live_.emplace(id, AbortHandle(std::move(control)));
    return id;
  }

  AbortHandle abort_handle(std::uint64_t id) const {
    auto it = live_.find(id);
    return it == live_.end() ? AbortHandle() : it->second;
  }
  void abort(std::uint64_t id) const { abort_handle(id).abort(); }
  void abort_all() const {
    for (const auto& [id, h] : live_) h.abort();
  }

  std::optional<Joined<T>> try_join_next() {
    std::optional<Joined<T>> j;
    {
      std::lock_guard lock(shared_->m);
      if (shared_->done.empty()) return std::nullopt;
      j.emplace(std::move(shared_->done.front()));
      shared_->done.pop_front();
    }
    live_.erase(j->id);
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
  static detail::TaskDone on_done(std::shared_ptr<Shared> shared, std::uint64_t id,
                                  std::shared_ptr<std::optional<T>> slot) {
    return [shared = std::move(shared), id, slot = std::move(slot)](std::exception_ptr e, bool aborted) {
      Joined<T> j;
      j.id = id;
      if (!e) {
        j.end = TaskEnd::Finished;
        j.value = std::move(*slot);
      } else if (aborted) {
        j.end = TaskEnd::Cancelled;
      } else {
        j.end = TaskEnd::Panicked;
        j.failure = describe_failure(e);
      }
      {
        std::lock_guard lock(shared->m);
        shared->done.push_back(std::move(j));
      }
      shared->notify->notify();
    };
  }
  static Async<void> run(Async<T> task, std::shared_ptr<std::optional<T>> slot) {
    slot->emplace(co_await std::move(task));
  }
  Executor ex_;
  std::shared_ptr<Shared> shared_;
  std::unordered_map<std::uint64_t, AbortHandle> live_;
  std::uint64_t next_id_ = 0;
};

// A value for tasks that yield nothing.
struct Unit {};

}  // namespace ombrel
