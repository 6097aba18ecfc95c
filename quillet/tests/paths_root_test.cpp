// Resolution beneath /data and the plain file operations, against the
// running executor.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "files_fixture.hpp"

namespace quillet::testing {
namespace {

// Whole refusals in the form error_text() builds, so that a comparison pins both the kind and the
// wording.
const std::string kLinks = "PermissionDenied: links and child mounts are not accessible";
const std::string kComponent = "InvalidInput: invalid relative path component";
const std::string kReserved = "PermissionDenied: reserved staging directory";
const std::string kSpecial = "PermissionDenied: special or multiply-linked file is not accessible";

class PathsTest : public FilesTest {
 protected:
  // dir/file, a symbolic link of every kind, a hard-linked pair, a child mount.
  void prepare_tree() {
    make_dir(data("dir"));
    write_file(data("dir/file"), "inside");
    // Inside the chroot this leads to the directory SetUp() made beside /data, so following it
    // would really reach the secret.
    ASSERT_EQ(::symlink("/outside", data("abs_out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", data("rel_out").c_str()), 0);
    ASSERT_EQ(::symlink("dir", data("in_link").c_str()), 0);
    // chain1 leads to chain2 and on to dir. The target lies inside /data, yet the path is expected
    // to be refused like those that lead out.
    ASSERT_EQ(::symlink("chain2", data("chain1").c_str()), 0);
    ASSERT_EQ(::symlink("dir", data("chain2").c_str()), 0);
    ASSERT_EQ(::symlink("nothing", data("dangling").c_str()), 0);
    write_file(data("twice"), "two links");
    // Both names now show a link count of two, so each of them is refused as multiply linked.
    ASSERT_EQ(::link(data("twice").c_str(), data("dir/twice_too").c_str()), 0);
    make_dir(data("mnt"));
    // Mounted before the executor is forked, which then shares this mount namespace and sees the
    // child mount. The file is written afterwards, so it lands in the tmpfs and not in the
    // directory underneath.
    ASSERT_EQ(::mount("tmpfs", data("mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
    write_file(data("mnt/hidden"), "mounted");
  }
};

TEST_F(PathsTest, EscapesAreRefusedAndNothingOutsideIsTouched) {
  prepare_tree();
  start();
  auto client = peer();
  struct Case {
    std::string path;
    std::string error;  // empty: any error
  };
  // The form of a path is judged before any lookup: "rel_out/" fails for its empty last component,
  // not for being a link, and "dir/.." is refused although it stays inside /data. The explicit
  // length 9 keeps the NUL byte in the middle of "dir/\0file", which would otherwise end the
  // string at "dir/". The 4097 letters are one more than PATH_MAX on Linux.
  const Case cases[] = {
      {"..", kComponent},
      {"../outside/secret", kComponent},
      {"/../outside/secret", kComponent},
      {"dir/../../outside/secret", kComponent},
      {"dir/..", kComponent},
      {"dir/./file", kComponent},
      {".", kComponent},
      {"dir//file", kComponent},
      {"dir/file/", kComponent},
      {"//dir/file", kComponent},
      {std::string("dir/\0file", 9), "InvalidInput: invalid relative path"},
      {std::string(4097, 'a'), "InvalidInput: invalid relative path"},
      {"abs_out/secret", kLinks},
      {"rel_out/secret", kLinks},
      {"abs_out", kLinks},
      {"rel_out/", kComponent},
      {"in_link/file", kLinks},
      {"chain1/file", kLinks},
      {"dangling", kLinks},
      {"mnt/hidden", kLinks},
      {"mnt", kLinks},
      {kStaging, kReserved},
      {std::string(kStaging) + "/x", kReserved},
      {".zelk-file-staging-", kReserved},
      {".zelk-file-staging-0123", kReserved},
      {"twice", kSpecial},
      {"dir/twice_too", kSpecial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() > 80 ? "long path" : c.path);
    // Read-side requests.
    EXPECT_EQ(error_text(client.scoped({{"Stat", {{"path", c.path}}}})), c.error);
    auto opened = client.scoped({{"OpenRead", {{"path", c.path}}}});
    EXPECT_TRUE(opened.contains("Err")) << opened.dump();
    // Change requests resolve the parent and then act on the name.
    auto target = c.path + "_new";
    // The path serves in turn as parent, as the object itself and as either end of a rename. One
    // connection carries the whole table, so a refused request has to leave it ready for the next
    // one.
    for (const json& request :
         {json{{"Mkdir", {{"path", c.path + "/sub"}}}}, json{{"Delete", {{"path", c.path}, {"directory", false}}}},
          json{{"Delete", {{"path", c.path}, {"directory", true}}}},
          json{{"Rename", {{"from", c.path}, {"to", "moved"}}}}, json{{"Rename", {{"from", "dir/file"}, {"to", c.path + "/x"}}}},
          json{{"BeginWrite", {{"path", c.path + "/new"}, {"mode", "CreateNew"}}}},
          json{{"BeginWrite", {{"path", c.path}, {"mode", "CreateNew"}}}}}) {
      auto reply = client.scoped(request);
      EXPECT_TRUE(reply.contains("Err")) << request.dump() << " -> " << reply.dump();
    }
    // Replace accepts a regular file of any link count, nothing else.
    auto replace = client.scoped({{"BeginWrite", {{"path", c.path}, {"mode", "Replace"}}}});
    // An accepted Replace opens a staged write on this connection. Abort ends it, or the next case
    // would not meet a fresh connection. Null is the expected success value; ok_value() also
    // returns null for an error, but has then already recorded a failure.
    if (c.error == kSpecial) {
      EXPECT_EQ(ok_value(replace), nullptr);
      EXPECT_EQ(ok_value(client.scoped("Abort")), nullptr);
    } else {
      EXPECT_TRUE(replace.contains("Err")) << replace.dump();
    }
  }
  EXPECT_EQ(read_file(outside("secret")), "SECRET");
  EXPECT_EQ(read_file(data("dir/file")), "inside");
  EXPECT_EQ(read_file(data("mnt/hidden")), "mounted");
  EXPECT_EQ(read_file(data("twice")), "two links");
  struct stat st{};
  // Had Mkdir followed a link, "abs_out/sub" would have appeared as sub in the outside directory.
  // A rename that got through would have left "moved".
  EXPECT_NE(::stat(outside("sub").c_str(), &st), 0);
  EXPECT_NE(::stat(data("moved").c_str(), &st), 0);
  // The aborted replacements must leave no staged file behind.
  EXPECT_TRUE(staging_names().empty());
}

TEST_F(PathsTest, StatAndList) {
  prepare_tree();
  make_dir(data("dir/.zelk-file-staging-sub"));
  // At the top level the prefix alone hides a name: neither this directory nor the real staging
  // directory appears in the root listing expected below.
  make_dir(data(".zelk-file-staging-other"));
  start();
  auto client = peer();
  // Both spellings mean /data itself, which has no name of its own to report and answers with a
  // dot.
  for (const char* root : {"", "/"}) {
    auto entry = ok_value(client.scoped({{"Stat", {{"path", root}}}}));
    EXPECT_EQ(entry["name"], ".");
    EXPECT_EQ(entry["kind"], "directory");
  }
  auto file = ok_value(client.scoped({{"Stat", {{"path", "/dir/file"}}}}));
  EXPECT_EQ(file["name"], "file");
  EXPECT_EQ(file["kind"], "file");
  EXPECT_EQ(file["size"], 6);
  struct stat st{};
  ASSERT_EQ(::stat(data("dir/file").c_str(), &st), 0);
  // An identity is device and inode. It stays the same when the content changes, while the
  // revision below also covers size and times.
  EXPECT_EQ(file["identity"], std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  // The literal 6 is the size of "inside". Both time stamps enter with their nanoseconds, so a
  // rewrite of equal length can still change the revision.
  EXPECT_EQ(file["revision"], fmt::format("{}:{}:6:{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_mtim.tv_sec,
                                          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  // Integer division drops the rest: 1 s and 2999999 ns give 1002.
  EXPECT_EQ(file["modifiedMs"], st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);

  auto names = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& entry : page) out.push_back(entry["name"]);
    return out;
  };
  // 1024 is the largest page allowed. The names come back sorted; lost+found is created by
  // mkfs.ext4.
  auto root = ok_value(client.scoped({{"List", {{"path", ""}, {"limit", 1024}}}}));
  EXPECT_EQ(names(root), (std::vector<std::string>{"abs_out", "chain1", "chain2", "dangling", "dir", "in_link",
                                                   "lost+found", "mnt", "rel_out", "twice"}));
  for (const auto& entry : root) {
    std::string name = entry["name"];
    // Links, the child mount and the hard-linked file are listed by name, but their size, time,
    // identity and revision are left blank.
    bool other = name != "dir" && name != "lost+found";
    EXPECT_EQ(entry["kind"], other ? "other" : "directory") << name;
    if (other) {
      EXPECT_EQ(entry["size"], 0) << name;
      EXPECT_TRUE(entry["modifiedMs"].is_null()) << name;
      EXPECT_EQ(entry["identity"], "") << name;
      EXPECT_EQ(entry["revision"], "") << name;
    }
  }
  // A subdirectory shows names with the staging prefix.
  EXPECT_EQ(names(ok_value(client.scoped({{"List", {{"path", "dir"}, {"limit", 10}}}}))),
            (std::vector<std::string>{".zelk-file-staging-sub", "file", "twice_too"}));
  // Pages: the smallest names after `after`.
  EXPECT_EQ(names(ok_value(client.scoped({{"List", {{"path", ""}, {"after", "chain2"}, {"limit", 3}}}}))),
            (std::vector<std::string>{"dangling", "dir", "in_link"}));
  // Continuing after the last name is an empty page and not an error.
  EXPECT_EQ(names(ok_value(client.scoped({{"List", {{"path", ""}, {"after", "twice"}, {"limit", 3}}}}))),
            std::vector<std::string>{});
  // A null "after" counts as absent, so the page starts at the first name.
  EXPECT_EQ(names(ok_value(client.scoped({{"List", {{"path", ""}, {"after", nullptr}, {"limit", 1}}}}))),
            std::vector<std::string>{"abs_out"});
  // The values just outside the accepted range; pages of 1 and of 1024 are served above.
  for (int limit : {0, 1025}) {
    EXPECT_EQ(error_text(client.scoped({{"List", {{"path", ""}, {"limit", limit}}}})),
              "InvalidInput: invalid page size");
  }
  EXPECT_EQ(error_text(client.scoped({{"List", {{"path", "dir/file"}, {"limit", 5}}}})),
            "NotADirectory: Not a directory (os error 20)");
  EXPECT_EQ(error_text(client.scoped({{"Stat", {{"path", "nothing"}}}})),
            "NotFound: No such file or directory (os error 2)");
}

TEST_F(PathsTest, ListingAPageOfAThousandNames) {
  make_dir(data("many"));
  // Four digits with leading zeros make the order of the names equal to the order of the numbers.
  for (int i = 0; i < 1500; ++i) write_file(data(fmt::format("many/{:04}", i)), "");
  start();
  auto client = peer();
  std::optional<std::string> after;
  int seen = 0;
  for (;;) {
    json request = {{"List", {{"path", "many"}, {"limit", 1024}}}};
    if (after) request["List"]["after"] = *after;
    auto page = ok_value(client.scoped(request));
    // seen is both the count and the next name expected, so a gap, a repeat or a wrong order
    // between pages shows up at once.
    for (const auto& entry : page) EXPECT_EQ(entry["name"], fmt::format("{:04}", seen++));
    // The first page holds 0000 to 1023 and the second, asked for after "1023", the remaining 476,
    // which is short and ends the loop.
    if (page.size() < 1024) break;
    after = page.back()["name"];
  }
  EXPECT_EQ(seen, 1500);
}

TEST_F(PathsTest, ReadingAFile) {
  make_dir(data("dir"));
  std::string content(100000, 'x');
  // A period of 251 does not line up with powers of two: the byte at 65536 is 25 and not 0, so a
  // block read from the wrong offset is noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  write_file(data("dir/big"), content);
  start();
  auto client = peer();
  // The refused open leaves the connection fresh, so the next OpenRead can use it.
  EXPECT_EQ(error_text(client.scoped({{"OpenRead", {{"path", "dir"}}}})), "InvalidInput: not a regular file");
  auto entry = ok_value(client.scoped({{"OpenRead", {{"path", "dir/big"}}}}));
  EXPECT_EQ(entry["size"], 100000);
  auto bytes = [&](std::uint64_t offset, std::uint64_t size) {
    return ok_value(client.scoped({{"Read", {{"offset", offset}, {"size", size}}}})).get<std::vector<int>>();
  };
  auto expected = [&](std::size_t offset, std::size_t size) {
    std::vector<int> out;
    // Clamps at the end of the content: 100 bytes asked for at 99990 come to 10.
    for (std::size_t i = offset; i < std::min(content.size(), offset + size); ++i) {
      // Values above 127 may be negative as char, while the reply carries them as 128 to 250.
      out.push_back(static_cast<unsigned char>(content[i]));
    }
    return out;
  };
  EXPECT_EQ(bytes(0, 65536), expected(0, 65536));
  EXPECT_EQ(bytes(99990, 100), expected(99990, 100));
  EXPECT_EQ(bytes(5, 0), std::vector<int>{});
  // At the end, past it, and out to where file offsets end and beyond.
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  // 2^63 is one past the largest signed 64-bit file offset. Starting at kTop - 65536, a read of
  // 65536 bytes ends exactly there; from kTop - 10 it would run over. The last value is the
  // largest the request can carry, where adding a size would wrap around.
  for (std::uint64_t offset : {std::uint64_t{100000}, std::uint64_t{200000}, kTop - 65536, kTop - 10, kTop - 1, kTop,
                               ~std::uint64_t{0}}) {
    for (std::uint64_t size : {0, 10, 65536}) {
      EXPECT_EQ(bytes(offset, size), std::vector<int>{}) << offset << " " << size;
    }
  }
  // One byte above the largest read is refused whatever the offset, even where there would be
  // nothing to read.
  for (std::uint64_t offset : {std::uint64_t{0}, kTop - 1, ~std::uint64_t{0}}) {
    EXPECT_EQ(error_text(client.scoped({{"Read", {{"offset", offset}, {"size", 65537}}}})),
              "InvalidInput: invalid reader command");
  }
  // Once a file is open the connection takes reads; requests that belong to other states are
  // refused.
  for (const json& request : {json("Abort"), json("Commit"), json{{"Stat", {{"path", ""}}}}}) {
    EXPECT_EQ(error_text(client.scoped(request)), "InvalidInput: invalid reader command") << request.dump();
  }
  EXPECT_EQ(bytes(1, 2), expected(1, 2));  // the reader stays open
}

TEST_F(PathsTest, FreshStateRefusals) {
  start();
  auto client = peer();
  // These belong to an open reader, a staged write or some other state. Generation is refused here
  // because it comes inside a scoped call, while wait_until_serving() sends it bare. The same
  // connection goes through the whole list, so each refusal must leave it fresh.
  for (const json& request :
       {json{{"Generation", json::object()}}, json{{"Read", {{"offset", 0}, {"size", 1}}}},
        json{{"Write", {{"data", json::array()}}}}, json{{"StageMkdir", {{"path", "a"}}}},
        json{{"StageBeginWrite", {{"path", "a"}}}}, json{{"StagePublishChild", {{"path", "a"}}}}, json("Commit"),
        json{{"CommitBefore", {{"unix_ms", 1}}}}, json("Abort")}) {
    EXPECT_EQ(error_text(client.scoped(request)), "InvalidInput: invalid operation for fresh IPC connection")
        << request.dump();
  }
}

TEST_F(PathsTest, MkdirDeleteRename) {
  make_dir(data("dir"));
  write_file(data("dir/file"), "inside");
  write_file(data("other"), "other");
  start();
  auto client = peer();
  EXPECT_EQ(ok_value(client.scoped({{"Mkdir", {{"path", "dir/new"}}}})), nullptr);
  struct stat st{};
  ASSERT_EQ(::stat(data("dir/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The new directory belongs to the account given as --run-uid, not to the user id the client
  // connected with.
  EXPECT_EQ(st.st_uid, kRunUid);
  EXPECT_EQ(error_text(client.scoped({{"Mkdir", {{"path", "dir/new"}}}})),
            "AlreadyExists: File exists (os error 17)");
  // Both paths mean /data itself and hold no last component that could be created.
  EXPECT_EQ(error_text(client.scoped({{"Mkdir", {{"path", ""}}}})), kComponent);
  EXPECT_EQ(error_text(client.scoped({{"Mkdir", {{"path", "/"}}}})), kComponent);

  // Delete: kind and identity must match, or nothing is removed.
  EXPECT_EQ(error_text(client.scoped({{"Delete", {{"path", "dir/file"}, {"directory", true}}}})),
            "InvalidInput: file/directory mismatch");
  EXPECT_EQ(error_text(client.scoped({{"Delete", {{"path", "dir/new"}, {"directory", false}}}})),
            "InvalidInput: file/directory mismatch");
  EXPECT_EQ(error_text(client.scoped({{"Delete", {{"path", "dir/file"}, {"directory", false}, {"expected", "1:2"}}}})),
            "InvalidData: file identity or revision changed");
  EXPECT_EQ(read_file(data("dir/file")), "inside");
  // At this point dir still holds file and new, since the deletions above were refused.
  EXPECT_EQ(error_text(client.scoped({{"Delete", {{"path", "dir"}, {"directory", true}}}})),
            "DirectoryNotEmpty: Directory not empty (os error 39)");
  // The identity a Stat reported can be handed back unchanged as the expected one.
  auto identity = ok_value(client.scoped({{"Stat", {{"path", "dir/file"}}}}))["identity"];
  EXPECT_EQ(ok_value(client.scoped({{"Delete", {{"path", "dir/file"}, {"directory", false}, {"expected", identity}}}})),
            nullptr);
  EXPECT_NE(::stat(data("dir/file").c_str(), &st), 0);
  EXPECT_EQ(ok_value(client.scoped({{"Delete", {{"path", "dir/new"}, {"directory", true}}}})), nullptr);

  // Rename never replaces.
  write_file(data("a"), "a");
  EXPECT_EQ(error_text(client.scoped({{"Rename", {{"from", "a"}, {"to", "other"}}}})),
            "AlreadyExists: File exists (os error 17)");
  EXPECT_EQ(read_file(data("a")), "a");
  EXPECT_EQ(read_file(data("other")), "other");
  // A free target name in another directory is accepted, so the refusal above was due to the
  // existing file.
  EXPECT_EQ(ok_value(client.scoped({{"Rename", {{"from", "a"}, {"to", "dir/b"}}}})), nullptr);
  EXPECT_EQ(read_file(data("dir/b")), "a");
  EXPECT_EQ(error_text(client.scoped({{"Rename", {{"from", "dir/b"}, {"to", kStaging + std::string("/b")}}}})),
            kReserved);
}

// A directory and a symbolic link to the outside trade places all the time
// while the client works through the path; nothing may ever reach outside.
TEST_F(PathsTest, SwappingALinkIntoThePathNeverEscapes) {
  make_dir(data("swap"));
  write_file(data("swap/f"), "inside");
  // The same file name exists on both sides, so a lookup that follows the link finds a file and
  // would return its content.
  write_file(outside("f"), "SECRET");
  ASSERT_EQ(::symlink("/outside", data("swap_other").c_str()), 0);
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    int data_fd = ::open(data("").c_str(), O_DIRECTORY | O_RDONLY);
    // The exchange is atomic: a lookup of "swap" meets either the directory or the link, not a
    // missing name.
    while (!stop) {
      ::renameat2(data_fd, "swap", data_fd, "swap_other", RENAME_EXCHANGE);
      ++swaps;
    }
    ::close(data_fd);
  });
  auto client = peer();
  int reads = 0, writes = 0;
  for (int i = 0; i < 300; ++i) {
    auto stat = client.scoped({{"Stat", {{"path", "swap/f"}}}});
    if (stat.contains("Ok")) {
      EXPECT_EQ(stat["Ok"]["size"], 6);
    }
    // A successful OpenRead or BeginWrite ties up its connection, so each round uses new ones and
    // keeps client fresh for Stat and Mkdir.
    auto reader = peer();
    if (reader.scoped({{"OpenRead", {{"path", "swap/f"}}}}).contains("Ok")) {
      auto bytes = ok_value(reader.scoped({{"Read", {{"offset", 0}, {"size", 100}}}}));
      // The content settles which file was opened, since "inside" and "SECRET" are both six bytes
      // long.
      EXPECT_EQ(bytes, json::parse("[105,110,115,105,100,101]"));  // "inside"
      ++reads;
    }
    auto writer = peer();
    if (writer.scoped({{"BeginWrite", {{"path", "swap/f"}, {"mode", "Replace"}}}}).contains("Ok")) {
      // Writes the text the file already had, so reads in later rounds can expect the same bytes.
      ok_value(writer.scoped({{"Write", {{"data", json::parse("[105,110,115,105,100,101]")}}}}));
      // A swap after BeginWrite may make the commit fail. That is a permitted outcome, so only
      // successes are counted.
      if (writer.scoped("Commit").contains("Ok")) ++writes;
    }
    // Either outcome is accepted here; an escape would show as an extra name in the count of the
    // outside directory below. The round number keeps the names distinct.
    auto made = client.scoped({{"Mkdir", {{"path", "swap/d" + std::to_string(i)}}}});
    (void)made;
  }
  // The swapping has to end before the checks, which need a tree at rest.
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(read_file(outside("f")), "SECRET");
  EXPECT_EQ(read_file(outside("secret")), "SECRET");
  DIR* dir = ::opendir((data_->root_dir() + "/outside").c_str());
  ASSERT_NE(dir, nullptr);
  int names = 0;
  while (dirent* item = ::readdir(dir)) names += std::string(item->d_name) != "." && std::string(item->d_name) != "..";
  ::closedir(dir);
  EXPECT_EQ(names, 2);  // f and secret only
  // If no request had ever got through, the race would have proved nothing, so at least one read
  // and one write must succeed.
  EXPECT_GT(reads, 0);
  EXPECT_GT(writes, 0);
  RecordProperty("reads", reads);
  RecordProperty("writes", writes);
}

// Another process keeps exchanging two files' names while the client deletes
// one of them by its identity: the file removed is always the one named by
// the identity, or nothing is removed.
TEST_F(PathsTest, DeleteWithAnIdentityRemovesOnlyThatFile) {
  make_dir(data("race"), 0777);
  write_file(data("race/a"), "a");
  write_file(data("race/b"), "b");
  start();
  auto client = peer();
  auto inode_at = [&](const char* name) -> std::optional<ino_t> {
    struct stat st{};
    if (::stat(data(std::string("race/") + name).c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
  };
  int deleted = 0, refused = 0;
  for (int i = 0; i < 100; ++i) {
    // A successful deletion in the round before leaves one file, under either name, so whichever
    // name is missing is filled again.
    if (!inode_at("a")) write_file(data("race/a"), "a");
    if (!inode_at("b")) write_file(data("race/b"), "b");
    // Both inodes are noted before the swapping starts: the one at "a" is to be deleted, the one
    // at "b" must survive.
    auto checked = ok_value(client.scoped({{"Stat", {{"path", "race/a"}}}}));
    ino_t other = *inode_at("b");
    std::atomic<bool> stop{false};
    // The exchange needs both names, so once one file is deleted the calls fail and the survivor
    // keeps its place.
    std::thread swapper([&] {
      int dir = ::open(data("race").c_str(), O_DIRECTORY | O_RDONLY);
      while (!stop) ::renameat2(dir, "a", dir, "b", RENAME_EXCHANGE);
      ::close(dir);
    });
    auto reply = client.scoped({{"Delete", {{"path", "race/a"}, {"directory", false}, {"expected", checked["identity"]}}}});
    // Stopped and joined before the names are looked up; a swap between the two lookups could show
    // one inode twice.
    stop = true;
    swapper.join();
    std::vector<ino_t> left;
    for (const char* name : {"a", "b"}) {
      if (auto ino = inode_at(name)) left.push_back(*ino);
    }
    if (reply.contains("Ok")) {
      ++deleted;
      // The survivor is compared by inode because the exchanges may have left it under either
      // name.
      EXPECT_EQ(left, std::vector<ino_t>{other}) << i;
    } else {
      ++refused;
      EXPECT_EQ(error_text(reply), "InvalidData: file identity or revision changed") << i;
      // A refusal must leave both files in place, under whichever names.
      EXPECT_EQ(left.size(), 2u) << i;
    }
    // Holds after both outcomes: neither a deletion nor a refusal may leave an entry in the
    // staging directory.
    EXPECT_TRUE(staging_names().empty()) << i;
  }
  // Recorded and not asserted, because the split between the two outcomes depends on timing.
  RecordProperty("deleted", deleted);
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace quillet::testing
