// Handing ledgers over to be freed in the background: every ledger handed
// over is freed, however many callers hand theirs over at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "vantreel/state/store.hpp"
#include "vantreel_testing/bench_ledger.hpp"

namespace vantreel {
namespace {

// A ledger large enough to go to the background thread.
Data large_ledger() { return testing::bench_ledger(0, kBackgroundDisposal); }

// Whether wait_for_ledger_disposals returns within a generous bound.
// (The waiting thread is left behind when it does not.)
bool disposals_end() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([done] {
    wait_for_ledger_disposals();
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(LedgerDisposal, EveryLedgerHandedOverAtOnceIsFreed) {
  const Data one = large_ledger();
  constexpr int kCallers = 16;
  constexpr int kEach = 4;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        Data copy = one;
        dispose_ledger(std::move(copy));
        // A small ledger is freed by its caller.
        dispose_ledger(Data{});
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(disposals_end());
  // The thread goes on serving after it ran dry.
  dispose_ledger(Data(one));
  EXPECT_TRUE(disposals_end());
}

}  // namespace
}  // namespace vantreel
