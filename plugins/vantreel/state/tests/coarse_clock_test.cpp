// A ledger on a file system whose times tick once a second (ext4 with
// 128-byte inodes, loop-mounted; needs root): a hand edit in place that
// keeps the size, made within the second of the last read, leaves device,
// inode, size and both times as they were, and the next transaction still
// acts on the file as it is on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hand_edits.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel {
namespace {

using ombrel::testing::run_async;
using testing::TempDir;

bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

class CoarseClock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string image = (dir_ / "ext4.img").string();
    mount_ = dir_ / "mnt";
    ASSERT_EQ(::mkdir(mount_.c_str(), 0700), 0);
    const std::string make = "truncate -s 32M " + image + " && mkfs.ext4 -q -F -I 128 " + image +
                             " >/dev/null 2>&1 && mount -o loop " + image + " " + mount_.string();
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no loop-mounted ext4 here";
    mounted_ = true;
    const auto state = mount_ / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    paths_ = prepare_private_dirs(state).value();
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  TempDir dir_;
  std::filesystem::path mount_;
  bool mounted_ = false;
  StatePaths paths_;
};

TEST_F(CoarseClock, AnEditThatLeavesEveryIdentityAsItWasIsRead) {
  const Data base = testing::hand_edit_base();
  const auto file = paths_.data_dir / "state.json";
  for (const auto& c : testing::hand_edits(base)) {
    // Seed, read under the lock, edit: all within one tick of the clock.
    bool unchanged = false;
    for (int attempt = 0; attempt < 20 && !unchanged; ++attempt) {
      {
        auto lock = acquire_operations_lock(paths_);
        ASSERT_TRUE(lock);
        ASSERT_TRUE(save_state(*lock, base));
      }
      struct stat before {};
      {
        auto first = run_async(LedgerTransaction::open(paths_));
        ASSERT_TRUE(first) << c.name;
        ASSERT_EQ(first->data(), base) << c.name;
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
      }
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, c.edited.data(), c.edited.size(), 0), static_cast<ssize_t>(c.edited.size()));
      ::close(fd);
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      unchanged = same_identity(before, after);
    }
    ASSERT_TRUE(unchanged) << c.name << ": every edit crossed a tick of the clock";
    testing::expect_next_transaction_acts_on(paths_, c);
  }
}

}  // namespace
}  // namespace vantreel
