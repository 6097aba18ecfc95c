// The async toolkit: queues, reservations, waits that are dropped without
// losing anything, join sets with abort and drain, oneshots, flags, and the
// blocking pool's bound and failures.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/async.hpp"
#include "ombrel_testing/runtime.hpp"

namespace {

using namespace ombrel;
using namespace std::chrono_literals;

using ombrel::testing::run_async;

constexpr auto kPatience = 10s;

// Waits until `fact` holds, looking every millisecond for at most
// kPatience; whether it held.
template <class F>
bool eventually(F fact) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!fact()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
template <class F>
Async<bool> eventually_async(F fact) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!fact()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(1ms);
  }
  co_return true;
}

// Lets the other tasks of this single-threaded executor run until `fact`
// holds: a task that set it before its next wait is in that wait by then.
template <class F>
Async<void> until_set(F fact) {
  const auto ex = co_await boost::asio::this_coro::executor;
  while (!fact()) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// The thread `tid` of this process is asleep in the kernel (state S).
bool asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

TEST(BoundedQueue, CapacityReservationsAndClosing) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_send(1));
  auto permit = q.try_reserve();
  ASSERT_TRUE(permit);
  // The reserved place counts against the capacity.
  EXPECT_EQ(q.try_send(2).error(), SendError::Full);
  EXPECT_FALSE(q.try_reserve());
  {
    auto unused = std::move(*permit);
  }
  EXPECT_TRUE(q.try_send(2));
  EXPECT_EQ(q.try_recv(), 1);
  q.close();
  EXPECT_EQ(q.try_send(3).error(), SendError::Closed);
  EXPECT_FALSE(q.ended()) << "an item is still queued";
  EXPECT_EQ(q.try_recv(), 2);
  EXPECT_EQ(q.try_recv(), std::nullopt);
  EXPECT_TRUE(q.ended());

  BoundedQueue<int> r(4);
  auto p = r.try_reserve();
  r.close_receiver();
  EXPECT_FALSE(p->send(1));
  EXPECT_EQ(r.try_send(1).error(), SendError::Closed);
  EXPECT_FALSE(r.send_blocking(1));
}

TEST(BoundedQueue, OrderHoldsWhileItsStorageWrapsAndGrows) {
  // Three in, two out: the items wrap around the storage while it grows,
  // and more than a few are queued at once.
  BoundedQueue<std::string> q(64);
  int sent = 0;
  int received = 0;
  while (sent < 150) {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(q.try_send(std::to_string(sent++)));
    for (int k = 0; k < 2; ++k) ASSERT_EQ(q.try_recv(), std::to_string(received++));
  }
  EXPECT_EQ(q.size(), 50u);
  while (received < sent) ASSERT_EQ(q.try_recv(), std::to_string(received++));
  EXPECT_EQ(q.try_recv(), std::nullopt);
  // Dropped items leave with the receiver.
  ASSERT_TRUE(q.try_send("left"));
  q.close_receiver();
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, BlockingSenderWaitsForRoom) {
  auto q = std::make_shared<BoundedQueue<int>>(1);
  ASSERT_TRUE(q->try_send(0));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> sent{false};
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    q->send_blocking(1);
    sent = true;
  });
  ASSERT_TRUE(eventually([&] { return tid != 0 && (sent || asleep(tid)); }));
  EXPECT_FALSE(sent) << "the sender must block while the queue is full";
  EXPECT_EQ(q->try_recv(), 0);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(q->try_recv(), 1);
  EXPECT_FALSE(q->ended());
  // A receiver that goes away releases a blocked sender.
  ASSERT_TRUE(q->try_send(2));
  tid = 0;
  std::atomic<bool> returned{false};
  std::thread u([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    EXPECT_FALSE(q->send_blocking(3));
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return tid != 0 && (returned || asleep(tid)); }));
  EXPECT_FALSE(returned);
  q->close_receiver();
  u.join();
}

TEST(BoundedQueue, AbortedReceiveLosesNothing) {
  run_async([]() -> Async<void> {
    auto q = std::make_shared<BoundedQueue<int>>(4);
    auto waiting = std::make_shared<bool>(false);
    JoinSet<int> set(co_await boost::asio::this_coro::executor);
    const auto id = set.spawn([](auto q, auto waiting) -> Async<int> {
      *waiting = true;
      auto v = co_await q->recv();
      co_return v.value_or(-1);
    }(q, waiting));
    co_await until_set([&] { return *waiting; });
    set.abort(id);
    auto j = co_await set.join_next();
    EXPECT_EQ(j->end, TaskEnd::Cancelled);
    EXPECT_TRUE(q->try_send(7));
    auto again = co_await q->recv();
    EXPECT_EQ(again, 7);
  });
}

TEST(BoundedQueue, AsyncSendWaitsForAPlace) {
  run_async([]() -> Async<void> {
    auto q = std::make_shared<BoundedQueue<int>>(1);
    EXPECT_TRUE(q->try_send(1));
    auto waiting = std::make_shared<bool>(false);
    JoinSet<bool> set(co_await boost::asio::this_coro::executor);
    set.spawn([](auto q, auto waiting) -> Async<bool> {
      *waiting = true;
      co_return co_await q->send(2);
    }(q, waiting));
    co_await until_set([&] { return *waiting; });
    EXPECT_EQ(q->size(), 1u);
    auto first = co_await q->recv();
    EXPECT_EQ(first, 1);
    auto j = co_await set.join_next();
    EXPECT_TRUE(*j->value);
    auto second = co_await q->recv();
    EXPECT_EQ(second, 2);
  });
}

TEST(JoinSet, OutcomesSizeAndShutdown) {
  run_async([]() -> Async<void> {
    // Each task that ends notifies once.
    auto ended = std::make_shared<Notify>();
    JoinSet<int> set(Runtime::current().workers(), ended);
    set.spawn([]() -> Async<int> { co_return 1; }());
    set.spawn([]() -> Async<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    const auto sleeper = set.spawn([]() -> Async<int> {
      co_await sleep_for(60s);
      co_return 3;
    }());
    const bool two_ended = co_await eventually_async([&] { return ended->epoch() >= 2; });
    EXPECT_TRUE(two_ended);
    // Finished tasks count until they are joined.
    EXPECT_EQ(set.size(), 3u);
    int finished = 0, panicked = 0;
    for (int i = 0; i < 2; ++i) {
      auto j = co_await set.join_next();
      if (j->end == TaskEnd::Finished) {
        ++finished;
        EXPECT_EQ(*j->value, 1);
      } else {
        ++panicked;
        EXPECT_EQ(j->end, TaskEnd::Panicked);
        EXPECT_EQ(j->failure, "boom");
      }
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(panicked, 1);
    set.abort(sleeper);
    auto j = co_await set.join_next();
    EXPECT_EQ(j->end, TaskEnd::Cancelled);
    EXPECT_TRUE(set.empty());
    for (int i = 0; i < 10; ++i) {
      set.spawn([]() -> Async<int> {
        co_await sleep_for(60s);
        co_return 0;
      }());
    }
    const auto started = std::chrono::steady_clock::now();
    co_await set.shutdown();
    EXPECT_TRUE(set.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  });
}

TEST(JoinSet, TasksAbortedBeforeAndAfterTheyStart) {
  // A task starts on a worker some time after spawn returns; an abort may
  // come before that start, during it, or once the task waits.
  // None may be lost: a lost abort leaves its task asleep for a minute.
  run_async([]() -> Async<void> {
    JoinSet<int> set(Runtime::current().workers());
    struct Case {
      const char* name;
      std::chrono::milliseconds abort_after;  // a pause between spawn and abort
    };
    const Case cases[] = {{"at once", 0ms}, {"once waiting", 10ms}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::uint64_t> ids;
      for (int i = 0; i < 300; ++i) {
        ids.push_back(set.spawn([]() -> Async<int> {
          co_await sleep_for(60s);
          co_return 1;
        }()));
        if (c.abort_after == 0ms) set.abort(ids.back());
      }
      if (c.abort_after > 0ms) {
        co_await sleep_for(c.abort_after);
        for (auto id : ids) set.abort(id);
      }
      const auto begin = std::chrono::steady_clock::now();
      int cancelled = 0;
      for (;;) {
        auto j = co_await set.join_next();
        if (!j) break;
        if (j->end == TaskEnd::Cancelled) ++cancelled;
      }
      EXPECT_EQ(cancelled, 300);
      EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    }
    // Tasks that end without waiting give their values; aborting them once
    // they have ended changes nothing.
    std::map<std::uint64_t, int> spawned;
    for (int i = 1; i <= 100; ++i) {
      const auto id = set.spawn([](int i) -> Async<int> { co_return i; }(i));
      spawned[id] = i;
      co_await sleep_for(0ms);
      if (i % 2 == 0) set.abort(id);
    }
    for (;;) {
      auto j = co_await set.join_next();
      if (!j) break;
      const int i = spawned.at(j->id);
      if (i % 2 == 1) {
        EXPECT_EQ(j->end, TaskEnd::Finished);
        EXPECT_EQ(j->value.value_or(0), i);
      } else {
        EXPECT_NE(j->end, TaskEnd::Panicked);
      }
    }
  });
}

TEST(Oneshot, ValueEndAndClosedReceiver) {
  run_async([]() -> Async<void> {
    {
      auto pair = make_oneshot<int>();
      auto tx = std::move(pair.first);
      auto rx = std::move(pair.second);
      EXPECT_FALSE(tx.closed());
      EXPECT_TRUE(tx.send(5));
      auto value = co_await rx.wait();
      EXPECT_EQ(value, 5);
    }
    {
      auto pair = make_oneshot<int>();
      auto tx = std::move(pair.first);
      auto rx = std::move(pair.second);
      { auto gone = std::move(tx); }
      auto none = co_await rx.wait();
      EXPECT_EQ(none, std::nullopt);
    }
    auto pair = make_oneshot<int>();
      auto tx = std::move(pair.first);
      auto rx = std::move(pair.second);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.closed());
    EXPECT_FALSE(tx.send(1));
  });
}

// A notify from another thread, at whatever moment against the waiter's
// check of the epoch, always wakes the waiter: the producer hands over one
// value at a time and counts the hand-overs the waiter did not see within a
// second (each then rescued by notifying again).
TEST(Notify, NoWakeUpIsLostAgainstAWaiterOnAnotherThread) {
  constexpr std::uint64_t kRounds = 20'000;
  Notify notify;
  std::atomic<std::uint64_t> value{0};
  std::atomic<std::uint64_t> seen_value{0};
  std::size_t lost = 0;
  std::thread producer([&] {
    for (std::uint64_t i = 1; i <= kRounds; ++i) {
      value.store(i);
      notify.notify();
      auto until = std::chrono::steady_clock::now() + 1s;
      while (seen_value.load() != i) {
        if (std::chrono::steady_clock::now() > until) {
          ++lost;
          notify.notify();
          until = std::chrono::steady_clock::now() + 1s;
        }
        std::this_thread::yield();
      }
    }
  });
  run_async([&]() -> Async<void> {
    std::uint64_t last = 0;
    while (last < kRounds) {
      const auto epoch = notify.epoch();
      if (const auto v = value.load(); v != last) {
        last = v;
        seen_value.store(v);
        continue;
      }
      co_await notify.wait(epoch);
    }
  });
  producer.join();
  EXPECT_EQ(lost, 0u);
}

TEST(CancelFlag, SetOnceAndClose) {
  run_async([]() -> Async<void> {
    std::optional<CancelFlagWriter> w;
    w.emplace();
    auto r = w->reader();
    EXPECT_FALSE(r.requested());
    EXPECT_TRUE(w->set());
    EXPECT_FALSE(w->set());
    EXPECT_TRUE(r.requested());
    auto requested = co_await r.wait_requested();
    EXPECT_TRUE(requested);
    CancelFlagWriter other;
    auto o = other.reader();
    auto waiting = std::make_shared<bool>(false);
    JoinSet<bool> set(co_await boost::asio::this_coro::executor);
    set.spawn([](CancelFlagReader o, auto waiting) -> Async<bool> {
      *waiting = true;
      co_return co_await o.wait_requested();
    }(o, waiting));
    co_await until_set([&] { return *waiting; });
    { auto closed = std::move(other); }
    auto j = co_await set.join_next();
    EXPECT_FALSE(*j->value) << "closing wakes the reader with no request";
  });
}

// A blocking job that says when it has started and waits to be let go.
struct HeldJob {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> ended{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  int operator()() {
    const int now = ++running;
    int most = most_running.load();
    while (now > most && !most_running.compare_exchange_weak(most, now)) {
    }
    ++started;
    released.wait();
    --running;
    ++ended;
    return 1;
  }
};

TEST(RunBlocking, ResultsAndAbandonedJobs) {
  run_async([]() -> Async<void> {
    auto answer = co_await run_blocking([] { return 41 + 1; });
    EXPECT_EQ(answer, 42);
    auto held = std::make_shared<HeldJob>();
    JoinSet<int> set(co_await boost::asio::this_coro::executor);
    const auto id = set.spawn([](auto held) -> Async<int> {
      auto job = [held] { return (*held)(); };
      co_return co_await run_blocking(job);
    }(held));
    const bool started = co_await eventually_async([&] { return held->started == 1; });
    EXPECT_TRUE(started);
    set.abort(id);
    auto j = co_await set.join_next();
    EXPECT_EQ(j->end, TaskEnd::Cancelled) << "the waiter stops waiting before the job ends";
    EXPECT_EQ(held->ended, 0);
    held->release.set_value();
    const bool ended = co_await eventually_async([&] { return held->ended == 1; });
    EXPECT_TRUE(ended) << "the job itself runs to its end";
  });
}

TEST(RunBlocking, JobsBeyondThePoolWaitForAThread) {
  // The test runtime keeps two blocking threads.
  run_async([]() -> Async<void> {
    auto held = std::make_shared<HeldJob>();
    JoinSet<int> set(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
      set.spawn([](auto held) -> Async<int> {
        auto job = [held] { return (*held)(); };
        co_return co_await run_blocking(job);
      }(held));
    }
    const bool two = co_await eventually_async([&] { return held->started == 2; });
    EXPECT_TRUE(two);
    held->release.set_value();
    for (int i = 0; i < 5; ++i) {
      auto j = co_await set.join_next();
      EXPECT_EQ(j->end, TaskEnd::Finished);
    }
    EXPECT_EQ(held->started, 5);
    EXPECT_EQ(held->most_running, 2);
  });
}

TEST(RunBlocking, WhatAJobHoldsIsGoneWhenItsCallerResumes) {
  // A job may hold a lock's guard; the caller that resumes and takes the
  // lock again must find it released. The holder lets go slowly, so a
  // caller resumed before the job is destroyed sees it still held.
  struct Holder {
    std::atomic<bool>* released;
    ~Holder() {
      std::this_thread::sleep_for(50ms);
      *released = true;
    }
  };
  run_async([]() -> Async<void> {
    struct Case {
      const char* name;
      std::function<Async<void>(std::shared_ptr<Holder>)> await_job;
    };
    // The jobs are named locals: g++ 12 destroys a temporary that lives
    // across a co_await twice.
    const Case cases[] = {
        {"a job without a result",
         [](std::shared_ptr<Holder> h) -> Async<void> {
           auto job = [h = std::move(h)] {};
           co_await run_blocking(std::move(job));
         }},
        {"a job with a result",
         [](std::shared_ptr<Holder> h) -> Async<void> {
           auto job = [h = std::move(h)] { return 1; };
           auto out = co_await run_blocking(std::move(job));
           EXPECT_EQ(out, 1);
         }},
        {"a job that throws",
         [](std::shared_ptr<Holder> h) -> Async<void> {
           auto job = [h = std::move(h)]() -> int { throw std::runtime_error("x"); };
           auto out = co_await run_blocking_described(std::move(job));
           EXPECT_FALSE(out);
         }},
    };
    for (const auto& c : cases) {
      std::atomic<bool> released{false};
      auto holder = std::make_shared<Holder>(&released);
      co_await c.await_job(std::move(holder));
      EXPECT_TRUE(released) << c.name;
    }
  });
}

TEST(RunBlocking, WhatTheJobThrowsReachesTheCaller) {
  run_async([]() -> Async<void> {
    struct Case {
      const char* name;
      std::function<int()> job;
      std::string expected;
    };
    const Case cases[] = {
        {"a standard exception", [] () -> int { throw std::runtime_error("broken"); }, "broken"},
        {"anything else", [] () -> int { throw 7; }, "unknown exception"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string caught;
      try {
        auto job = c.job;
        (void)co_await run_blocking(job);
      } catch (...) {
        caught = describe_failure(std::current_exception());
      }
      EXPECT_EQ(caught, c.expected);
    }
    bool thrown = false;
    try {
      co_await run_blocking([] { throw std::runtime_error("void"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "void";
    }
    EXPECT_TRUE(thrown) << "a job without a result throws too";
    // Work posted to the pool directly that throws does not end the pool's
    // thread: the pool still runs jobs (two threads, three throws).
    std::promise<void> last;
    auto ran = last.get_future();
    const auto pool = Runtime::current().blocking();
    for (int i = 0; i < 3; ++i) boost::asio::post(pool, [] { throw std::runtime_error("posted"); });
    boost::asio::post(pool, [&last] { last.set_value(); });
    EXPECT_EQ(ran.wait_for(kPatience), std::future_status::ready);
    auto after = co_await run_blocking([] { return 5; });
    EXPECT_EQ(after, 5);
  });
}

// An operation that sleeps for `wait`, then answers 7; `ended` tells how it
// ended: 1 answered, 2 cancelled.
Async<int> slow_answer(std::chrono::milliseconds wait, std::shared_ptr<std::atomic<int>> ended) {
  try {
    co_await sleep_for(wait);
  } catch (const boost::system::system_error&) {
    *ended = 2;
    throw;
  }
  *ended = 1;
  co_return 7;
}

Async<int> failing() {
  co_await sleep_for(1ms);
  throw std::runtime_error("broken");
}

TEST(Runtime, AShortLivedRuntimeLeavesTheOuterOneCurrent) {
  // A test helper may drive one call on a runtime of its own while the
  // test's runtime exists; blocking work after it goes to the test's pool.
  Runtime outer(1, 1);
  {
    Runtime inner(1, 1);
    EXPECT_EQ(&Runtime::current(), &inner);
  }
  ASSERT_EQ(&Runtime::current(), &outer);
  int answered = 0;
  const Status status = outer.block_on([&]() -> Async<Status> {
    answered = co_await run_blocking([] { return 5; });
    co_return Status{};
  });
  EXPECT_TRUE(status);
  EXPECT_EQ(answered, 5);
}

TEST(Runtime, ShutDownRightAfterStart) {
  // A shut-down right after the start, with work posted to both pools, must
  // neither hang nor leave a thread running. That work is never run, or run
  // once.
  for (int i = 0; i < 200; ++i) {
    std::atomic<int> ran{0};
    {
      Runtime runtime(2, 1);
      boost::asio::post(runtime.blocking(), [&] { ++ran; });
      boost::asio::post(runtime.workers(), [&] { ++ran; });
      if (i % 2 == 0) runtime.shut_down();
    }
    EXPECT_LE(ran.load(), 2);
  }
}

TEST(WithDeadline, InTimeTimeoutAndFailure) {
  run_async([]() -> Async<void> {
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto quick = slow_answer(1ms, ended);
    auto answer = co_await with_deadline(std::move(quick), 2s);
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(*ended, 1);

    *ended = 0;
    const auto start = std::chrono::steady_clock::now();
    auto slow = slow_answer(10s, ended);
    auto none = co_await with_deadline(std::move(slow), 50ms);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the deadline does not wait for the operation";
    const bool cancelled = co_await eventually_async([&] { return *ended != 0; });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(*ended, 2) << "the abandoned operation is cancelled";

    bool thrown = false;
    try {
      auto broken = failing();
      auto r = co_await with_deadline(std::move(broken), 2s);
      (void)r;
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "broken";
    }
    EXPECT_TRUE(thrown) << "the operation's exception comes out of the wait";
  });
}

TEST(WithDeadline, JoinedOnTimeout) {
  run_async([]() -> Async<void> {
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto quick = slow_answer(1ms, ended);
    auto answer = co_await with_deadline(std::move(quick), 2s, join_on_timeout);
    EXPECT_EQ(answer, 7);

    *ended = 0;
    auto slow = slow_answer(10s, ended);
    auto none = co_await with_deadline(std::move(slow), 50ms, join_on_timeout);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(*ended, 2) << "the timed-out operation has ended, cancelled, before the wait returns";

    auto nap = sleep_for(1ms);
    const bool in_time = co_await with_deadline(std::move(nap), 2s, join_on_timeout);
    EXPECT_TRUE(in_time);
    auto long_nap = sleep_for(10s);
    const bool late = co_await with_deadline(std::move(long_nap), 50ms, join_on_timeout);
    EXPECT_FALSE(late);

    auto broken = failing();
    auto r = co_await with_deadline(std::move(broken), 50ms, join_on_timeout);
    EXPECT_EQ(r, std::nullopt) << "a throw does not end the wait before the deadline";
  });
}

}  // namespace
