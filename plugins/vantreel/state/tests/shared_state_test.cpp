// Shared read-only ledgers: which calls share a copy, which read the file
// again, and that concurrent readers of one version hold one copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <thread>
#include <vector>

#include "vantreel/state/store.hpp"
#include "vantreel_testing/bench_ledger.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel {
namespace {

using testing::read_file;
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
  SharedState shared() {
    auto r = load_state_shared(paths.data_dir);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : nullptr;
  }
};

Data with_boot(std::string boot) {
  Data d;
  d.last_autostart_boot_id = std::move(boot);
  return d;
}

TEST(SharedState, AnUnchangedFileSharesOneCopyWhileItIsHeld) {
  Ledger l;
  l.save(with_boot("one"));
  SharedState first = l.shared();
  SharedState second = l.shared();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->last_autostart_boot_id, "one");
  // Nobody keeps a copy alive once its callers dropped it.
  std::weak_ptr<const Data> watch = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(watch.expired());
  SharedState third = l.shared();
  EXPECT_EQ(third->last_autostart_boot_id, "one");
}

TEST(SharedState, AChangedFileIsReadAgain) {
  struct Case {
    const char* name;
    void (*change)(Ledger& l);
  };
  const Case cases[] = {
      {"replaced by a save", [](Ledger& l) { l.save(with_boot("two")); }},
      {"rewritten in place, another size",
       [](Ledger& l) {
         auto text = serialize_state(with_boot("two-two")).value();
         write_file(l.file(), text);
       }},
      {"rewritten in place, the same size",
       [](Ledger& l) {
         // The change time moves on; wait for the file system's clock to tick.
         struct stat before {};
         ::stat(l.file().c_str(), &before);
         for (;;) {
           write_file(l.file(), serialize_state(with_boot("two")).value());
           struct stat after {};
           ::stat(l.file().c_str(), &after);
           if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
           ::usleep(1000);
         }
       }},
  };
  for (const auto& c : cases) {
    Ledger l;
    l.save(with_boot("one"));
    SharedState old = l.shared();
    ASSERT_TRUE(old) << c.name;
    const auto version = current_state_version(l.paths.data_dir);
    ASSERT_TRUE(version) << c.name;
    EXPECT_EQ(current_state_version(l.paths.data_dir), version) << c.name << ": unchanged";
    c.change(l);
    EXPECT_NE(current_state_version(l.paths.data_dir), version) << c.name;
    SharedState now = l.shared();
    ASSERT_TRUE(now) << c.name;
    EXPECT_NE(now.get(), old.get()) << c.name;
    EXPECT_NE(now->last_autostart_boot_id, "one") << c.name;
    // The holder of the earlier version still sees it unchanged.
    EXPECT_EQ(old->last_autostart_boot_id, "one") << c.name;
  }
}

TEST(SharedState, AWritersLedgerIsItsOwn) {
  Ledger l;
  l.save(with_boot("one"));
  SharedState shared = l.shared();
  // A writer loads its own copy and changes it: the shared copy and the
  // next shared read of the unchanged file do not see the change.
  auto mine = load_state(l.paths.data_dir);
  ASSERT_TRUE(mine);
  mine->last_autostart_boot_id = "changed";
  mine->retiring = true;
  EXPECT_EQ(shared->last_autostart_boot_id, "one");
  EXPECT_FALSE(shared->retiring);
  SharedState again = l.shared();
  EXPECT_EQ(again.get(), shared.get());
  EXPECT_EQ(*again, with_boot("one"));
  // Once it saves, readers get the new file.
  l.save(*mine);
  EXPECT_EQ(*l.shared(), *mine);
}

TEST(SharedState, AFailedReadIsNotKept) {
  Ledger l;
  l.save(with_boot("one"));
  SharedState good = l.shared();
  // A replacement that cannot be parsed fails, though a copy of the
  // earlier version is still held; so does every call until it is repaired.
  const fs::path next = l.paths.data_dir / "next";
  write_file(next, "{");
  ASSERT_EQ(::rename(next.c_str(), l.file().c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    auto r = load_state_shared(l.paths.data_dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ActionError::internal("无法解析 " + l.file().string()));
  }
  // Repaired in place: read again, not answered from the failure.
  write_file(l.file(), serialize_state(with_boot("three")).value());
  SharedState repaired = l.shared();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->last_autostart_boot_id, "three");
  EXPECT_EQ(good->last_autostart_boot_id, "one");
  // A ledger that disappeared is the empty ledger again.
  ASSERT_EQ(::unlink(l.file().c_str()), 0);
  EXPECT_EQ(*l.shared(), Data{});
}

TEST(SharedState, ConcurrentReadersOfOneVersionHoldOneCopy) {
  Ledger l;
  const Data data = testing::bench_ledger(0, 20'000);  // a read takes a while
  l.save(data);
  constexpr int kReaders = 64;
  std::vector<SharedState> got(kReaders);
  std::barrier start(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = l.shared();  // held until every reader is done
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(*got[0], data);
}

}  // namespace
}  // namespace vantreel
