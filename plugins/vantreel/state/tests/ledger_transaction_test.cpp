// The ledger transaction: the lock taken without waiting and held for its
// life, the ledger read under it, the retiring refusal, and state.json
// written only by save().
#include "vantreel/state/ledger_transaction.hpp"

#include <gtest/gtest.h>

#include "vantreel_testing/temp_dir.hpp"

namespace vantreel {
namespace {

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

Data with_boot_id(std::string id, bool retiring = false) {
  Data data;
  data.last_autostart_boot_id = std::move(id);
  data.retiring = retiring;
  return data;
}

TEST_F(LedgerTransactionTest, BusyLockIsRefusedAtOnceAndTheLockLastsForTheTransaction) {
  auto first = LedgerTransaction::open(paths_);
  ASSERT_TRUE(first) << first.error().message;
  using Opener = ActionResult<LedgerTransaction> (*)(const StatePaths&);
  for (Opener opener : {&LedgerTransaction::open, &LedgerTransaction::take_lock}) {
    auto second = opener(paths_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ActionError::unavailable(std::string(kLockBusy)));
  }
  EXPECT_FALSE(acquire_operations_lock(paths_));
  // Handed on, the lock stays held by the one it was given to.
  OperationsLock handed = std::move(*first).release();
  first = std::unexpected(ActionError{});
  EXPECT_FALSE(acquire_operations_lock(paths_));
  { OperationsLock gone = std::move(handed); }
  EXPECT_TRUE(LedgerTransaction::open(paths_));
}

TEST_F(LedgerTransactionTest, OpenReadsTheLedgerOnDisk) {
  {
    auto empty = LedgerTransaction::open(paths_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data(), Data{});
  }
  EXPECT_FALSE(std::filesystem::exists(paths_.data_dir / "state.json"));
  seed(with_boot_id("b1"));
  auto ledger = LedgerTransaction::open(paths_);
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
  ASSERT_TRUE(ledger->load());
  EXPECT_EQ(ledger->data(), with_boot_id("b2"));
}

TEST_F(LedgerTransactionTest, LoadReadsAgainAndDropsUnsavedChanges) {
  seed(with_boot_id("b1"));
  auto ledger = LedgerTransaction::open(paths_);
  ASSERT_TRUE(ledger);
  ledger->data().last_autostart_boot_id = "changed";
  ASSERT_TRUE(ledger->load());
  EXPECT_EQ(ledger->data(), with_boot_id("b1"));
}

TEST_F(LedgerTransactionTest, LoadFailuresAreLoadStatesAndHoldNothing) {
  write_file(paths_.data_dir / "state.json", "{not json", 0600);
  auto expected = load_state(paths_.data_dir);
  ASSERT_FALSE(expected);
  {
    auto opened = LedgerTransaction::open(paths_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), expected.error());
  }
  // The lock went with the failed open.
  auto ledger = LedgerTransaction::take_lock(paths_);
  ASSERT_TRUE(ledger);
  auto read = ledger->load();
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
    auto ledger = LedgerTransaction::open(paths_);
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
    auto dropped = LedgerTransaction::open(paths_);
    ASSERT_TRUE(dropped);
    dropped->data().last_autostart_boot_id = "dropped";
  }
  EXPECT_EQ(state_text(), before);

  auto ledger = LedgerTransaction::open(paths_);
  ASSERT_TRUE(ledger);
  ledger->data().last_autostart_boot_id = "first";
  ASSERT_TRUE(ledger->save());
  EXPECT_EQ(load_state(paths_.data_dir).value(), with_boot_id("first"));
  // A later step saves again under the same lock.
  ledger->data().last_autostart_boot_id = "second";
  ASSERT_TRUE(ledger->save());
  EXPECT_EQ(state_text(), serialize_state(with_boot_id("second")).value());
}

TEST_F(LedgerTransactionTest, RefusedSaveWritesNothing) {
  seed(with_boot_id("b1"));
  const std::string before = state_text();
  auto ledger = LedgerTransaction::open(paths_);
  ASSERT_TRUE(ledger);
  ledger->data().last_autostart_boot_id = std::string(kStateWriteLimit, 'b');
  auto saved = ledger->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), save_state(ledger->lock(), ledger->data()).error());
  EXPECT_EQ(state_text(), before);
}

}  // namespace
}  // namespace vantreel
