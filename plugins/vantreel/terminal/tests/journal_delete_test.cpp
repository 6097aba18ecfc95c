// Removal of journal generations from a scratch journal root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "vantreel/terminal/journal_delete.hpp"

namespace vantreel::terminal {
namespace {

namespace fs = std::filesystem;

// Checks delete_journal_generation against real directories under a scratch root that belongs to
// one test. generation() lays down what a finished journal leaves behind, a test then spoils or
// locks it, and the result is judged by the returned count or message and by what is still on
// disk.
class JournalDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable string.
    std::string templ = (fs::temp_directory_path() / "vantreel-journal-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root_); }

  // With with_head false the directory holds only an empty ring and a lock file, which must still
  // count as removable.
  fs::path generation(const core::Uuid& run, bool with_head = true) {
    const fs::path dir = journal_generation_dir(root_, instance_, run);
    ::mkdir(dir.c_str(), 0700);
    file(dir / "ring", "");
    file(dir / "writer.lock", "");
    if (with_head) {
      std::string head("ZTJ1", 4);
      // The explicit length keeps the embedded zero bytes, which a plain literal would cut off
      // after the first byte.
      head += std::string("\x05\0\0\0\0\0\0\0", 8);  // sequence 5
      head += std::string("\x01\0\0\0", 4);          // ended
      head += std::string(4, '\0');
      file(dir / "head", head);
    }
    return dir;
  }
  // The inner block closes the stream before the chmod, and the chmod makes the mode independent
  // of the umask. It is static so that the captureless lambdas of the case table can call it.
  static void file(const fs::path& path, const std::string& content) {
    { std::ofstream(path, std::ios::binary) << content; }
    ::chmod(path.c_str(), 0600);
  }

  fs::path root_;
  core::Uuid instance_ = core::Uuid::v4();
};

TEST_F(JournalDeleteTest, RemovesTheGenerationsOfTheKnownRuns) {
  const core::Uuid a = core::Uuid::v4();
  const core::Uuid b = core::Uuid::v4();
  const core::Uuid absent = core::Uuid::v4();
  generation(a);
  generation(b, false);
  // Another instance's generation is none of this call's business.
  const fs::path foreign = journal_generation_dir(root_, core::Uuid::v4(), a);
  ::mkdir(foreign.c_str(), 0700);
  // The run without a directory is no error and is not counted, hence 2 for three ids.
  auto removed = delete_journal_generation(root_, instance_, {a, b, absent});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(journal_generation_dir(root_, instance_, a)));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(delete_journal_generation(root_, instance_, {}).value(), 0u);
}

TEST_F(JournalDeleteTest, RefusesAGenerationOfNoKnownRunBeforeRemovingAnything) {
  const core::Uuid known = core::Uuid::v4();
  const fs::path kept = generation(known);
  // An orphan beside a removable generation. The ring of the known run surviving shows that the
  // names are checked before the first removal.
  generation(core::Uuid::v4());
  auto refused = delete_journal_generation(root_, instance_, {known});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "发现没有原运行记录的终端目录，已保留");
  EXPECT_TRUE(fs::exists(kept / "ring"));
}

TEST_F(JournalDeleteTest, IgnoresNamesOfTheRootThatAreNotUtf8) {
  // After the instance's prefix: an overlong '/', a surrogate, a stray byte.
  const char* rests[] = {"\xC0\xAF", "\xED\xA0\x80", "\xFF"};
  const core::Uuid run = core::Uuid::v4();
  generation(run);
  for (const char* rest : rests) {
    // The name passes a test for the instance's prefix, but what follows is no run id, so it must
    // be skipped rather than refused as an orphan.
    const fs::path odd = root_ / (instance_.str() + "-" + rest);
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0) << odd;
  }
  auto removed = delete_journal_generation(root_, instance_, {run});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1u);
  for (const char* rest : rests) EXPECT_TRUE(fs::exists(root_ / (instance_.str() + "-" + rest)));
}

TEST_F(JournalDeleteTest, StopsAtAGenerationItCannotRemoveSafely) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& dir);
    const char* cause;
  } cases[] = {
      {"foreign file", [](const fs::path& dir) { file(dir / "notes", "x"); },
       "存在归属不明的终端日志文件，未删除该代次"},
      {"bad head", [](const fs::path& dir) { file(dir / "head", "short"); }, "终端日志索引格式无效"},
      {"open mode", [](const fs::path& dir) { ::chmod(dir.c_str(), 0755); },
       "终端日志目录不属于当前服务或权限不私有"},
  };
  for (const auto& c : cases) {
    const core::Uuid run = core::Uuid::v4();
    const fs::path dir = generation(run);
    c.spoil(dir);
    auto refused = delete_journal_generation(root_, instance_, {run});
    ASSERT_FALSE(refused) << c.name;
    // The message carries the count removed so far, the run and the cause.
    EXPECT_EQ(refused.error().message, "已清理 0 个终端目录；代次 " + run.str() + " 待核查：" + c.cause) << c.name;
    EXPECT_TRUE(fs::exists(dir / "ring")) << c.name;
    // A leftover directory would be an orphan to the next case's call, which would then fail with
    // a different message.
    fs::remove_all(dir);
  }
}

TEST_F(JournalDeleteTest, AHeldWriterLockKeepsTheGeneration) {
  const core::Uuid run = core::Uuid::v4();
  const fs::path dir = generation(run);
  // flock belongs to the open file description, so this descriptor conflicts with one opened by
  // the deletion even within the same process.
  const int held = ::open((dir / "writer.lock").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto refused = delete_journal_generation(root_, instance_, {run});
  ::close(held);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("已清理 0 个终端目录；代次 " + run.str() + " 待核查："));
  EXPECT_TRUE(fs::exists(dir / "head"));
}

}  // namespace
}  // namespace vantreel::terminal
