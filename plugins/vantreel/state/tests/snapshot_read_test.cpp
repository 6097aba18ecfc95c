// Snapshot reads (without the lock): a view never fails because a save
// replaced the file while it opened it, the reads that meet one in flight
// share its copy, nothing is kept once its readers are done, and a failure
// is never kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel_testing/runtime.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/bench_ledger.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel {
namespace {

using ombrel::testing::run_async;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

struct Ledger {
  TempDir dir;
  StatePaths paths = prepare_private_dirs(dir.path()).value();
  fs::path file() const { return paths.data_dir / "state.json"; }

  void save(const Data& data) {
    auto lock = acquire_operations_lock(paths);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_state(*lock, data));
  }
  SharedState snapshot() {
    auto r = run_async(read_state_snapshot(paths.data_dir));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : nullptr;
  }
};

Data with_boot(std::string boot) {
  Data d;
  d.last_autostart_boot_id = std::move(boot);
  return d;
}

// 64 snapshot reads in flight, each read again as soon as it answered, for
// three seconds, against a saver that replaces a small ledger one save after
// another: none fails, where under the lock's rule a replaced file would (a
// reader that opens the file only once fails about one read in three
// hundred here). The readers never take the lock.
TEST(SnapshotRead, ReadsRacingSavesNeverFail) {
  Ledger l;
  l.save(testing::bench_ledger(3, 100));
  std::atomic<bool> stop{false};
  std::atomic<long> saves{0};
  std::thread saver([&] {
    auto lock = acquire_operations_lock(l.paths);
    ASSERT_TRUE(lock);
    Data data = testing::bench_ledger(3, 100);
    for (long n = 0; !stop.load(); ++n) {
      data.last_autostart_boot_id = std::to_string(n);
      ASSERT_TRUE(save_state(*lock, data));
      ++saves;
      // Hundreds of saves a second, far above a node's rate: a reader that
      // loses one race reopens the new file before the next save lands,
      // even on a loaded machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  long reads = 0;
  long failures = 0;
  std::string first_failure;
  {
    ombrel::Runtime runtime(2, 2);
    constexpr int kReaders = 64;
    struct Count {
      long reads = 0;
      long failures = 0;
      std::string first;
    };
    auto reader = [&]() -> ombrel::Async<Count> {
      Count count;
      while (!stop.load()) {
        auto r = co_await read_state_snapshot(l.paths.data_dir);
        ++count.reads;
        if (!r && count.failures++ == 0) count.first = r.error().message;
      }
      co_return count;
    };
    std::vector<std::future<Count>> futures;
    for (int i = 0; i < kReaders; ++i) {
      futures.push_back(boost::asio::co_spawn(runtime.workers(), reader(), boost::asio::use_future));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& f : futures) {
      const Count c = f.get();
      reads += c.reads;
      failures += c.failures;
      if (first_failure.empty()) first_failure = c.first;
    }
  }
  saver.join();
  EXPECT_GT(reads, 1000);
  EXPECT_EQ(failures, 0) << "of " << reads << " reads, against " << saves.load() << " saves: " << first_failure;
}

// What is refused at once, without another open: every fault but a file
// replaced since it was opened.
TEST(SnapshotRead, OtherFaultsAreRefusedAsUnderTheLock) {
  Ledger l;
  l.save(with_boot("one"));
  ASSERT_EQ(::link(l.file().c_str(), (l.paths.data_dir / "second").c_str()), 0);
  auto r = run_async(read_state_snapshot(l.paths.data_dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), load_state(l.paths.data_dir).error());
  EXPECT_EQ(r.error(), ActionError::internal("无法读取 " + l.file().string()));
}

// Snapshot reads that arrive while one runs share its copy; once they are
// done nothing is kept, and the next read reads the file again.
TEST(SnapshotRead, ReadsInFlightShareOneCopyThatIsNotKept) {
  Ledger l;
  const Data data = testing::bench_ledger(0, 20'000);  // a read takes a while
  l.save(data);
  constexpr int kReaders = 64;
  std::vector<SharedState> got;
  {
    ombrel::Runtime runtime(2, 2);
    std::vector<std::future<ActionResult<SharedState>>> futures;
    for (int i = 0; i < kReaders; ++i) {
      futures.push_back(boost::asio::co_spawn(runtime.workers(), read_state_snapshot(l.paths.data_dir),
                                              boost::asio::use_future));
    }
    for (auto& f : futures) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().message;
      got.push_back(*r);
    }
  }
  std::set<const Data*> copies;
  for (const auto& g : got) copies.insert(g.get());
  EXPECT_LT(copies.size(), 4u) << "readers in flight together read the file once";
  EXPECT_EQ(*got.front(), data);
  std::vector<std::weak_ptr<const Data>> watch(got.begin(), got.end());
  got.clear();
  for (const auto& w : watch) EXPECT_TRUE(w.expired()) << "a copy outlived its readers";
  // A change after the last reader is read.
  l.save(with_boot("after"));
  EXPECT_EQ(*l.snapshot(), with_boot("after"));
}

TEST(SnapshotRead, AFailedReadIsNotKept) {
  Ledger l;
  l.save(with_boot("one"));
  SharedState good = l.snapshot();
  // A replacement that cannot be parsed fails, though a copy of the
  // earlier version is still held; so does every call until it is repaired.
  const fs::path next = l.paths.data_dir / "next";
  write_file(next, "{");
  ASSERT_EQ(::rename(next.c_str(), l.file().c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    auto r = run_async(read_state_snapshot(l.paths.data_dir));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ActionError::internal("无法解析 " + l.file().string()));
  }
  // Repaired in place: read again, not answered from the failure.
  write_file(l.file(), serialize_state(with_boot("three")).value());
  SharedState repaired = l.snapshot();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->last_autostart_boot_id, "three");
  EXPECT_EQ(good->last_autostart_boot_id, "one");
  // A ledger that disappeared is the empty ledger again.
  ASSERT_EQ(::unlink(l.file().c_str()), 0);
  EXPECT_EQ(*l.snapshot(), Data{});
}

}  // namespace
}  // namespace vantreel
