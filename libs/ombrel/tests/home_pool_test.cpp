// Blocks that go back to the thread that made them: reuse across threads,
// blocks that outlive their thread, and many threads freeing one thread's
// blocks at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "ombrel/home_pool.hpp"

namespace {

using ombrel::detail::home_allocate;
using ombrel::detail::home_block_size;
using ombrel::detail::home_deallocate;

TEST(HomePool, BlocksFreedElsewhereComeBackToTheirThread) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool reused;  // a plain heap block is not kept
  };
  const Case cases[] = {
      {"smallest", 1, true},
      {"a call's state", 400, true},
      {"largest kept", 2048 - 16, true},
      {"plain heap block", 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(home_block_size(c.bytes) != 0, c.reused);
    // A thread of its own, so that its pool holds nothing yet.
    std::thread maker([&] {
      void* first = home_allocate(c.bytes);
      std::memset(first, 0xab, c.bytes);
      std::thread([first] { home_deallocate(first); }).join();
      void* again = home_allocate(c.bytes);
      if (c.reused) {
        EXPECT_EQ(again, first) << "the block did not come back";
      }
      home_deallocate(again);
    });
    maker.join();
  }
}

TEST(HomePool, BlocksOutliveTheThreadThatMadeThem) {
  // Made on threads that end before the blocks are freed; the pools of the
  // ended threads serve the threads that start next.
  for (int round = 0; round < 20; ++round) {
    std::vector<void*> left;
    std::thread([&] {
      for (int i = 0; i < 100; ++i) left.push_back(home_allocate(static_cast<std::size_t>(16 + i * 8)));
    }).join();
    std::thread([&] {
      void* own = home_allocate(64);
      for (void* p : left) home_deallocate(p);
      home_deallocate(own);
    }).join();
  }
}

TEST(HomePool, ManyThreadsReturnOneThreadsBlocksAtOnce) {
  // One thread makes blocks and hands them out; four threads free them. No
  // block may be handed out twice while it is in use.
  constexpr int kBlocks = 20000;
  constexpr int kFreers = 4;
  std::vector<std::atomic<void*>> slots(kBlocks);
  std::atomic<bool> twice{false};
  std::thread maker([&] {
    std::set<void*> seen;
    for (int i = 0; i < kBlocks; ++i) {
      void* p = home_allocate(200);
      // The first bytes say whether a freer still holds the block.
      auto* held = static_cast<std::atomic<int>*>(p);
      if (!seen.insert(p).second && held->load() != 0) twice = true;
      held->store(1);
      slots[i].store(p, std::memory_order_release);
    }
  });
  std::vector<std::thread> freers;
  for (int f = 0; f < kFreers; ++f) {
    freers.emplace_back([&, f] {
      for (int i = f; i < kBlocks; i += kFreers) {
        void* p = nullptr;
        while ((p = slots[i].load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
        static_cast<std::atomic<int>*>(p)->store(0);
        home_deallocate(p);
      }
    });
  }
  maker.join();
  for (auto& t : freers) t.join();
  EXPECT_FALSE(twice.load());
}

}  // namespace
