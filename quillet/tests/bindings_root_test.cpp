// Bound directories, instance scopes, quarantine removal and directory
// transactions, against the running executor.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "files_fixture.hpp"

namespace quillet::testing {
namespace {

// An empty path asks for the proof of the root directory itself.
json proof_request(const std::string& path) { return {{"DirectoryProof", {{"path", path}}}}; }
// The parent argument is the proof of the directory that will hold the new one, and it must still
// match when the request is served.
json create_bound(const std::string& path, const json& parent) {
  return {{"CreateBoundDirectory", {{"path", path}, {"parent", parent}}}};
}
json remove_bound(const std::string& path, const json& proof) {
  return {{"RemoveBoundDirectory", {{"path", path}, {"proof", proof}}}};
}
// Wraps a request so that it runs inside the directory named by root. The first one that succeeds
// ties the connection to that directory, and later requests are then sent without the wrapper.
json instance(const std::string& root, const json& proof, const json& request) {
  return {{"Instance", {{"root", root}, {"proof", proof}, {"request", request}}}};
}

class BindingsTest : public FilesTest {
 protected:
  // A bound directory "inst" beneath /data, and its proof.
  json bind_instance(Client& client, const std::string& name = "inst") {
    // Both requests go out without an Instance wrapper, so the connection is still untied
    // afterwards and the test chooses the request that ties it.
    auto parent = ok_value(client.scoped(proof_request("")));
    return ok_value(client.scoped(create_bound(name, parent)));
  }
};

TEST_F(BindingsTest, ProofsAndBoundDirectories) {
  write_file(data("file"), "x");
  start();
  auto client = peer();
  auto root = ok_value(client.scoped(proof_request("")));
  struct statx stx{};
  ASSERT_EQ(::statx(AT_FDCWD, data_->data_dir().c_str(), 0, STATX_BTIME, &stx), 0);
  // statx reports in the mask which fields it filled. Without this check a file system lacking
  // creation times would make the comparison below meaningless.
  ASSERT_TRUE(stx.stx_mask & STATX_BTIME);
  EXPECT_EQ(root["identity"], fmt::format("{}:{}", data_->dev(), data_->ino()));
  // The nanoseconds are padded to nine digits, so 5 seconds and 42 nanoseconds read "5.000000042".
  EXPECT_EQ(root["birth"], fmt::format("{}.{:09}", stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec));
  // The directory open itself refuses a file.
  EXPECT_EQ(error_text(client.scoped(proof_request("file"))), "NotADirectory: Not a directory (os error 20)");

  auto proof = ok_value(client.scoped(create_bound("inst", root)));
  // A proof is repeatable: asking for it later gives the value that creation returned.
  EXPECT_EQ(ok_value(client.scoped(proof_request("inst"))), proof);
  struct stat st{};
  ASSERT_EQ(::stat(data("inst").c_str(), &st), 0);
  // The new directory is owned by the caller's uid but carries the executor's group.
  EXPECT_EQ(st.st_uid, kPeerUid);
  EXPECT_EQ(st.st_gid, kRunGid);
  EXPECT_EQ(error_text(client.scoped(create_bound("inst", root))), "AlreadyExists: File exists (os error 17)");
  EXPECT_TRUE(staging_names().empty());
  // The parent's proof must be current.
  auto stale = root;
  // A well-formed time that does not match the directory. The stat below shows that the refusal
  // came before anything was created.
  stale["birth"] = "1.000000000";
  EXPECT_EQ(error_text(client.scoped(create_bound("other", stale))), kChanged);
  EXPECT_NE(::stat(data("other").c_str(), &st), 0);

  // Removed and created again: a new proof, and the old one is refused.
  EXPECT_EQ(ok_value(client.scoped(remove_bound("inst", proof))), 1);
  auto again = ok_value(client.scoped(create_bound("inst", root)));
  // A file system may reuse the inode number for the new directory, so device and inode alone
  // could repeat; the creation time tells the two apart.
  EXPECT_NE(again, proof);
  EXPECT_EQ(error_text(client.scoped(instance("inst", proof, {{"Stat", {{"path", ""}}}}))), kChanged);
  EXPECT_EQ(error_text(client.scoped(remove_bound("inst", proof))), kChanged);
  auto no_birth = again;
  // A proof without a creation time gets its own error and not the one for a changed directory,
  // although identity still matches.
  no_birth["birth"] = nullptr;
  EXPECT_EQ(error_text(client.scoped(remove_bound("inst", no_birth))),
            "Unsupported: 目录没有可用于长期清理的创建时间");
  EXPECT_EQ(ok_value(client.scoped(remove_bound("inst", again))), 1);
  EXPECT_TRUE(staging_names().empty());
}

TEST_F(BindingsTest, InstanceScope) {
  start();
  auto client = peer();
  auto proof = bind_instance(client);
  // Both spellings name the authorization root, which is refused as an instance even with a valid
  // proof of another directory.
  for (const char* root : {"", "/"}) {
    EXPECT_EQ(error_text(client.scoped(instance(root, proof, {{"Stat", {{"path", ""}}}}))),
              "PermissionDenied: 实例根须为可核实的独立工作目录，不能使用文件授权根");
  }
  auto no_birth = proof;
  // Here the field is absent altogether, and the refusal is the same as for the root.
  no_birth.erase("birth");
  EXPECT_EQ(error_text(client.scoped(instance("inst", no_birth, {{"Stat", {{"path", ""}}}}))),
            "PermissionDenied: 实例根须为可核实的独立工作目录，不能使用文件授权根");
  // Requests that may not be wrapped: those that continue an open file or transaction, those about
  // proofs and versions, and a second Instance. None of these failures ties the connection, since
  // the valid request after the loop still succeeds.
  for (const json& nested : {json{{"Read", {{"offset", 0}, {"size", 1}}}}, json{{"Write", {{"data", json::array()}}}},
                             json("Commit"), json{{"DirectoryProof", {{"path", ""}}}},
                             json{{"InstanceVersion", json::object()}},
                             instance("inst", proof, {{"Stat", {{"path", ""}}}})}) {
    EXPECT_EQ(error_text(client.scoped(instance("inst", proof, nested))), "InvalidInput: 实例作用域或执行器操作无效")
        << nested.dump();
  }

  // The root may be given with a leading slash. This success ties the connection, and the instance
  // directory reports itself as ".".
  auto root = ok_value(client.scoped(instance("/inst", proof, {{"Stat", {{"path", ""}}}})));
  EXPECT_EQ(root["name"], ".");
  // Once tied, the connection refuses another Instance request even when root and proof are the
  // same.
  EXPECT_EQ(error_text(client.scoped(instance("inst", proof, {{"Stat", {{"path", ""}}}}))),
            "InvalidInput: 实例作用域或执行器操作无效");
  EXPECT_EQ(ok_value(client.scoped({{"DirectoryBindingVersion", json::object()}})), "1");
  EXPECT_EQ(error_text(client.scoped(remove_bound("inst", proof))), "InvalidInput: 实例作用域不支持宿主目录维护");
  // Paths inside the instance must be relative, unlike the root of the Instance request, where
  // "/inst" was accepted.
  EXPECT_EQ(error_text(client.scoped({{"Stat", {{"path", "/x"}}}})), "InvalidInput: invalid relative path component");

  // What is made inside belongs to the caller account.
  EXPECT_EQ(ok_value(client.scoped({{"Mkdir", {{"path", "sub"}}}})), nullptr);
  EXPECT_EQ(ok_value(client.scoped({{"BeginWrite", {{"path", "sub/f"}, {"mode", "CreateNew"}}}})), nullptr);
  EXPECT_EQ(ok_value(client.scoped({{"Write", {{"data", bytes_of("hi")}}}})), nullptr);
  ok_value(client.scoped("Commit"));
  struct stat st{};
  ASSERT_EQ(::stat(data("inst/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kPeerUid);
  ASSERT_EQ(::stat(data("inst/sub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kPeerUid);
  EXPECT_EQ(read_file(data("inst/sub/f")), "hi");
  // Replace would overwrite without a condition. CreateNew and IfRevision are the modes accepted
  // inside an instance in this test.
  EXPECT_EQ(error_text(client.scoped({{"BeginWrite", {{"path", "sub/f"}, {"mode", "Replace"}}}})),
            "InvalidInput: 实例操作不支持无条件覆盖");

  // Publication with a deadline.
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(ok_value(client.scoped({{"BeginWrite", {{"path", "late"}, {"mode", "CreateNew"}}}})), nullptr);
  // The deadline is one second in the past, so the commit is refused and the name stays absent.
  // The refusal also ends the writer, because the next BeginWrite on this connection is accepted.
  EXPECT_EQ(error_text(client.scoped({{"CommitBefore", {{"unix_ms", now_ms - 1000}}}})),
            "PermissionDenied: 实例上传的发布许可已到期，未发布");
  EXPECT_NE(::stat(data("inst/late").c_str(), &st), 0);
  EXPECT_EQ(ok_value(client.scoped({{"BeginWrite", {{"path", "early"}, {"mode", "CreateNew"}}}})), nullptr);
  // Ten minutes ahead, so that a slow run does not reach the deadline.
  EXPECT_EQ(ok_value(client.scoped({{"CommitBefore", {{"unix_ms", now_ms + 600000}}}}))["name"], "early");
  write_file(data("inst/early2"), "x");
  auto revision = ok_value(client.scoped({{"Stat", {{"path", "early2"}}}}))["revision"];
  // The matching revision lets the overwrite begin, but a commit with a deadline is limited to new
  // files. The empty staging list below shows that the refused upload was discarded.
  EXPECT_EQ(ok_value(client.scoped({{"BeginWrite", {{"path", "early2"}, {"mode", {{"IfRevision", revision}}}}}})),
            nullptr);
  EXPECT_EQ(error_text(client.scoped({{"CommitBefore", {{"unix_ms", now_ms + 600000}}}})),
            "InvalidInput: 到期发布仅允许实例上传新文件");
  EXPECT_TRUE(staging_names().empty());

  // A file that gets a second link while open is no longer read.
  write_file(data("inst/r"), "read me");
  // A second connection is used because the first is already tied and would refuse the Instance
  // wrapper.
  auto reader = peer();
  ok_value(reader.scoped(instance("inst", proof, {{"OpenRead", {{"path", "r"}}}})));
  EXPECT_EQ(ok_value(reader.scoped({{"Read", {{"offset", 0}, {"size", 4}}}})), bytes_of("read"));
  // The new name lies outside the instance but leads to the same inode. The same range that was
  // just read is now refused, so the link count is checked for each of these reads and not merely
  // at opening.
  ASSERT_EQ(::link(data("inst/r").c_str(), data("r2").c_str()), 0);
  EXPECT_EQ(error_text(reader.scoped({{"Read", {{"offset", 0}, {"size", 4}}}})), "PermissionDenied: 在途文件已出现硬链接");
}

TEST_F(BindingsTest, AnInstanceDirectoryMovedAwayFailsTheNextRequest) {
  start();
  auto client = peer();
  auto proof = bind_instance(client);
  EXPECT_EQ(ok_value(client.scoped(instance("inst", proof, {{"BeginWrite", {{"path", "f"}, {"mode", "CreateNew"}}}}))),
            nullptr);
  // The rename leaves the directory and its inode intact, but the bound path no longer leads
  // anywhere, hence NotFound for the next request.
  ASSERT_EQ(::rename(data("inst").c_str(), data("moved").c_str()), 0);
  EXPECT_EQ(error_text(client.scoped({{"Write", {{"data", bytes_of("x")}}}})),
            "NotFound: No such file or directory (os error 2)");
  ASSERT_EQ(::mkdir(data("inst").c_str(), 0755), 0);  // another directory at the path
  // The path resolves again but to a different directory, so the error turns from NotFound into a
  // failed proof.
  EXPECT_EQ(error_text(client.scoped({{"Write", {{"data", bytes_of("x")}}}})), kChanged);
  // The re-check refuses before the writer is touched; it stays staged.
  EXPECT_EQ(error_text(client.scoped("Commit")), kChanged);
  EXPECT_EQ(error_text(client.scoped({{"Stat", {{"path", ""}}}})), kChanged);
  EXPECT_EQ(staging_names().size(), 1u);
  client.close();
  // The executor notices the closed connection in its own time, so the test polls for up to 500
  // times 2 ms, about one second.
  for (int i = 0; i < 500 && !staging_names().empty(); ++i) ::usleep(2000);
  EXPECT_TRUE(staging_names().empty());

  auto other = peer();
  // The old proof works under the new name because it describes the directory and not its path.
  EXPECT_EQ(ok_value(other.scoped(instance("moved", proof, {{"BeginWrite", {{"path", "g"}, {"mode", "CreateNew"}}}}))),
            nullptr);
  ASSERT_EQ(::rename(data("moved").c_str(), data("gone").c_str()), 0);
  EXPECT_EQ(ok_value(other.scoped("Abort")), nullptr);  // Abort needs no re-check
  EXPECT_TRUE(staging_names().empty());
}

TEST_F(BindingsTest, ScopedDeleteAndRenameGoThroughQuarantine) {
  start();
  auto client = peer();
  auto proof = bind_instance(client);
  make_dir(data("inst/full"));
  write_file(data("inst/full/f"), "x");
  write_file(data("inst/a"), "a");
  write_file(data("inst/b"), "b");
  // This Stat serves to tie the connection; the requests below then run inside the instance
  // without a wrapper.
  ok_value(client.scoped(instance("inst", proof, {{"Stat", {{"path", ""}}}})));
  // A failed delete must leave the directory at its old path with its contents, which the next
  // check reads back.
  EXPECT_EQ(error_text(client.scoped({{"Delete", {{"path", "full"}, {"directory", true}}}})),
            "DirectoryNotEmpty: Directory not empty (os error 39)");
  EXPECT_EQ(read_file(data("inst/full/f")), "x");
  // "a" is a regular file, so claiming that it is a directory counts as a mismatch, like the wrong
  // expected value in the next request.
  EXPECT_EQ(error_text(client.scoped({{"Delete", {{"path", "a"}, {"directory", true}}}})), kChanged);
  EXPECT_EQ(error_text(client.scoped({{"Delete", {{"path", "a"}, {"directory", false}, {"expected", "1:1"}}}})),
            kChanged);
  // Rename does not replace an existing target; both files must keep their names and contents.
  EXPECT_EQ(error_text(client.scoped({{"Rename", {{"from", "a"}, {"to", "b"}}}})),
            "AlreadyExists: entity already exists");
  EXPECT_EQ(read_file(data("inst/a")), "a");
  EXPECT_EQ(read_file(data("inst/b")), "b");
  EXPECT_EQ(ok_value(client.scoped({{"Rename", {{"from", "a"}, {"to", "full/a"}}}})), nullptr);
  EXPECT_EQ(read_file(data("inst/full/a")), "a");
  EXPECT_EQ(ok_value(client.scoped({{"Delete", {{"path", "b"}, {"directory", false}}}})), nullptr);
  struct stat st{};
  EXPECT_NE(::stat(data("inst/b").c_str(), &st), 0);
  // Checked after refused and completed operations alike, so neither kind may leave quarantined or
  // staged entries behind.
  EXPECT_TRUE(cleanup_names().empty());
  EXPECT_TRUE(staging_names().empty());
}

class BudgetTest : public BindingsTest {
 protected:
  // For mke2fs, -N sets the number of inodes. The test creates more than 16,384 objects, and a
  // small scratch image could otherwise run out of them.
  ScratchData::Options scratch_options() override {
    ScratchData::Options options;
    options.mkfs_options = {"-N", "40000"};
    return options;
  }
};

TEST_F(BudgetTest, RemovalWithinTheBudgetOnly) {
  start();
  auto client = peer();
  auto root = ok_value(client.scoped(proof_request("")));
  auto big = ok_value(client.scoped(create_bound("big", root)));
  // The directory itself and 16,383 objects below it.
  make_dir(data("big/d"));
  // "big", "d" and these 16,382 files make 16,384 objects, exactly the budget. The file added next
  // is number 16,385 and tips it over.
  for (int i = 0; i < 16382; ++i) write_file(data(fmt::format("big/d/{}", i)), "");
  write_file(data("big/one-more"), "");
  EXPECT_EQ(error_text(client.scoped(remove_bound("big", big))), "InvalidInput: 目录清理条目数或深度超出预算");
  struct stat st{};
  // The refusal must come before anything is deleted, so the last file made is still there.
  EXPECT_EQ(::stat(data("big/d/16381").c_str(), &st), 0);
  ASSERT_EQ(::unlink(data("big/one-more").c_str()), 0);
  // One object fewer meets the budget exactly, and the answer is the full count including "big"
  // itself.
  EXPECT_EQ(ok_value(client.scoped(remove_bound("big", big))), 16384);
  EXPECT_NE(::stat(data("big").c_str(), &st), 0);
  EXPECT_TRUE(staging_names().empty());

  // A hard link or a depth beyond 64 levels is refused before anything moves.
  auto linked = ok_value(client.scoped(create_bound("linked", root)));
  write_file(data("linked/f"), "x");
  // The second link is outside the directory being removed, yet it is enough to refuse the whole
  // removal.
  ASSERT_EQ(::link(data("linked/f").c_str(), data("elsewhere").c_str()), 0);
  EXPECT_EQ(error_text(client.scoped(remove_bound("linked", linked))),
            "PermissionDenied: special or multiply-linked file is not accessible");
  EXPECT_EQ(read_file(data("linked/f")), "x");
  auto deep = ok_value(client.scoped(create_bound("deep", root)));
  std::string path = data("deep");
  // The path grows by one "/d" in each round, so after the loop it names the deepest directory, 65
  // levels below "deep". That is the one removed before the second attempt.
  for (int i = 0; i < 65; ++i) make_dir(path += "/d");
  EXPECT_EQ(error_text(client.scoped(remove_bound("deep", deep))), "InvalidInput: 目录清理条目数或深度超出预算");
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);  // 64 levels below are fine
  // The 64 remaining levels plus "deep" itself.
  EXPECT_EQ(ok_value(client.scoped(remove_bound("deep", deep))), 65);
  EXPECT_TRUE(staging_names().empty());
}

class NoBirthTest : public BindingsTest {
 protected:
  // For mke2fs, -I sets the inode size. Inodes of 128 bytes have no room for the ext4 creation
  // time, so proofs come back with a null birth.
  ScratchData::Options scratch_options() override {
    ScratchData::Options options;
    options.mkfs_options = {"-I", "128"};
    return options;
  }
};

TEST_F(NoBirthTest, DirectoriesWithoutCreationTime) {
  start();
  auto client = peer();
  auto root = ok_value(client.scoped(proof_request("")));
  EXPECT_TRUE(root["birth"].is_null());
  // Creation works without a creation time, but the resulting directory can serve neither as an
  // instance root nor as a target of bound removal.
  auto proof = ok_value(client.scoped(create_bound("inst", root)));
  EXPECT_TRUE(proof["birth"].is_null());
  EXPECT_EQ(error_text(client.scoped(instance("inst", proof, {{"Stat", {{"path", ""}}}}))),
            "PermissionDenied: 实例根须为可核实的独立工作目录，不能使用文件授权根");
  EXPECT_EQ(error_text(client.scoped(remove_bound("inst", proof))), "Unsupported: 目录没有可用于长期清理的创建时间");
}

using TransactionTest = BindingsTest;

TEST_F(TransactionTest, ANewTreeIsPublishedWhole) {
  start();
  auto client = peer();
  EXPECT_EQ(ok_value(client.scoped({{"BeginDirectory", {{"path", "tree"}}}})), nullptr);
  // The empty path would be the staged tree itself, which BeginDirectory has already made.
  EXPECT_EQ(error_text(client.scoped({{"StageMkdir", {{"path", ""}}}})), "InvalidInput: invalid relative path");
  EXPECT_EQ(error_text(client.scoped({{"Stat", {{"path", ""}}}})), "InvalidInput: invalid directory transaction command");
  EXPECT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", "sub"}}}})), nullptr);
  // Opens a writer inside the transaction. The next Commit ends this file and returns to the
  // transaction; a second Commit publishes the tree.
  EXPECT_EQ(ok_value(client.scoped({{"StageBeginWrite", {{"path", "sub/f"}}}})), nullptr);
  EXPECT_EQ(ok_value(client.scoped({{"Write", {{"data", bytes_of("leaf")}}}})), nullptr);
  // Staged files take no deadline. The refusal leaves the writer open, as the plain Commit that
  // follows succeeds.
  EXPECT_EQ(error_text(client.scoped({{"CommitBefore", {{"unix_ms", 99999999999999}}}})),
            "InvalidInput: writer command or size invalid");
  EXPECT_EQ(ok_value(client.scoped("Commit"))["name"], "f");
  struct stat st{};
  EXPECT_NE(::stat(data("tree").c_str(), &st), 0);  // nothing visible before the commit
  // Publishing single children needs a target that existed when the transaction began. The
  // transaction survives this error and can still be committed whole.
  EXPECT_EQ(error_text(client.scoped({{"StagePublishChild", {{"path", "sub"}}}})),
            "InvalidInput: merge directory did not exist at staging");
  EXPECT_EQ(ok_value(client.scoped("Commit")), nullptr);
  ASSERT_EQ(::stat(data("tree").c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(data("tree/sub/f")), "leaf");
  EXPECT_TRUE(staging_names().empty());

  // An existing target cannot be replaced.
  EXPECT_EQ(ok_value(client.scoped({{"BeginDirectory", {{"path", "tree"}}}})), nullptr);
  EXPECT_EQ(error_text(client.scoped("Commit")), "AlreadyExists: File exists (os error 17)");
  EXPECT_TRUE(staging_names().empty());
  EXPECT_EQ(ok_value(client.scoped({{"BeginDirectory", {{"path", ""}}}})), nullptr);
  EXPECT_EQ(error_text(client.scoped("Commit")), "InvalidInput: cannot replace the authorization root");
}

TEST_F(TransactionTest, ChildrenArePublishedIntoAnExistingDirectory) {
  make_dir(data("live"));
  write_file(data("live/taken"), "old");
  start();
  auto client = peer();
  EXPECT_EQ(ok_value(client.scoped({{"BeginDirectory", {{"path", "live"}}}})), nullptr);
  EXPECT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", "new"}}}})), nullptr);
  // The parent is staged first, then the directory below it; publishing "new" later carries both.
  EXPECT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", "new/deeper"}}}})), nullptr);
  // Staging does not collide with the live file of the same name. The conflict appears when the
  // child is published.
  EXPECT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", "taken"}}}})), nullptr);
  EXPECT_EQ(error_text(client.scoped({{"StagePublishChild", {{"path", "new/deeper"}}}})),
            "InvalidInput: expected a top-level entry");
  EXPECT_EQ(error_text(client.scoped({{"StagePublishChild", {{"path", "taken"}}}})),
            "AlreadyExists: File exists (os error 17)");
  EXPECT_EQ(ok_value(client.scoped({{"StagePublishChild", {{"path", "new"}}}})), nullptr);
  struct stat st{};
  EXPECT_EQ(::stat(data("live/new/deeper").c_str(), &st), 0);
  EXPECT_EQ(read_file(data("live/taken")), "old");
  // Abort discards what is still staged, here "taken", while the already published "new" stays in
  // place.
  EXPECT_EQ(ok_value(client.scoped("Abort")), nullptr);
  EXPECT_TRUE(staging_names().empty());

  // A target replaced since the transaction began is refused.
  EXPECT_EQ(ok_value(client.scoped({{"BeginDirectory", {{"path", "live"}}}})), nullptr);
  EXPECT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", "x"}}}})), nullptr);
  // The path "live" now leads to a new directory with another inode, while the transaction belongs
  // to the one moved aside.
  ASSERT_EQ(::rename(data("live").c_str(), data("old-live").c_str()), 0);
  ASSERT_EQ(::mkdir(data("live").c_str(), 0755), 0);
  EXPECT_EQ(error_text(client.scoped({{"StagePublishChild", {{"path", "x"}}}})), kChanged);
  EXPECT_NE(::stat(data("live/x").c_str(), &st), 0);
  // The root of the context takes children too.
  auto root_client = peer();
  EXPECT_EQ(ok_value(root_client.scoped({{"BeginDirectory", {{"path", ""}}}})), nullptr);
  EXPECT_EQ(ok_value(root_client.scoped({{"StageMkdir", {{"path", "top"}}}})), nullptr);
  EXPECT_EQ(ok_value(root_client.scoped({{"StagePublishChild", {{"path", "top"}}}})), nullptr);
  EXPECT_EQ(::stat(data("top").c_str(), &st), 0);
  // A child may not take a name reserved for staging directories at the top
  // of the context: no request could see or remove it afterwards.
  const std::string reserved = ".zelk-file-staging-ffffffffffffffffffffffffffffffff";
  // Staging under a reserved name is allowed, as the name is harmless inside the staged tree;
  // publishing it at the top is what gets refused.
  EXPECT_EQ(ok_value(root_client.scoped({{"StageMkdir", {{"path", reserved}}}})), nullptr);
  EXPECT_EQ(error_text(root_client.scoped({{"StagePublishChild", {{"path", reserved}}}})),
            "PermissionDenied: reserved staging directory");
  EXPECT_NE(::stat(data(reserved).c_str(), &st), 0);
  // Closing the connections removes their staged trees.
  client.close();
  root_client.close();
  for (int i = 0; i < 500 && !staging_names().empty(); ++i) ::usleep(2000);
  EXPECT_TRUE(staging_names().empty());
}

TEST_F(TransactionTest, AKilledExecutorNeverLeavesAPartialTree) {
  start();
  {
    auto client = peer();
    EXPECT_EQ(ok_value(client.scoped({{"BeginDirectory", {{"path", "tree"}}}})), nullptr);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", fmt::format("d{}", i)}}}})), nullptr);
    }
    EXPECT_EQ(ok_value(client.scoped({{"StageBeginWrite", {{"path", "d0/f"}}}})), nullptr);
    EXPECT_EQ(ok_value(client.scoped({{"Write", {{"data", bytes_of("half")}}}})), nullptr);
    // SIGKILL cannot be caught, so the executor has no chance to clean up. The client is still
    // open here, which keeps a normal disconnect from removing the tree first.
    executor_->signal(SIGKILL);
    executor_->wait();
  }
  struct stat st{};
  EXPECT_NE(::stat(data("tree").c_str(), &st), 0);
  // The file was not committed, so it is still a staging entry of its own beside the tree.
  EXPECT_EQ(staging_names().size(), 2u);  // the staged tree and the staged file
  // The next start removes both.
  executor_.reset();
  start();
  EXPECT_TRUE(staging_names().empty());
  EXPECT_NE(::stat(data("tree").c_str(), &st), 0);
}

// A staged tree can always be removed again: no path deeper than abort and
// recovery go is made.
TEST_F(TransactionTest, StagedTreesStopAtTheDepthThatCanBeRemoved) {
  const std::string kTooDeep = "InvalidInput: staging directory depth exceeded";
  // Builds a path with the given number of components, the last one included: path_of(3, "x") is
  // "d/d/x".
  auto path_of = [](int components, const std::string& last) {
    std::string path;
    for (int i = 1; i < components; ++i) path += "d/";
    return path + last;
  };
  // Built to the bound: 128 levels of directories, and a file 128 levels down.
  auto build = [&](Client& client, const std::string& target) {
    ASSERT_EQ(ok_value(client.scoped({{"BeginDirectory", {{"path", target}}}})), nullptr);
    for (int depth = 1; depth <= 128; ++depth) {
      ASSERT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", path_of(depth, "d")}}}})), nullptr) << depth;
    }
    // The limit applies to the number of components, whatever the last name is. With 200
    // components the parents do not exist either, yet the depth error is the one reported.
    EXPECT_EQ(error_text(client.scoped({{"StageMkdir", {{"path", path_of(129, "d")}}}})), kTooDeep);
    EXPECT_EQ(error_text(client.scoped({{"StageMkdir", {{"path", path_of(129, "x")}}}})), kTooDeep);
    EXPECT_EQ(error_text(client.scoped({{"StageMkdir", {{"path", path_of(200, "x")}}}})), kTooDeep);
    EXPECT_EQ(error_text(client.scoped({{"StageBeginWrite", {{"path", path_of(129, "f")}}}})), kTooDeep);
    // This path has 127 directories and then the file, so "f" lies beside the deepest "d" and not
    // inside it.
    ASSERT_EQ(ok_value(client.scoped({{"StageBeginWrite", {{"path", path_of(128, "f")}}}})), nullptr);
    ASSERT_EQ(ok_value(client.scoped({{"Write", {{"data", bytes_of("deep")}}}})), nullptr);
    ASSERT_EQ(ok_value(client.scoped("Commit"))["name"], "f");
  };
  start();
  {
    auto client = peer();
    build(client, "aborted");
    // Abort must be able to take down the full 128 levels.
    EXPECT_EQ(ok_value(client.scoped("Abort")), nullptr);
    EXPECT_TRUE(staging_names().empty());
  }
  {
    auto client = peer();
    build(client, "crashed");
    executor_->signal(SIGKILL);
    executor_->wait();
  }
  // One entry and not two as after the earlier kill, because the file was committed into the tree
  // before the executor died.
  EXPECT_EQ(staging_names().size(), 1u);
  executor_.reset();
  start();
  EXPECT_TRUE(staging_names().empty());
  // A regular stop gives exit status 0 and shows that the recovery of the deep tree wrote nothing
  // to the error output.
  executor_->signal(SIGTERM);
  ASSERT_EQ(executor_->wait(), 0);
  EXPECT_EQ(executor_->error_output(), "");
  struct stat st{};
  EXPECT_NE(::stat(data("aborted").c_str(), &st), 0);
  EXPECT_NE(::stat(data("crashed").c_str(), &st), 0);
}

TEST_F(TransactionTest, TransactionsInsideAnInstanceBelongToTheCaller) {
  start();
  auto client = peer();
  auto proof = bind_instance(client);
  // One request both ties the connection to the instance and begins the transaction there.
  EXPECT_EQ(ok_value(client.scoped(instance("inst", proof, {{"BeginDirectory", {{"path", "t"}}}}))), nullptr);
  EXPECT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", "s"}}}})), nullptr);
  EXPECT_EQ(ok_value(client.scoped({{"StageBeginWrite", {{"path", "s/f"}}}})), nullptr);
  // The first Commit finishes the file, the second publishes the tree.
  ok_value(client.scoped("Commit"));
  EXPECT_EQ(ok_value(client.scoped("Commit")), nullptr);
  // Ownership is checked at each level, since the top directory, the nested one and the file are
  // created by different requests.
  for (const char* path : {"inst/t", "inst/t/s", "inst/t/s/f"}) {
    struct stat st{};
    ASSERT_EQ(::stat(data(path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kPeerUid) << path;
  }
  EXPECT_TRUE(staging_names().empty());
}

}  // namespace
}  // namespace quillet::testing
