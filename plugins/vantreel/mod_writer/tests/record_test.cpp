// The publication record bytes, the file name rule, pins and the
// write-denial probe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vantreel_testing/publication.hpp"

namespace vantreel::mod_writer {
namespace {

namespace fs = std::filesystem;
using testing::WithoutDacOverride;

// The whole text is compared, which fixes the key order, the absence of spaces and the lower-case
// ids: the nonce is parsed from "AAAAAAAAAAAA" and written as "aaaaaaaaaaaa". A missing identity
// is written as null rather than left out.
TEST(PublicationRecord, GoldenBytes) {
  auto task = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
  auto nonce = *core::Uuid::parse("66666666-7777-4888-9999-AAAAAAAAAAAA");
  const std::string prepared =
      "{\"identity\":null,\"nonce\":\"66666666-7777-4888-9999-aaaaaaaaaaaa\",\"status\":\"prepared\","
      "\"taskId\":\"11111111-2222-4333-8444-555555555555\"}";
  const std::string published =
      "{\"identity\":\"8:97:Some(100.25s)\",\"nonce\":\"66666666-7777-4888-9999-aaaaaaaaaaaa\","
      "\"status\":\"published\",\"taskId\":\"11111111-2222-4333-8444-555555555555\"}";
  EXPECT_EQ(publication_record_text(task, nonce, PublicationStatus::Prepared, std::nullopt), prepared);
  EXPECT_EQ(publication_record_text(task, nonce, PublicationStatus::Published, "8:97:Some(100.25s)"), published);
}

TEST(PublicationRecord, WrittenAsPrivateFileWithoutNewline) {
  vantreel::testing::TempDir dir;
  // Only the two ids are filled in, as they are all that the record takes from the request.
  PublishRequest request;
  request.task_id = core::Uuid::v4();
  request.nonce = core::Uuid::v4();
  ASSERT_TRUE(write_publication_record(dir.path(), request, PublicationStatus::Rejected, std::nullopt));
  const std::string text = vantreel::testing::read_file(dir / "publication.json");
  // Comparing the complete file also catches a trailing newline or leftover bytes.
  EXPECT_EQ(text, publication_record_text(request.task_id, request.nonce, PublicationStatus::Rejected, std::nullopt));
  EXPECT_EQ(vantreel::testing::mode_of(dir / "publication.json"), 0600u);
}

TEST(ModFileName, Rule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit is tested on both sides: 251 + 4 characters make 255 and pass, 252 + 4 make
  // 256 and fail. The literals after \x7f and \xc2\x85 are split because the following "b" would
  // otherwise be read as another hex digit. The bytes c2 85 are the UTF-8 form of the control
  // character U+0085, while other non-ASCII names are accepted.
  const Case cases[] = {
      {"a.jar", true},
      {"MOD.JAR", true},
      {"fabric-api-0.92.jar", true},
      {".jar", false},
      {std::string(252, 'x') + ".jar", false},
      {std::string(251, 'x') + ".jar", true},
      {"a/b.jar", false},
      {"a\\b.jar", false},
      {"a:b.jar", false},
      {"a?b.jar", false},
      {"a\"b.jar", false},
      {"a*b.jar", false},
      {"a<b.jar", false},
      {"a|b.jar", false},
      {"a\tb.jar", false},
      {"a\x7f" "b.jar", false},
      {"a\xc2\x85" "b.jar", false},
      {"模组.jar", true},
      {"mod.zip", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_mod_file_name(c.name), c.valid) << c.name;
}

// /proc/self means whichever process opens the path. With the pid written out, another process
// given this path still reaches the descriptor held here.
TEST(ProcFdPath, NamesThisProcessNotSelf) {
  EXPECT_EQ(proc_fd_path(7), "/proc/" + std::to_string(::getpid()) + "/fd/7");
}

TEST(PinPublishObject, RefusesSymbolicLinksEscapesAndNul) {
  vantreel::testing::TempDir dir;
  fs::create_directories(dir / "root/folder");
  vantreel::testing::write_file(dir / "root/file", "x");
  fs::create_directory_symlink(dir / "root", dir / "link");
  // This link points to a sibling inside the parent, so its refusal cannot be explained by an
  // escape.
  fs::create_directory_symlink("folder", dir / "root/folder-link");

  // Without a parent the path is absolute; the pinned root then serves as the parent for relative
  // paths.
  auto root = pin_publish_object(std::nullopt, (dir / "root").string(), true);
  ASSERT_TRUE(root) << root.error().full_text();
  EXPECT_TRUE(pin_publish_object(root->get(), "folder", true));
  EXPECT_TRUE(pin_publish_object(std::nullopt, (dir / "root/file").string(), false));

  struct Case {
    std::string what;
    // A borrowed descriptor: root has to stay alive until the loop is done.
    std::optional<int> parent;
    std::string path;
    bool dir;
  };
  // "../root/folder" ends at a genuine folder and is refused for leaving the parent on the way.
  // The explicit length 6 keeps the NUL and the "x" in the string; cut at the NUL it would read
  // "/tmp", a directory that could be pinned by mistake.
  const Case refused[] = {
      {"a link in the path", std::nullopt, (dir / "link/folder").string(), true},
      {"a link as the folder", root->get(), "folder-link", true},
      {"leaving the parent", root->get(), "../root/folder", true},
      {"a file as a directory", std::nullopt, (dir / "root/file").string(), true},
      {"a NUL byte", std::nullopt, std::string("/tmp\0x", 6), true},
  };
  for (const Case& c : refused) {
    auto pinned = pin_publish_object(c.parent, c.path, c.dir);
    ASSERT_FALSE(pinned) << c.what;
    EXPECT_EQ(pinned.error().message, "无法固定发布对象") << c.what;
    EXPECT_TRUE(pinned.error().cause) << c.what;
  }
}

// Mode 0755 under another owner lets this process read the folder but not write to it, whereas it
// owns the second one. Both are opened read-only, so the answer comes from the folder's
// permissions and not from the way the descriptor was opened.
TEST(WriteDenialProbe, OnlyAFolderThisProcessCannotWriteIsDenied) {
  vantreel::testing::TempDir dir;
  fs::create_directories(dir / "theirs");
  fs::create_directories(dir / "ours");
  ::chown((dir / "theirs").c_str(), testing::kFolderUid, testing::kFolderGid);
  ::chmod((dir / "theirs").c_str(), 0755);
  core::UniqueFd theirs(::open((dir / "theirs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  core::UniqueFd ours(::open((dir / "ours").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  {
    // The inner block ends the lowered state, so the last check asks about the same descriptor
    // with the capability back.
    WithoutDacOverride lowered;
    EXPECT_TRUE(write_denied(theirs.get()));
    EXPECT_FALSE(write_denied(ours.get()));
  }
  // With CAP_DAC_OVERRIDE nothing is denied.
  EXPECT_FALSE(write_denied(theirs.get()));
}

}  // namespace
}  // namespace vantreel::mod_writer
