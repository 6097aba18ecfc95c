// Ownership rules, which need root to hand a file or directory to another
// account: a private directory must belong to the effective user, while a
// private file's owner is not examined.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantreel_testing/temp_dir.hpp"
#include "vantreel/state/private_files.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr uid_t kOther = 65534;

class Ownership : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(Ownership, DirectoryOfAnotherUserIsRefused) {
  TempDir dir;
  const auto data = dir / "vantreel-data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::chown(data.c_str(), kOther, kOther), 0);
  auto r = prepare_private_dirs(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Docker 私有目录类型或权限不正确：" + data.string());
  struct stat st {};
  ::lstat(data.c_str(), &st);
  EXPECT_EQ(st.st_uid, kOther) << "never repaired";
}

TEST_F(Ownership, FileOfAnotherUserIsStillPrivate) {
  TempDir dir;
  const auto file = dir / "state.json";
  write_file(file, R"({"version":1,"retiring":false,"instances":{},"operations":{}})");
  ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
  auto bytes = read_private_file_bounded(file, 1024);
  ASSERT_TRUE(bytes) << bytes.error().full_text();
  EXPECT_TRUE(bytes->has_value());
  EXPECT_TRUE(load_state(dir.path()));
}

}  // namespace
}  // namespace vantreel
