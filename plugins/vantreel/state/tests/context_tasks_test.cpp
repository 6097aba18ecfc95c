// The sampling permits and the background task set of the worker context.
#include "vantreel/state/context_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantreel {
namespace {

namespace asio = boost::asio;

TEST(ContextTasks, FifthSamplerWaitsForAPermit) {
  DockerContext context;
  auto& permits = sampling_permits(context);
  EXPECT_EQ(permits.available(), 4u);
  asio::io_context io;
  // Permits are kept here because one left in the coroutine would be released as soon as that
  // sampler returned.
  std::vector<SamplingPermits::Permit> held;
  int granted = 0;
  auto sampler = [&]() -> asio::awaitable<void> {
    auto permit = co_await permits.acquire();
    ++granted;
    held.push_back(std::move(permit));
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, sampler(), asio::detached);
  // Runs whatever is ready without waiting: four samplers finish with a permit and the fifth stays
  // suspended in acquire().
  io.poll();
  EXPECT_EQ(granted, 4);
  EXPECT_FALSE(permits.try_acquire());
  // Destroying a Permit returns it, which is what lets the fifth sampler resume during the next
  // run.
  held.erase(held.begin());  // one sample ends
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(granted, 5);
  // The freed permit went straight to the waiter, so the held set is again four strong.
  EXPECT_EQ(permits.available(), 0u);
  held.clear();
  EXPECT_EQ(permits.available(), 4u);
}

TEST(ContextTasks, BackgroundTasksAreCollectedAndAbortedWithTheContext) {
  asio::io_context io;
  auto ended = std::make_shared<int>(0);
  auto task = [&io](std::shared_ptr<int> ended, std::chrono::milliseconds wait) -> asio::awaitable<void> {
    // The destructor counts the end of a task whether it returns normally or is cancelled in its
    // wait, so both kinds of ending show up in the same counter.
    struct Count {
      std::shared_ptr<int> n;
      ~Count() { ++*n; }
    } count{std::move(ended)};
    asio::steady_timer timer(io, wait);
    co_await timer.async_wait(asio::use_awaitable);
  };
  {
    // The context lives in an inner scope so that it is destroyed while the io_context still
    // exists to run the aborted task's clean-up.
    auto context = std::make_unique<DockerContext>();
    auto& tasks = background_tasks(*context);
    EXPECT_TRUE(tasks.spawn(io.get_executor(), task(ended, std::chrono::milliseconds(0))).empty());
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(*ended, 1);
    // Spawning collects the finished one first.
    EXPECT_TRUE(tasks.spawn(io.get_executor(), task(ended, std::chrono::hours(1))).empty());
    EXPECT_EQ(tasks.size(), 1u);
    // The io_context stopped when the first task left it without work, and it would run nothing
    // more until restarted. The poll then brings the second task to its hour-long timer.
    io.restart();
    io.poll();
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  // One normal end plus one abort. The second task had an hour left, so reaching 2 within 200 ms
  // can only come from the context's destruction.
  EXPECT_EQ(*ended, 2);
}

TEST(ContextTasks, SpawningGivesTheFailuresOfTasksThatThrew) {
  asio::io_context io;
  // A null failure makes the task end normally after its wait.
  auto task = [&io](std::chrono::milliseconds wait, const char* failure) -> asio::awaitable<void> {
    asio::steady_timer timer(io, wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (failure != nullptr) throw std::runtime_error(failure);
  };
  BackgroundTasks tasks;
  // Finished normally (as a capture that wrote its own stream error does),
  // threw twice, and one still running when the next is spawned.
  EXPECT_TRUE(tasks.spawn(io.get_executor(), task(std::chrono::milliseconds(0), nullptr)).empty());
  // The io_context has not run yet, so no earlier task can have ended and these spawns have
  // nothing to report.
  EXPECT_TRUE(tasks.spawn(io.get_executor(), task(std::chrono::milliseconds(10), "first broke")).empty());
  EXPECT_TRUE(tasks.spawn(io.get_executor(), task(std::chrono::milliseconds(30), "second broke")).empty());
  EXPECT_TRUE(tasks.spawn(io.get_executor(), task(std::chrono::hours(1), "never")).empty());
  // Long enough for the 0, 10 and 30 ms tasks to end, while the hour-long one keeps waiting.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tasks.spawn(io.get_executor(), task(std::chrono::hours(1), nullptr)),
            (std::vector<std::string>{"first broke", "second broke"}));
  // The hour-long task from before and the one just spawned; the three finished ones are gone.
  EXPECT_EQ(tasks.size(), 2u);
  // Collected once: the next spawn reports nothing again.
  io.restart();
  // Starts the new task without waiting for its timer, so no further failure can arise before the
  // last spawn.
  io.poll();
  EXPECT_TRUE(tasks.spawn(io.get_executor(), task(std::chrono::hours(1), nullptr)).empty());
}

}  // namespace
}  // namespace vantreel
