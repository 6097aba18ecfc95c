// The private file and directory rules, bounded reads and atomic replacement.
#include "vantreel/state/private_files.hpp"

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

// One way of making the file and the outcome of reading it. An empty `fault` selects the success
// checks; otherwise `content` is ignored and `fault` is the expected error cause.
struct FileCase {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& file)> make;
  std::optional<std::string> content;  // none: absent
  std::string fault;                   // empty: read as `content`
};

TEST(PrivateFiles, ReadFollowsTheRule) {
  const std::string refused = "Docker 私有持久文件类型或权限不正确";
  // Permission bits for group or others refuse the file, even a lone execute bit as in 0601. Owner
  // bits may be fewer than 0600, and the setuid and sticky bits do not count.
  const FileCase cases[] = {
      {"mode 0600", [](auto&, auto& f) { write_file(f, "abc"); }, "abc", ""},
      {"mode 0400 passes", [](auto&, auto& f) { write_file(f, "abc", 0400); }, "abc", ""},
      {"setuid and sticky bits pass", [](auto&, auto& f) { write_file(f, "abc", 04600 | 01000); }, "abc", ""},
      {"empty file", [](auto&, auto& f) { write_file(f, ""); }, "", ""},
      {"absent", [](auto&, auto&) {}, std::nullopt, ""},
      {"mode 0640", [](auto&, auto& f) { write_file(f, "abc", 0640); }, {}, refused},
      {"mode 0604", [](auto&, auto& f) { write_file(f, "abc", 0604); }, {}, refused},
      {"mode 0601", [](auto&, auto& f) { write_file(f, "abc", 0601); }, {}, refused},
      {"second hard link",
       [](auto& d, auto& f) {
         write_file(f, "abc");
         ::link(f.c_str(), (d / "other").c_str());
       },
       {}, refused},
      {"directory in place of the file", [](auto&, auto& f) { ::mkdir(f.c_str(), 0700); }, {}, refused},
      {"fifo", [](auto&, auto& f) { ::mkfifo(f.c_str(), 0600); }, {}, refused},
      {"symlink to a good file",
       [](auto& d, auto& f) {
         // The target would pass on its own, so the link itself is what is refused. The cause is
         // the system's ELOOP text rather than the rule's message, as the open already fails.
         write_file(d / "real", "abc");
         ::symlink((d / "real").c_str(), f.c_str());
       },
       {}, "Too many levels of symbolic links (os error 40)"},
      {"dangling symlink", [](auto& d, auto& f) { ::symlink((d / "nowhere").c_str(), f.c_str()); }, {},
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "state.json";
    c.make(dir.path(), file);
    // The contents here are at most 3 bytes, so the limit of 16 never decides a case.
    auto r = read_private_file_bounded(file, 16);
    if (c.fault.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
      // Compares optionals, which keeps an absent file (no value) apart from an empty one (an
      // empty string).
      EXPECT_EQ(*r, c.content) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, "无法读取 " + file.string()) << c.name;
      EXPECT_EQ(r.error().cause, c.fault) << c.name;
    }
  }
}

// The same 100-byte file is accepted with a limit of 100 and refused with 99, which pins the
// boundary to the exact byte.
TEST(PrivateFiles, ReadLimitIsInclusive) {
  TempDir dir;
  const auto file = dir / "f";
  write_file(file, std::string(100, 'x'));
  auto at = read_private_file_bounded(file, 100);
  ASSERT_TRUE(at);
  EXPECT_EQ((*at)->size(), 100u);
  auto over = read_private_file_bounded(file, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Docker 持久状态文件超出上限");
  // Going over the limit is no system error, so there is no cause to report.
  EXPECT_FALSE(over.error().cause);
  // A limit of zero accepts only the empty file.
  auto zero = read_private_file_bounded(file, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "Docker 持久状态文件超出上限");
}

TEST(PrivateFiles, JsonListLoaderReadsOnlyObjects) {
  TempDir dir;
  const auto file = dir / "claim.json";
  auto absent = load_private_json_list(file, 8192);
  ASSERT_TRUE(absent);
  // The outer result succeeded and the inner optional is empty: an absent file is not a failure.
  EXPECT_FALSE(*absent);
  write_file(file, R"({"b":[1],"a":null})");
  auto object = load_private_json_list(file, 8192);
  ASSERT_TRUE(object && *object) << object.error().full_text();
  // The expected text lists the keys in the other order, so their order in the file must not
  // matter. The null member has to survive as well.
  EXPECT_EQ(**object, core::json::Value::parse(R"({"a":null,"b":[1]})"));
  // The first three are valid JSON but not objects, and the last is no JSON at all. They share one
  // message, and each must carry a cause.
  for (const char* text : {"[1,2]", "\"x\"", "null", ""}) {
    write_file(file, text);
    auto refused = load_private_json_list(file, 8192);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message, "无法解析 " + file.string()) << text;
    EXPECT_TRUE(refused.error().cause) << text;
  }
  // 2 + 8191 = 8193 bytes, one over the limit. Trailing spaces keep the text a valid object, so
  // only its size can refuse it.
  write_file(file, "{}" + std::string(8191, ' '));
  EXPECT_EQ(load_private_json_list(file, 8192).error().message, "Docker 持久状态文件超出上限");
}

TEST(PrivateFiles, OpenWithCreateMakesAPrivateFileAndNeverTruncates) {
  TempDir dir;
  const auto file = dir / "operations.lock";
  {
    auto fd = open_private_file(file, true);
    ASSERT_TRUE(fd) << fd.error().text();
  }
  EXPECT_EQ(mode_of(file), 0600u);
  write_file(file, "keep");
  // Asking for creation on an existing file must leave its bytes alone, as the next check shows.
  ASSERT_TRUE(open_private_file(file, true));
  EXPECT_EQ(read_file(file), "keep");
  ::chmod(file.c_str(), 0644);
  auto refused = open_private_file(file, true);
  ASSERT_FALSE(refused);
  // Code 0 marks a refusal by the private file rule, where no system call failed. The link case
  // below carries a real errno instead.
  EXPECT_EQ(refused.error().code, 0);
  EXPECT_EQ(refused.error().text(), "Docker 私有持久文件类型或权限不正确");
  // A symbolic link is not followed, even to create.
  ::symlink((dir / "target").c_str(), (dir / "link").c_str());
  auto link = open_private_file(dir / "link", true);
  ASSERT_FALSE(link);
  // The link dangles, so an open that followed it with creation allowed would have made the
  // target.
  EXPECT_EQ(link.error().code, ELOOP);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

// One state of the path before the call, and whether the directory rule takes it.
struct DirCase {
  const char* name;
  std::function<void(const fs::path& path)> make;
  bool accepted;
};

TEST(PrivateFiles, DirectoryRule) {
  // The refused modes are set again by chmod because mkdir applies the umask: under 077, a
  // requested 0750 would become 0700 and pass.
  const DirCase cases[] = {
      {"created", [](auto&) {}, true},
      {"existing 0700", [](auto& p) { ::mkdir(p.c_str(), 0700); }, true},
      {"existing 0500", [](auto& p) { ::mkdir(p.c_str(), 0500); }, true},
      {"existing 0750", [](auto& p) { ::mkdir(p.c_str(), 0750); ::chmod(p.c_str(), 0750); }, false},
      {"existing 0701", [](auto& p) { ::mkdir(p.c_str(), 0701); ::chmod(p.c_str(), 0701); }, false},
      {"a file", [](auto& p) { write_file(p, ""); }, false},
      {"symlink to a good directory",
       [](auto& p) {
         const auto real = p.parent_path() / "real";
         ::mkdir(real.c_str(), 0700);
         ::symlink(real.c_str(), p.c_str());
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "vantreel-data";
    c.make(path);
    // Looks at the path without following a link, and uses 0 when nothing is there. The value is
    // compared only in the refused cases.
    const mode_t before = fs::exists(fs::symlink_status(path)) ? mode_of(path) : 0;
    auto r = ensure_private_dir(path);
    if (c.accepted) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().full_text();
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, "Docker 私有目录类型或权限不正确：" + path.string()) << c.name;
      EXPECT_FALSE(r.error().cause) << c.name;
      EXPECT_EQ(mode_of(path), before) << c.name << ": never repaired";
    }
  }
}

TEST(PrivateFiles, DirectoryCreatedWithMode0700) {
  TempDir dir;
  // With a umask of 0 nothing is masked off, so the 0700 must come from the call itself. The old
  // umask is put back before the assertions, since a failing ASSERT leaves the test at once and
  // the umask belongs to the whole process.
  const mode_t old = ::umask(0);
  auto r = ensure_private_dir(dir / "d");
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_of(dir / "d"), 0700u);
}

// Only the last path component is created. A missing parent is an error with the system's ENOENT
// text as cause, unlike the rule refusals above, which have none.
TEST(PrivateFiles, DirectoryWithoutParent) {
  TempDir dir;
  const auto path = dir / "missing" / "vantreel-data";
  auto r = ensure_private_dir(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无法创建私有目录 " + path.string());
  EXPECT_EQ(r.error().cause, "No such file or directory (os error 2)");
}

TEST(PrivateFiles, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_private_file_atomic(dir.path(), target, "one"));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_private_file_atomic(dir.path(), target, "two"));
  EXPECT_EQ(read_file(target), "two");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // Two writes leave one entry, the target itself.
  EXPECT_EQ(entries, 1);
}

TEST(PrivateFiles, AtomicWriteFailuresKeepTheTarget) {
  {
    TempDir dir;
    const auto missing = dir / "missing";
    auto r = write_private_file_atomic(missing, missing / "state.json", "x");
    ASSERT_FALSE(r);
    // The message names the target file, though it is the directory that is missing.
    EXPECT_EQ(r.error().message, "无法保存 Docker 持久状态 " + (missing / "state.json").string());
    EXPECT_EQ(r.error().cause, "No such file or directory (os error 2)");
  }
  {
    // The rename fails over a non-empty directory: the temporary file goes.
    TempDir dir;
    const auto target = dir / "state.json";
    ::mkdir(target.c_str(), 0700);
    // Makes the directory non-empty, so it cannot be replaced by the rename.
    write_file(target / "inside", "");
    auto r = write_private_file_atomic(dir.path(), target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "无法保存 Docker 持久状态 " + target.string());
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // The remaining entry is the directory that stood at the target path.
    EXPECT_EQ(entries, 1);
  }
}

TEST(PrivateFiles, DisplayPathIsLossyUtf8) {
  EXPECT_EQ(display_path("/数据/a"), "/数据/a");
  // The literal is split because a hex escape takes every hex digit after it, and `b` is one. The
  // invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(display_path(std::string("/a\xff" "b")), "/a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement; a surrogate is refused.
  EXPECT_EQ(display_path(std::string("\xE6\x95")), "\xEF\xBF\xBD");
  // ED may only be followed by 80 to 9F, so ED, A0 and 80 are each invalid alone and give three
  // replacements. E6 95 above is a valid beginning cut short and gives one.
  EXPECT_EQ(display_path(std::string("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantreel
