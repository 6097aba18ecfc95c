// Staged writes and the staging directory, against the running executor.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "files_fixture.hpp"

namespace quillet::testing {
namespace {

const std::string kWriterRefused = "InvalidInput: writer command or size invalid";

// A failed stat is recorded as a test failure with the path, and the caller goes on with a zeroed
// structure.
struct stat stat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Returns the raw attribute bytes, which is enough to compare two files. Every failure gives an
// empty string, including the usual one of a file without an ACL.
std::string acl_of(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

using WriterTest = FilesTest;

TEST_F(WriterTest, CreateNewPublishesAWholeFile) {
  make_dir(data("dir"));
  write_file(data("dir/taken"), "old");
  start();
  auto client = peer();
  // The taken name is refused at the begin, before anything is staged, and the connection can be
  // used for the next begin.
  EXPECT_EQ(error_text(client.scoped(begin("dir/taken", "CreateNew"))), "AlreadyExists: entity already exists");
  EXPECT_TRUE(staging_names().empty());

  EXPECT_EQ(ok_value(client.scoped(begin("dir/new", "CreateNew"))), nullptr);
  // The begin alone already creates the staged entry, before any data arrives.
  EXPECT_EQ(staging_names().size(), 1u);
  EXPECT_EQ(ok_value(client.scoped(write("hello, "))), nullptr);
  struct stat st{};
  EXPECT_NE(::stat(data("dir/new").c_str(), &st), 0);  // nothing visible before the commit
  EXPECT_EQ(ok_value(client.scoped(write("world"))), nullptr);
  auto entry = ok_value(client.scoped("Commit"));
  EXPECT_EQ(entry["name"], "new");
  EXPECT_EQ(entry["kind"], "file");
  // Both writes count: "hello, " has 7 bytes and "world" has 5.
  EXPECT_EQ(entry["size"], 12);
  EXPECT_EQ(read_file(data("dir/new")), "hello, world");
  st = stat_of(data("dir/new"));
  EXPECT_EQ(st.st_uid, kRunUid);
  // The mask cuts off the file type and keeps the permission and special bits. A new file is
  // private to the executor's account.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The revision in the commit reply is that of the published file, so a client can use it for its
  // next IfRevision without a Stat in between.
  EXPECT_EQ(entry["revision"], ok_value(client.scoped({{"Stat", {{"path", "dir/new"}}}}))["revision"]);
  EXPECT_TRUE(staging_names().empty());
  // The connection is fresh again.
  EXPECT_EQ(ok_value(client.scoped({{"Stat", {{"path", "dir/taken"}}}}))["size"], 3);
}

TEST_F(WriterTest, IfRevisionPublishesOnlyOverTheRevisionItSaw) {
  write_file(data("f"), "one");
  write_file(data("twice"), "x");
  // The second name raises the link count to two, which the last refusal in this test depends on.
  ASSERT_EQ(::link(data("twice").c_str(), data("twice2").c_str()), 0);
  start();
  auto client = peer();
  auto revision = ok_value(client.scoped({{"Stat", {{"path", "f"}}}}))["revision"];
  EXPECT_EQ(ok_value(client.scoped(begin("f", {{"IfRevision", revision}}))), nullptr);
  EXPECT_EQ(ok_value(client.scoped(write("two"))), nullptr);
  ok_value(client.scoped("Commit"));
  EXPECT_EQ(read_file(data("f")), "two");

  // Changed behind the writer's back: the commit fails and the change stays.
  revision = ok_value(client.scoped({{"Stat", {{"path", "f"}}}}))["revision"];
  EXPECT_EQ(ok_value(client.scoped(begin("f", {{"IfRevision", revision}}))), nullptr);
  EXPECT_EQ(ok_value(client.scoped(write("three"))), nullptr);
  // Written after the begin has accepted the revision, so only a second comparison at the commit
  // can notice it.
  write_file(data("f"), "changed outside");
  EXPECT_EQ(error_text(client.scoped("Commit")), kChanged);
  EXPECT_EQ(read_file(data("f")), "changed outside");
  EXPECT_TRUE(staging_names().empty());
  // The failed commit has ended the writer. The connection is back in its fresh state, where a
  // commit is no valid request.
  EXPECT_EQ(error_text(client.scoped("Commit")), "InvalidInput: invalid operation for fresh IPC connection");

  // The same stale revision is now refused at the begin, and a missing file gets the same answer
  // as a changed one.
  EXPECT_EQ(error_text(client.scoped(begin("f", {{"IfRevision", revision}}))), kChanged);
  EXPECT_EQ(error_text(client.scoped(begin("absent", {{"IfRevision", revision}}))), kChanged);
  // This revision belongs to another file and could not match, yet the link count is what gets
  // reported, so that check comes first.
  EXPECT_EQ(error_text(client.scoped(begin("twice", {{"IfRevision", revision}}))),
            "PermissionDenied: special or multiply-linked file is not accessible");
  EXPECT_TRUE(staging_names().empty());
}

TEST_F(WriterTest, ReplaceKeepsOwnerModeAndAcl) {
  write_file(data("shared"), "old", 0640);
  ASSERT_EQ(::chown(data("shared").c_str(), kOtherUid, kOtherUid), 0);
  // Adding a named user with rw also widens the ACL mask, which stat shows in place of the group
  // bits: 0640 reads as 0660 from here on. The mode to compare with must therefore be taken after
  // this step.
  ASSERT_EQ(run_command({"setfacl", "-m", fmt::format("u:{}:rw", kPeerUid), data("shared")}), 0);
  auto before = stat_of(data("shared"));
  auto acl = acl_of(data("shared"));
  // acl_of returns an empty string on failure, so without this check two failed reads would later
  // count as a preserved ACL.
  ASSERT_FALSE(acl.empty());
  write_file(data("plain"), "old", 0644);
  make_dir(data("dir"));
  start();
  auto client = peer();
  EXPECT_EQ(ok_value(client.scoped(begin("shared", "Replace"))), nullptr);
  EXPECT_EQ(ok_value(client.scoped(write("new content"))), nullptr);
  ok_value(client.scoped("Commit"));
  EXPECT_EQ(read_file(data("shared")), "new content");
  auto after = stat_of(data("shared"));
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
  // The executor runs under another account, so the new file gets this owner only because it is
  // handed over explicitly.
  EXPECT_EQ(after.st_uid, kOtherUid);
  EXPECT_EQ(after.st_gid, kOtherUid);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(acl_of(data("shared")), acl);

  // Replace without a target creates the file; a file without ACL stays without.
  EXPECT_EQ(ok_value(client.scoped(begin("fresh", "Replace"))), nullptr);
  // A commit without any write is valid and publishes an empty file.
  ok_value(client.scoped("Commit"));
  EXPECT_EQ(read_file(data("fresh")), "");
  // The mode can be sent as a bare string or as an object with a null value; both forms mean the
  // same.
  EXPECT_EQ(ok_value(client.scoped(begin("plain", {{"Replace", nullptr}}))), nullptr);
  ok_value(client.scoped("Commit"));
  EXPECT_EQ(acl_of(data("plain")), "");
  // The mode comes from the replaced file; a newly created one would have 0600.
  EXPECT_EQ(stat_of(data("plain")).st_mode & 07777, 0644u);
  EXPECT_EQ(error_text(client.scoped(begin("dir", "Replace"))),
            "InvalidInput: replacement target is not a regular file");
  EXPECT_TRUE(staging_names().empty());
}

// These targets pass the begin and are refused at the commit, after data has been staged. The old
// content must survive and the staged file must be gone.
TEST_F(WriterTest, SpecialTargetsAreNotReplaced) {
  write_file(data("setuid"), "s", 04755);
  write_file(data("sticky"), "t", 01644);
  write_file(data("capable"), "c", 0755);
  // The mode 0755 has no special bits, so the refusal of this file can come only from the
  // capability stored with it.
  ASSERT_EQ(run_command({"setcap", "cap_net_raw+ep", data("capable")}), 0);
  start();
  auto client = peer();
  struct Case {
    const char* name;
    std::string error;
  };
  for (const auto& c : {Case{"setuid", "Unsupported: cannot preserve special mode bits"},
                        Case{"sticky", "Unsupported: cannot preserve special mode bits"},
                        Case{"capable", "Unsupported: cannot preserve file capabilities"}}) {
    SCOPED_TRACE(c.name);
    auto before = read_file(data(c.name));
    EXPECT_EQ(ok_value(client.scoped(begin(c.name, "Replace"))), nullptr);
    EXPECT_EQ(ok_value(client.scoped(write("evil"))), nullptr);
    EXPECT_EQ(error_text(client.scoped("Commit")), c.error);
    // The staged text was complete by then, so unchanged content shows that the refusal came
    // before the rename.
    EXPECT_EQ(read_file(data(c.name)), before);
    EXPECT_TRUE(staging_names().empty());
  }
}

// Covers the size limit of one write and the requests a writer refuses. None of the refusals may
// end the write that is in progress.
TEST_F(WriterTest, WriteSizesAndRefusalsWhileWriting) {
  start();
  auto client = peer();
  EXPECT_EQ(ok_value(client.scoped(begin("f", "CreateNew"))), nullptr);
  EXPECT_EQ(ok_value(client.scoped(write(std::string(65536, 'a')))), nullptr);
  // 65536 bytes are the most one write may carry; a single byte more is refused as a whole.
  EXPECT_EQ(error_text(client.scoped(write(std::string(65537, 'b')))), kWriterRefused);
  // Apart from the nested begin, these are requests for other states of a connection. While a
  // writer is open they all get the same answer, whatever they ask for.
  for (const json& request : {json{{"Stat", {{"path", ""}}}}, json{{"OpenRead", {{"path", "f"}}}},
                              json{{"CommitBefore", {{"unix_ms", 99999999999999}}}}, json{{"Read", {{"offset", 0}, {"size", 1}}}},
                              json{{"Generation", json::object()}}, begin("g", "CreateNew")}) {
    EXPECT_EQ(error_text(client.scoped(request)), kWriterRefused) << request.dump();
  }
  EXPECT_EQ(ok_value(client.scoped(write("z"))), nullptr);  // the writer is still usable
  // 65536 bytes plus the one "z" make 65537, so nothing of the refused write has reached the file.
  EXPECT_EQ(ok_value(client.scoped("Commit"))["size"], 65537);
  EXPECT_EQ(read_file(data("f")), std::string(65536, 'a') + "z");

  EXPECT_EQ(ok_value(client.scoped(begin("g", "CreateNew"))), nullptr);
  EXPECT_EQ(ok_value(client.scoped(write("gone"))), nullptr);
  // An abort drops the staged data without publishing, so neither the target name nor a staged
  // entry remains.
  EXPECT_EQ(ok_value(client.scoped({{"Abort", nullptr}})), nullptr);
  struct stat st{};
  EXPECT_NE(::stat(data("g").c_str(), &st), 0);
  EXPECT_TRUE(staging_names().empty());
}

TEST_F(WriterTest, ADroppedConnectionLeavesNothingStaged) {
  start();
  {
    auto client = peer();
    EXPECT_EQ(ok_value(client.scoped(begin("f", "CreateNew"))), nullptr);
    EXPECT_EQ(ok_value(client.scoped(write("partial"))), nullptr);
    // Makes sure something really was staged, so that the empty directory found later means a
    // removal.
    EXPECT_EQ(staging_names().size(), 1u);
  }
  // The executor notices the closed connection in its own time, so the directory is polled, at
  // most 500 times 2 ms, or one second.
  for (int i = 0; i < 500 && !staging_names().empty(); ++i) ::usleep(2000);
  EXPECT_TRUE(staging_names().empty());
  struct stat st{};
  EXPECT_NE(::stat(data("f").c_str(), &st), 0);
}

// A reader on the test's side never sees a partly written file.
TEST_F(WriterTest, PublicationIsAtomic) {
  // Four full writes make one file, which gives a reader of unfinished data several states to
  // catch.
  const std::size_t kSize = 256 * 1024;
  write_file(data("f"), std::string(kSize, 'a'));
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> observed{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto content = read_file(data("f"));
      if (content.empty()) continue;  // between open attempts nothing is missing, but stay lenient on races of open
      // Each version consists of one repeated letter, so a short file or a mix of old and new
      // letters shows up as torn.
      bool uniform = content.size() == kSize && content.find_first_not_of(content[0]) == std::string::npos;
      if (!uniform) ++torn;
      ++observed;
    }
  });
  auto client = peer();
  for (int round = 0; round < 30; ++round) {
    // The file starts with a, so round 0 writes b and round 1 writes a again. Every commit changes
    // the letter, and a mix of two versions can be seen.
    char fill = round % 2 == 0 ? 'b' : 'a';
    ASSERT_EQ(ok_value(client.scoped(begin("f", "Replace"))), nullptr);
    for (std::size_t done = 0; done < kSize; done += 65536) {
      ASSERT_EQ(ok_value(client.scoped(write(std::string(65536, fill)))), nullptr);
    }
    ok_value(client.scoped("Commit"));
  }
  // The reader ends only when it sees this flag, so it has to be set before the join.
  stop = true;
  reader.join();
  // With no complete read the zero below would prove nothing.
  EXPECT_GT(observed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

// The rename has published the file when a second link to it appears; the
// failure found after that must say that something changed.
TEST_F(WriterTest, AFailureAfterPublicationIsAnAbortedConnection) {
  start();
  auto client = peer();
  // The race cannot be forced, so up to 50 rounds are tried and the first aborted commit ends the
  // loop.
  int aborted = 0;
  for (int attempt = 0; attempt < 50 && aborted == 0; ++attempt) {
    // Each round needs an unused name, because CreateNew refuses one that exists.
    std::string name = "race" + std::to_string(attempt);
    std::atomic<bool> linked{false};
    std::atomic<bool> stop{false};
    ASSERT_EQ(ok_value(client.scoped(begin(name, "CreateNew"))), nullptr);
    ASSERT_EQ(ok_value(client.scoped(write("data"))), nullptr);
    // The link call fails as long as the name does not exist, so its first success can come only
    // after the rename, ideally while the commit is still checking the file.
    std::thread linker([&] {
      std::string from = data(name);
      std::string to = data(name + ".link");
      while (!stop) {
        if (::link(from.c_str(), to.c_str()) == 0) {
          linked = true;
          break;
        }
      }
    });
    auto reply = client.scoped("Commit");
    // Ends the linker's loop even if no link was ever made; otherwise the join would not return.
    stop = true;
    linker.join();
    // The commit may end before the linker gets a turn: then this round
    // raced nothing and the next one tries again.
    if (!linked) {
      EXPECT_EQ(read_file(data(name)), "data");
      // Without a second link nothing disturbed the commit, so an error in this round is a real
      // failure.
      EXPECT_FALSE(reply.contains("Err")) << reply.dump();
      continue;
    }
    // Published in every case; the reply either saw the link or came too early.
    EXPECT_EQ(read_file(data(name)), "data");
    if (reply.contains("Err")) {
      // The same text comes with PermissionDenied when a begin refuses a linked file.
      // ConnectionAborted tells the client that the name has already been published.
      EXPECT_EQ(error_text(reply), "ConnectionAborted: special or multiply-linked file is not accessible");
      ++aborted;
    }
  }
  EXPECT_GT(aborted, 0);
}

// Fills the staging directory before the start with entries that differ in name, owner or mode,
// then compares what is left. Only entries that are right in all three may be removed.
TEST_F(WriterTest, RecoveryRemovesOnlyWhatItCanConfirm) {
  // The accepted form is 32 lower-case hexadecimal digits with a 4 as the thirteenth, the version
  // digit of a random UUID written without hyphens.
  const std::string v4 = "3f0e9a2b7c4d4e1f9a8b7c6d5e4f3a2b";
  const std::string foreign = "4a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d";
  const std::string loose = "5b2c3d4e5f6a4b7c8d9e0f1a2b3c4d5e";
  const std::string file = "6c3d4e5f6a7b4c8d9e0f1a2b3c4d5e6f";
  const std::string staging = data_->staging_dir();
  // The group is the same for every entry, so only the owner varies.
  auto own = [&](const std::string& path, std::uint32_t uid) { ASSERT_EQ(::chown(path.c_str(), uid, kRunGid), 0); };
  make_dir(staging + "/" + v4, 0700);
  // A nested directory with a file in it makes the removal go down the whole tree.
  make_dir(staging + "/" + v4 + "/sub", 0755);
  write_file(staging + "/" + v4 + "/sub/f", "left over");
  own(staging + "/" + v4, kRunUid);
  own(staging + "/" + v4 + "/sub", kRunUid);
  own(staging + "/" + v4 + "/sub/f", kRunUid);
  write_file(staging + "/" + file, "staged", 0600);
  own(staging + "/" + file, kRunUid);
  // Name and mode are right here, and only the owner is wrong.
  make_dir(staging + "/" + foreign, 0700);
  own(staging + "/" + foreign, kPeerUid);
  // The owner is right this time, but the mode is 0750 and not 0700.
  make_dir(staging + "/" + loose, 0750);
  own(staging + "/" + loose, kRunUid);
  // Owner and mode of these are the same as for the staged file that gets removed, so only the
  // form of the name keeps them.
  const std::vector<std::string> kept_names = {
      "3F0E9A2B7C4D4E1F9A8B7C6D5E4F3A2B",      // upper case
      "3f0e9a2b-7c4d-4e1f-9a8b-7c6d5e4f3a2b",  // hyphens
      "3f0e9a2b7c4d1e1f9a8b7c6d5e4f3a2b",      // version 1
      "cleanup-3f0e9a2b7c4d4e1f9a8b7c6d5e4f3a2b",
  };
  for (const auto& name : kept_names) {
    write_file(staging + "/" + name, "keep", 0600);
    own(staging + "/" + name, kRunUid);
  }
  start();
  auto names = staging_names();
  std::sort(names.begin(), names.end());
  // The tree under v4 and the plain staged file are left out of this list, so the comparison also
  // proves that they are gone.
  std::vector<std::string> expected = kept_names;
  expected.push_back(foreign);
  expected.push_back(loose);
  // Directory order is arbitrary, so both lists are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  executor_->signal(SIGTERM);
  // The executor has ended before its error output is read, so all its messages are there.
  ASSERT_EQ(executor_->wait(), 0);
  const std::string reason = "staging entry ownership is not confirmed";
  EXPECT_NE(executor_->error_output().find(fmt::format("保留无法确认的暂存项 {}：{}\n", foreign, reason)),
            std::string::npos)
      << executor_->error_output();
  EXPECT_NE(executor_->error_output().find(fmt::format("保留无法确认的暂存项 {}：{}\n", loose, reason)),
            std::string::npos);
  // What a move through the quarantine left behind is kept and reported.
  EXPECT_NE(executor_->error_output().find(
                "保留无法确认的暂存项 cleanup-3f0e9a2b7c4d4e1f9a8b7c6d5e4f3a2b：未完成的隔离移动\n"),
            std::string::npos)
      << executor_->error_output();
}

TEST_F(WriterTest, StagingDirectoryMustBeExclusive) {
  const std::string staging = data_->staging_dir();
  const std::string kLine = "文件执行器启动失败：";
  struct Case {
    const char* name;
    // Spoils the staging directory just before the launch; each round starts from a good one.
    std::function<void()> change;
    std::string message;
  };
  const std::string kExclusive = "staging directory must be owned exclusively by executor";
  // Owner and mode must both be exact: a sticky bit is refused just like group access. A missing
  // directory is reported and not created.
  const Case cases[] = {
      {"group bits", [&] { ASSERT_EQ(::chmod(staging.c_str(), 0750), 0); }, kExclusive},
      {"sticky", [&] { ASSERT_EQ(::chmod(staging.c_str(), 01700), 0); }, kExclusive},
      {"other owner", [&] { ASSERT_EQ(::chown(staging.c_str(), kPeerUid, kRunGid), 0); }, kExclusive},
      {"missing", [&] { ASSERT_EQ(::rmdir(staging.c_str()), 0); }, "No such file or directory (os error 2)"},
      {"a link", [&] { ASSERT_EQ(::rmdir(staging.c_str()), 0); ASSERT_EQ(::symlink("dir", staging.c_str()), 0); },
       "links and child mounts are not accessible"},
  };
  // The target of the link has the right owner and mode, so a start that followed the link would
  // find nothing wrong with it.
  make_dir(data("dir"), 0700);
  ASSERT_EQ(::chown(data("dir").c_str(), kRunUid, kRunGid), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto [status, output] = run_to_exit(launch_options());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, kLine + c.message + "\n");
    // Back to a good staging directory.
    ::unlink(staging.c_str());
    ::rmdir(staging.c_str());
    // Of the two removals above, one fits what the case left behind and the other fails without
    // effect, so the directory can be made anew here.
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    ASSERT_EQ(::chown(staging.c_str(), kRunUid, kRunGid), 0);
  }

  // A second executor on the same generation stops at the lock.
  start();
  // The second listener gets a directory of its own, apart from the socket the running executor
  // uses.
  ASSERT_EQ(::mkdir((data_->work_dir() + "/second").c_str(), 0755), 0);
  auto second_listener = make_unix_listener(data_->work_dir() + "/second");
  auto options = launch_options();
  // Apart from the socket the two launches are the same, so the staging lock is what stops the
  // second. Error 11 is EAGAIN: it gives up at once and does not wait for the first to end.
  options.activation_fd = second_listener.fd;
  auto [status, output] = run_to_exit(options);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, kLine + "Resource temporarily unavailable (os error 11)\n");
}

}  // namespace
}  // namespace quillet::testing
