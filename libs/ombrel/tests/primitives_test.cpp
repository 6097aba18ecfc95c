// The async toolkit: queues, reservations, waits that are dropped without
// losing anything, join sets with abort and drain, oneshots, flags, and the
// runtime's threads under work that holds them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "ombrel/async.hpp"
#include "ombrel_testing/runtime.hpp"

namespace {

using namespace ombrel;
using namespace std::chrono_literals;

using ombrel::testing::run_async;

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
  std::atomic<bool> sent{false};
  std::thread t([&] {
    q->send_blocking(1);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "the sender must block while the queue is full";
  EXPECT_EQ(q->try_recv(), 0);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(q->try_recv(), 1);
  EXPECT_FALSE(q->ended());
  // A receiver that goes away releases a blocked sender.
  ASSERT_TRUE(q->try_send(2));
  std::thread u([&] { EXPECT_FALSE(q->send_blocking(3)); });
  std::this_thread::sleep_for(20ms);
  q->close_receiver();
  u.join();
}

TEST(BoundedQueue, AbortedReceiveLosesNothing) {
  run_async([]() -> Async<void> {
    auto q = std::make_shared<BoundedQueue<int>>(4);
    JoinSet<int> set(co_await boost::asio::this_coro::executor);
    const auto id = set.spawn([](auto q) -> Async<int> {
      auto v = co_await q->recv();
      co_return v.value_or(-1);
    }(q));
    co_await sleep_for(20ms);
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
    JoinSet<bool> set(Runtime::current().workers());
    set.spawn([](auto q) -> Async<bool> { co_return co_await q->send(2); }(q));
    co_await sleep_for(20ms);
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
    JoinSet<int> set(Runtime::current().workers());
    set.spawn([]() -> Async<int> { co_return 1; }());
    set.spawn([]() -> Async<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    const auto sleeper = set.spawn([]() -> Async<int> {
      co_await sleep_for(60s);
      co_return 3;
    }());
    co_await sleep_for(20ms);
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

TEST(JoinSet, MadeTasksAbortedBeforeAndAfterTheyStart) {
  // A made task starts on a worker some time after spawn_made returns; an
  // abort may come before that start, during it, or once the task waits.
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
        ids.push_back(set.spawn_made([]() -> Async<int> {
          co_await sleep_for(60s);
          co_return 1;
        }));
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
      const auto id = set.spawn_made([i]() -> Async<int> { co_return i; });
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
// second (each then rescued by notifying again). With `busy_consumer` the
// waiter works as the run loop does: busy while it finds items (notifies do
// nothing then), idle and one more look before it waits; the producer then
// also hands over without yielding now and then, so that items land while
// the waiter says it is busy.
std::size_t lost_wake_ups(bool busy_consumer) {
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
          if (busy_consumer) notify.set_consumer_busy(false);
          notify.notify();
          until = std::chrono::steady_clock::now() + 1s;
        }
        if (!busy_consumer || i % 64 != 0) std::this_thread::yield();
      }
    }
  });
  run_async([&]() -> Async<void> {
    std::uint64_t last = 0;
    bool busy = false;
    while (last < kRounds) {
      const auto epoch = notify.epoch();
      if (const auto v = value.load(); v != last) {
        last = v;
        seen_value.store(v);
        if (busy_consumer && !busy) notify.set_consumer_busy(busy = true);
        continue;
      }
      if (busy) {
        notify.set_consumer_busy(busy = false);
        continue;
      }
      co_await notify.wait(epoch);
    }
    if (busy_consumer) notify.set_consumer_busy(false);
  });
  producer.join();
  return lost;
}

TEST(Notify, NoWakeUpIsLostAgainstAWaiterOnAnotherThread) { EXPECT_EQ(lost_wake_ups(false), 0u); }

TEST(Notify, NoWakeUpIsLostWhileTheConsumerSaysItIsBusy) { EXPECT_EQ(lost_wake_ups(true), 0u); }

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
    JoinSet<bool> set(Runtime::current().workers());
    set.spawn([](CancelFlagReader o) -> Async<bool> { co_return co_await o.wait_requested(); }(o));
    co_await sleep_for(10ms);
    { auto closed = std::move(other); }
    auto j = co_await set.join_next();
    EXPECT_FALSE(*j->value) << "closing wakes the reader with no request";
  });
}

TEST(RunBlocking, ResultsAndAbandonedJobs) {
  run_async([]() -> Async<void> {
    auto answer = co_await run_blocking([] { return 41 + 1; });
    EXPECT_EQ(answer, 42);
    auto done = std::make_shared<std::atomic<bool>>(false);
    JoinSet<int> set(co_await boost::asio::this_coro::executor);
    const auto id = set.spawn([](auto done) -> Async<int> {
      auto job = [done] {
        std::this_thread::sleep_for(200ms);
        *done = true;
        return 1;
      };
      co_return co_await run_blocking(job);
    }(done));
    co_await sleep_for(20ms);
    set.abort(id);
    auto j = co_await set.join_next();
    EXPECT_EQ(j->end, TaskEnd::Cancelled);
    EXPECT_FALSE(*done) << "the waiter stops waiting before the job ends";
    co_await sleep_for(400ms);
    EXPECT_TRUE(*done) << "the job itself runs to its end";
  });
}

TEST(RunBlocking, JobsNeverWaitForAThread) {
  run_async([]() -> Async<void> {
    JoinSet<int> set(co_await boost::asio::this_coro::executor);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i) {
      set.spawn([]() -> Async<int> {
        auto job = [] {
          std::this_thread::sleep_for(200ms);
          return 1;
        };
        co_return co_await run_blocking(job);
      }());
    }
    for (int i = 0; i < 16; ++i) {
      auto j = co_await set.join_next();
      EXPECT_EQ(j->end, TaskEnd::Finished);
    }
    // Sixteen jobs of 200 ms side by side, not in turns on a few threads.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 600ms);
  });
}

TEST(Runtime, TasksThatHoldTheirThreadDoNotStallTheOthers) {
  run_async([]() -> Async<void> {
    const Executor workers = Runtime::current().workers();
    JoinSet<int> held(workers);
    for (int i = 0; i < 8; ++i) {
      held.spawn([]() -> Async<int> {
        std::this_thread::sleep_for(400ms);
        co_return 1;
      }());
    }
    co_await sleep_for(5ms);
    // Cheap tasks, one after another, while all eight hold a thread: more
    // than the runtime keeps.
    std::chrono::steady_clock::duration slowest{};
    JoinSet<int> cheap(workers);
    for (int i = 0; i < 20; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      cheap.spawn([]() -> Async<int> { co_return 2; }());
      auto j = co_await cheap.join_next();
      EXPECT_EQ(j->end, TaskEnd::Finished);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
      co_await sleep_for(5ms);
    }
    EXPECT_LT(slowest, 100ms) << "a cheap task waited for a held thread";
    co_await held.shutdown();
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

TEST(Runtime, ShutDownWhileItsThreadsAreStillStarting) {
  // A worker starts the runtime's other threads after the constructor has
  // returned; a shut-down that overtakes it must neither hang nor leave a
  // thread running. Work posted meanwhile is never run, or run once.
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
    co_await sleep_for(100ms);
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
