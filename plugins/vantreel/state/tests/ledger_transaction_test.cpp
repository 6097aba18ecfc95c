// The ledger transaction: the lock taken without waiting and held for its
// life, the ledger read under it, the retiring refusal, and state.json
// written only by save(). Every transaction reads the file as it is on disk,
// however little a change left to tell it by, and a failure is never kept.
#include "vantreel/state/ledger_transaction.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hand_edits.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel {
namespace {

using ombrel::testing::run_async;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class LedgerTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto prepared = prepare_private_dirs(dir_.path());
    ASSERT_TRUE(prepared) << prepared.error().full_text();
    paths_ = *prepared;
  }

  // Saves `data` as state.json outside any transaction.
  void seed(const Data& data) {
    auto lock = acquire_operations_lock(paths_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_state(*lock, data));
  }
  std::string state_text() const { return read_file(paths_.data_dir / "state.json"); }

  TempDir dir_;
  StatePaths paths_;
};

ActionResult<LedgerTransaction> open(const StatePaths& paths) { return run_async(LedgerTransaction::open(paths)); }

Data with_boot_id(std::string id, bool retiring = false) {
  Data data;
  data.last_autostart_boot_id = std::move(id);
  data.retiring = retiring;
  return data;
}

TEST_F(LedgerTransactionTest, BusyLockIsRefusedAtOnceAndTheLockLastsForTheTransaction) {
  auto first = open(paths_);
  ASSERT_TRUE(first) << first.error().message;
  const ActionResult<LedgerTransaction> seconds[] = {open(paths_), LedgerTransaction::take_lock(paths_)};
  for (const auto& second : seconds) {
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ActionError::unavailable(std::string(kLockBusy)));
  }
  EXPECT_FALSE(acquire_operations_lock(paths_));
  // Handed on, the lock stays held by the one it was given to.
  OperationsLock handed = std::move(*first).release();
  first = std::unexpected(ActionError{});
  EXPECT_FALSE(acquire_operations_lock(paths_));
  { OperationsLock gone = std::move(handed); }
  EXPECT_TRUE(open(paths_));
}

TEST_F(LedgerTransactionTest, OpenReadsTheLedgerOnDisk) {
  {
    auto empty = open(paths_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data(), Data{});
  }
  EXPECT_FALSE(std::filesystem::exists(paths_.data_dir / "state.json"));
  seed(with_boot_id("b1"));
  auto ledger = open(paths_);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->data(), with_boot_id("b1"));
}

TEST_F(LedgerTransactionTest, TakeLockReadsNothingUntilLoad) {
  seed(with_boot_id("b1"));
  auto ledger = LedgerTransaction::take_lock(paths_);
  ASSERT_TRUE(ledger);
  EXPECT_FALSE(ledger->loaded());
  // A file written between the lock and the load is the one read.
  write_file(paths_.data_dir / "state.json", serialize_state(with_boot_id("b2")).value());
  ASSERT_TRUE(run_async(ledger->load()));
  EXPECT_EQ(ledger->data(), with_boot_id("b2"));
}

TEST_F(LedgerTransactionTest, LoadReadsAgainAndDropsUnsavedChanges) {
  seed(with_boot_id("b1"));
  auto ledger = open(paths_);
  ASSERT_TRUE(ledger);
  ledger->edit().last_autostart_boot_id = "changed";
  ASSERT_TRUE(run_async(ledger->load()));
  EXPECT_EQ(ledger->data(), with_boot_id("b1"));
}

TEST_F(LedgerTransactionTest, LoadFailuresAreLoadStatesAndHoldNothing) {
  write_file(paths_.data_dir / "state.json", "{not json", 0600);
  auto expected = load_state(paths_.data_dir);
  ASSERT_FALSE(expected);
  {
    auto opened = open(paths_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), expected.error());
  }
  // The lock went with the failed open.
  auto ledger = LedgerTransaction::take_lock(paths_);
  ASSERT_TRUE(ledger);
  auto read = run_async(ledger->load());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), expected.error());
  EXPECT_FALSE(ledger->loaded());
  EXPECT_EQ(state_text(), "{not json");
}

TEST_F(LedgerTransactionTest, RetiringRefusal) {
  struct Case {
    bool retiring;
    bool refused;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    seed(with_boot_id("b", c.retiring));
    auto ledger = open(paths_);
    ASSERT_TRUE(ledger);
    auto open = ledger->refuse_while_retiring();
    EXPECT_EQ(!open, c.refused) << c.retiring;
    if (c.refused) {
      EXPECT_EQ(open.error(), ActionError::unavailable("Docker 插件正在退役，不能修改实例"));
    }
    // A refusal leaves the ledger readable and writes nothing.
    EXPECT_EQ(ledger->data(), with_boot_id("b", c.retiring));
  }
}

TEST_F(LedgerTransactionTest, OnlySaveWrites) {
  seed(with_boot_id("b1"));
  const std::string before = state_text();
  {
    auto dropped = open(paths_);
    ASSERT_TRUE(dropped);
    dropped->edit().last_autostart_boot_id = "dropped";
  }
  EXPECT_EQ(state_text(), before);

  auto ledger = open(paths_);
  ASSERT_TRUE(ledger);
  ledger->edit().last_autostart_boot_id = "first";
  ASSERT_TRUE(run_async(ledger->save()));
  EXPECT_EQ(load_state(paths_.data_dir).value(), with_boot_id("first"));
  // A later step saves again under the same lock.
  ledger->edit().last_autostart_boot_id = "second";
  ASSERT_TRUE(run_async(ledger->save()));
  EXPECT_EQ(state_text(), serialize_state(with_boot_id("second")).value());
}

TEST_F(LedgerTransactionTest, RefusedSaveWritesNothing) {
  seed(with_boot_id("b1"));
  const std::string before = state_text();
  auto ledger = open(paths_);
  ASSERT_TRUE(ledger);
  ledger->edit().last_autostart_boot_id = std::string(kStateWriteLimit, 'b');
  auto saved = run_async(ledger->save());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), save_state(ledger->lock(), ledger->data()).error());
  EXPECT_EQ(state_text(), before);
}

// Writes `text` over state.json in place (the same inode), as a hand edit.
void edit_in_place(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

timespec modified_time(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mtim;
}

void set_modified_time(const std::filesystem::path& file, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Every change of state.json between two transactions is read by the second.
TEST_F(LedgerTransactionTest, AChangedFileIsReadAgainByTheNextTransaction) {
  struct Case {
    const char* name;
    void (*change)(const StatePaths& paths, const std::filesystem::path& file);
    ActionResult<Data> expected;
  };
  const auto same_size_text = serialize_state(with_boot_id("b2")).value();
  const Case cases[] = {
      {"saved by another transaction",
       [](const StatePaths& paths, const std::filesystem::path&) {
         auto other = open(paths);
         ASSERT_TRUE(other);
         other->edit().last_autostart_boot_id = "b2";
         ASSERT_TRUE(run_async(other->save()));
       },
       with_boot_id("b2")},
      {"replaced by rename from outside, as another process saves",
       [](const StatePaths& paths, const std::filesystem::path& file) {
         const auto text = serialize_state(with_boot_id("b2")).value();
         ASSERT_TRUE(write_private_file_atomic(paths.data_dir, file, text));
       },
       with_boot_id("b2")},
      {"edited in place, another size",
       [](const StatePaths&, const std::filesystem::path& file) {
         edit_in_place(file, serialize_state(with_boot_id("b2-longer")).value());
       },
       with_boot_id("b2-longer")},
      {"edited in place, the same size, a new modification time",
       [](const StatePaths&, const std::filesystem::path& file) {
         timespec later = modified_time(file);
         edit_in_place(file, serialize_state(with_boot_id("b2")).value());
         later.tv_sec += 5;
         set_modified_time(file, later);
       },
       with_boot_id("b2")},
      {"edited in place, the same size, the modification time put back",
       [](const StatePaths&, const std::filesystem::path& file) {
         // Only the change time tells; wait for the file system's clock to tick.
         const timespec before = modified_time(file);
         struct stat old {};
         ASSERT_EQ(::stat(file.c_str(), &old), 0);
         for (;;) {
           edit_in_place(file, serialize_state(with_boot_id("b2")).value());
           set_modified_time(file, before);
           struct stat now {};
           ASSERT_EQ(::stat(file.c_str(), &now), 0);
           if (now.st_ctim.tv_sec != old.st_ctim.tv_sec || now.st_ctim.tv_nsec != old.st_ctim.tv_nsec) break;
           ::usleep(1000);
         }
       },
       with_boot_id("b2")},
      {"removed",
       [](const StatePaths&, const std::filesystem::path& file) { ASSERT_EQ(::unlink(file.c_str()), 0); },
       Data{}},
      {"replaced by a text that cannot be read",
       [](const StatePaths& paths, const std::filesystem::path& file) {
         ASSERT_TRUE(write_private_file_atomic(paths.data_dir, file, "{\"version\":"));
       },
       std::unexpected(ActionError::internal("无法解析 " + (paths_.data_dir / "state.json").string()))},
      {"made readable by others",
       [](const StatePaths&, const std::filesystem::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0644), 0); },
       std::unexpected(ActionError::internal("无法读取 " + (paths_.data_dir / "state.json").string()))},
  };
  ASSERT_EQ(same_size_text.size(), serialize_state(with_boot_id("b1")).value().size());
  const auto file = paths_.data_dir / "state.json";
  for (const auto& c : cases) {
    seed(with_boot_id("b1"));
    {
      auto first = open(paths_);
      ASSERT_TRUE(first) << c.name;
      ASSERT_EQ(first->data(), with_boot_id("b1")) << c.name;
    }
    c.change(paths_, file);
    auto second = open(paths_);
    ASSERT_EQ(second.has_value(), c.expected.has_value()) << c.name;
    if (c.expected) {
      EXPECT_EQ(second->data(), *c.expected) << c.name;
      EXPECT_EQ(*run_async(read_state_snapshot(paths_.data_dir)).value(), *c.expected) << c.name;
    } else {
      EXPECT_EQ(second.error(), c.expected.error()) << c.name;
      EXPECT_EQ(load_state(paths_.data_dir).error(), c.expected.error()) << c.name;
    }
    // A failure is not kept: once the file is good again it is read.
    if (!second) {
      ::chmod(file.c_str(), 0600);
      edit_in_place(file, serialize_state(with_boot_id("b3")).value());
      auto repaired = open(paths_);
      ASSERT_TRUE(repaired) << c.name;
      EXPECT_EQ(repaired->data(), with_boot_id("b3")) << c.name;
    }
  }
}

// A change made in a transaction, saved or not, is never what another call
// finds for the file: not a snapshot read meanwhile, not after a save, not
// when it was dropped.
TEST_F(LedgerTransactionTest, ATransactionsChangesStayItsOwn) {
  for (const bool saved : {false, true}) {
    seed(with_boot_id("b1"));
    {
      auto ledger = open(paths_);
      ASSERT_TRUE(ledger) << saved;
      Data& mine = ledger->edit();
      mine.last_autostart_boot_id = "changed";
      if (saved) {
        ASSERT_TRUE(run_async(ledger->save())) << saved;
        mine.last_autostart_boot_id = "changed again";
        mine.retiring = true;
      }
      EXPECT_EQ(ledger->data().last_autostart_boot_id, mine.last_autostart_boot_id) << saved;
      // Another call meanwhile sees the file only.
      const Data on_disk = saved ? with_boot_id("changed") : with_boot_id("b1");
      EXPECT_EQ(*run_async(read_state_snapshot(paths_.data_dir)).value(), on_disk) << saved;
    }
    const Data on_disk = saved ? with_boot_id("changed") : with_boot_id("b1");
    auto next = open(paths_);
    ASSERT_TRUE(next) << saved;
    EXPECT_EQ(next->data(), on_disk) << saved;
  }
}

// Writes `text` over state.json in place and puts its modification time
// back: a hand edit that keeps the size, on a file system whose clock
// leaves every time it shows as it was.
void edit_keeping_size_and_time(const std::filesystem::path& file, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(text.size(), static_cast<std::size_t>(before.st_size));
  edit_in_place(file, text);
  set_modified_time(file, before.st_mtim);
}

// A hand edit made between two transactions that leaves the size and the
// times as they were is what the next transaction acts on, and what its
// save keeps.
TEST_F(LedgerTransactionTest, AHandEditThatKeepsSizeAndTimesIsReadAndKept) {
  const Data base = testing::hand_edit_base();
  const std::vector<testing::HandEdit> cases = testing::hand_edits(base);
  const auto file = paths_.data_dir / "state.json";
  for (const auto& c : cases) {
    seed(base);
    {
      auto first = open(paths_);
      ASSERT_TRUE(first) << c.name;
      ASSERT_EQ(first->data(), base) << c.name;
    }
    edit_keeping_size_and_time(file, c.edited);
    testing::expect_next_transaction_acts_on(paths_, c);
  }
}

}  // namespace
}  // namespace vantreel
