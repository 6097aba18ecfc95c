// The owner marker: written once, never rewritten, refused when foreign.
#include "vantreel/state/owner_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "vantreel_testing/temp_dir.hpp"

namespace vantreel {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a function
// that returns one.
StatePaths paths_of(const TempDir& dir) {
  auto paths = prepare_private_dirs(dir.path());
  EXPECT_TRUE(paths);
  return *paths;
}

// Follows one marker from absent to written to left alone, so the order of the calls matters: the
// first read must come before anything creates the file.
TEST(OwnerMarker, WrittenOnceWithItsModes) {
  TempDir dir;
  const auto paths = paths_of(dir);
  // Absence is a successful read holding false, not an error. A failed read would not compare
  // equal to false either.
  EXPECT_EQ(read_owner_marker(paths), false);
  ASSERT_TRUE(ensure_owner_marker(paths));
  const auto marker = dir / "plugin-owners" / "vantreel";
  EXPECT_EQ(read_file(marker), "zelk-owner-v1\n");
  EXPECT_EQ(mode_of(dir / "plugin-owners"), 0700u);
  EXPECT_EQ(mode_of(marker), 0600u);
  EXPECT_EQ(read_owner_marker(paths), true);
  // A second call writes nothing: the file keeps its inode and time.
  struct stat before {};
  ::stat(marker.c_str(), &before);
  ASSERT_TRUE(ensure_owner_marker(paths));
  struct stat after {};
  ::stat(marker.c_str(), &after);
  // Replacing the file by rename would give it a new inode, so equal numbers show that the marker
  // was not swapped for an identical one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  int entries = 0;
  // The marker must be the only entry, so a leftover temporary file would raise the count to 2.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "plugin-owners")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(OwnerMarker, UnusableMarkersAreNeverReplaced) {
  // Each case gets its own temporary directory, so the path is filled in later, where the marker's
  // location is known.
  const std::string refused = "无法读取 {path}";
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& marker)> make;
    std::string message;
  };
  // The valid marker is 14 bytes with its line feed. Wrong texts of 13, 14 or 0 bytes are read and
  // found incompatible, while 15 bytes already exceed the read limit and give another message.
  const Case cases[] = {
      {"without the final line feed", [](auto&, auto& m) { write_file(m, "zelk-owner-v1"); }, "Docker 所有者标记不兼容"},
      {"other letters of the same length", [](auto&, auto& m) { write_file(m, "zelk-owner-v2\n"); },
       "Docker 所有者标记不兼容"},
      {"empty", [](auto&, auto& m) { write_file(m, ""); }, "Docker 所有者标记不兼容"},
      {"one extra byte", [](auto&, auto& m) { write_file(m, "zelk-owner-v1\n\n"); }, "Docker 持久状态文件超出上限"},
      {"symlink to a valid marker",
       [](auto& d, auto& m) {
         write_file(d / "real", "zelk-owner-v1\n");
         ::symlink((d / "real").c_str(), m.c_str());
       },
       refused},
      {"mode 0640", [](auto&, auto& m) { write_file(m, "zelk-owner-v1\n", 0640); }, refused},
      {"second hard link",
       [](auto& d, auto& m) {
         write_file(m, "zelk-owner-v1\n");
         ::link(m.c_str(), (d / "copy").c_str());
       },
       refused},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto paths = paths_of(dir);
    // Made beforehand with mode 0700, so that the directory passes its own check and only the
    // marker can cause the refusal.
    const auto owners = dir / "plugin-owners";
    ::mkdir(owners.c_str(), 0700);
    const auto marker = owners / "vantreel";
    c.make(owners, marker);
    const std::string before = read_file(marker);
    std::string message = c.message;
    if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, marker.string());
    auto read = read_owner_marker(paths);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, message) << c.name;
    // Must fail just as the read did: an unusable marker may not be taken for an absent one and
    // written afresh.
    auto ensured = ensure_owner_marker(paths);
    ASSERT_FALSE(ensured) << c.name;
    EXPECT_EQ(ensured.error().message, message) << c.name;
    EXPECT_EQ(read_file(marker), before) << c.name;
    // The text alone would not show a symlink replaced by a regular file with the same valid
    // content, so the file type is compared too.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(marker)) == (std::string(c.name) == "symlink to a valid marker"))
        << c.name;
  }
}

// The chmod after mkdir sets the exact bits whatever the umask. The refusal must come before a
// marker is written into the directory.
TEST(OwnerMarker, OwnersDirectoryMustBePrivate) {
  TempDir dir;
  const auto paths = paths_of(dir);
  ::mkdir((dir / "plugin-owners").c_str(), 0700);
  ::chmod((dir / "plugin-owners").c_str(), 0755);
  auto r = ensure_owner_marker(paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Docker 私有目录类型或权限不正确：" + (dir / "plugin-owners").string());
  EXPECT_FALSE(fs::exists(dir / "plugin-owners" / "vantreel"));
}

}  // namespace
}  // namespace vantreel
