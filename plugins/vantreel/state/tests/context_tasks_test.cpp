// The sampling permits and the background task set of the worker context.
#include "vantreel/state/context_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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
  std::vector<SamplingPermits::Permit> held;
  int granted = 0;
  auto sampler = [&]() -> asio::awaitable<void> {
    auto permit = co_await permits.acquire();
    ++granted;
    held.push_back(std::move(permit));
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, sampler(), asio::detached);
  io.poll();
  EXPECT_EQ(granted, 4);
  EXPECT_FALSE(permits.try_acquire());
  held.erase(held.begin());  // one sample ends
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(granted, 5);
  EXPECT_EQ(permits.available(), 0u);
  held.clear();
  EXPECT_EQ(permits.available(), 4u);
}

TEST(ContextTasks, BackgroundTasksAreCollectedAndAbortedWithTheContext) {
  asio::io_context io;
  auto ended = std::make_shared<int>(0);
  auto task = [&io](std::shared_ptr<int> ended, std::chrono::milliseconds wait) -> asio::awaitable<void> {
    struct Count {
      std::shared_ptr<int> n;
      ~Count() { ++*n; }
    } count{std::move(ended)};
    asio::steady_timer timer(io, wait);
    co_await timer.async_wait(asio::use_awaitable);
  };
  {
    auto context = std::make_unique<DockerContext>();
    auto& tasks = background_tasks(*context);
    tasks.spawn(io.get_executor(), task(ended, std::chrono::milliseconds(0)));
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(*ended, 1);
    // Spawning collects the finished one first.
    tasks.spawn(io.get_executor(), task(ended, std::chrono::hours(1)));
    EXPECT_EQ(tasks.size(), 1u);
    io.restart();
    io.poll();
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(*ended, 2);
}

}  // namespace
}  // namespace vantreel
