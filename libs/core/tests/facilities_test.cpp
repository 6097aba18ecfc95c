// UUIDs, time stamps, digests and the file building blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <cstring>
#include <set>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace {

namespace fs = std::filesystem;

// Upper case, bare digits, braces and the URN prefix in any case must all come back as the one
// lower-case hyphenated text.
TEST(Uuid, ParsesEveryTextForm) {
  const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",   "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",       "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "Urn:Uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* f : forms) {
    auto u = core::Uuid::parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->str(), canonical) << f;
  }
  // In order: too short twice, a letter past f, a wrong separator, a brace that is never closed,
  // and two digits too many.
  const char* bad[] = {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                       "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8aa"};
  for (const char* b : bad) EXPECT_FALSE(core::Uuid::parse(b)) << b;
}

// The hyphenated form has a quick path of its own; its refusals must still
// be the general parser's.
TEST(Uuid, HyphenatedFormFaults) {
  const std::string kChar =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
  const struct {
    const char* text;
    std::string fault;
  } cases[] = {
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8", kChar + "`g`"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cG", kChar + "`G`"},
      {"67e55044-10b1-426f-92 7-bb680e5fe0c8", kChar + "` `"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xff", kChar + "`\xff`"},
      {"67e55044-10b1-426f-9247-bb680e5f-0c8", kChar + "`-`"},
      {"67e55044-10b1-426f+9247-bb680e5fe0c8", "invalid group separator: expected `-`, found `+` at 19"},
      {"67e550441-0b1-426f-9247-bb680e5fe0c8", "invalid group separator: expected `-`, found `1` at 9"},
  };
  for (const auto& c : cases) {
    const auto u = core::Uuid::parse(c.text);
    EXPECT_EQ(u ? std::string("parsed") : u.error(), c.fault) << c.text;
  }
}

// Every digit place of the hyphenated form, with every hex digit in either
// case and with the bytes just outside the digit and letter ranges.
TEST(Uuid, HyphenatedFormEveryDigitPlace) {
  const std::string base = "00000000-0000-0000-0000-000000000000";
  const std::string hex = "0123456789abcdef";
  const std::string kChar =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
  // Among these are the direct neighbours of 0-9, A-F and a-f, and bytes from 0x80 on that test
  // signed arithmetic: 0xb0 less '0', and 0xc1 or 0xe1 folded to lower case less 'a', all give
  // 0x80, the lowest signed byte.
  const char bad[] = {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\x80', '\xb0', '\xc1', '\xe1', '\xff', '-'};
  for (std::size_t at = 0; at < base.size(); ++at) {
    if (base[at] == '-') continue;
    for (std::size_t v = 0; v < 16; ++v) {
      // Decimal digits have no upper case, so they simply run twice.
      for (const char c : {hex[v], static_cast<char>(std::toupper(static_cast<unsigned char>(hex[v])))}) {
        std::string text = base;
        text[at] = c;
        const auto u = core::Uuid::parse(text);
        ASSERT_TRUE(u) << text;
        std::string want = base;
        // The expected text takes the lower-case digit, whichever case was parsed.
        want[at] = hex[v];
        EXPECT_EQ(u->str(), want) << text;
      }
    }
    for (const char c : bad) {
      std::string text = base;
      text[at] = c;
      // The text goes in as a std::string, so the NUL case keeps its full 36 characters.
      const auto u = core::Uuid::parse(text);
      EXPECT_EQ(u ? std::string("parsed") : u.error(), kChar + "`" + std::string(1, c) + "`") << at << " " << int(c);
    }
  }
}

TEST(Uuid, V4IsRandomWithVersionBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto u = core::Uuid::v4();
    // Places 14 and 19 open the third and fourth groups: the first shows the version, the second
    // the variant bits, which allow 8, 9, a or b.
    EXPECT_EQ(u.str()[14], '4');
    EXPECT_NE(std::string("89ab").find(u.str()[19]), std::string::npos);
    seen.insert(u.str());
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Time, Rfc3339RoundTrips) {
  const struct {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* nanos_form;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00.000000000Z"},
      {"2024-02-29T23:59:59.123456789Z", 1709251199, 123456789, "2024-02-29T23:59:59.123456789Z"},
      {"2024-05-01T12:00:00.5+02:00", 1714557600, 500000000, "2024-05-01T10:00:00.500000000Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, "0001-01-01T00:00:00.000000000Z"},
      {"2024-05-01T10:00:00.1234567891Z", 1714557600, 123456789, "2024-05-01T10:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    auto t = core::parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(core::format_rfc3339_nanos(*t), c.nanos_form);
  }
  // A day that February lacks, no offset, trailing text, hour 24, and a point with no digits after
  // it.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-05-01T10:00:00", "2024-05-01 10:00:00Zx", "2024-05-01T24:00:00Z",
                          "2024-05-01T10:00:00.Z"}) {
    EXPECT_FALSE(core::parse_rfc3339(bad)) << bad;
  }
  // This form drops the trailing zeros of the fraction, unlike the nine fixed digits above.
  EXPECT_EQ(core::format_rfc3339(core::UnixTime{0, 120000000}), "1970-01-01T00:00:00.12Z");
  // The nanoseconds count forward even when the seconds are negative: -1 s plus 999 ms is -1 ms.
  EXPECT_EQ((core::UnixTime{-1, 999000000}.millis()), -1);
}

TEST(Digest, Sha256AndBase64) {
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const struct {
    const char* plain;
    const char* encoded;
  } pairs[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\x00\x01", "/wAB"}};
  for (const auto& p : pairs) {
    // strlen stops at the NUL inside the last sample and gives 1, so the two bytes after it are
    // added by hand.
    const std::string plain(p.plain, std::strlen(p.plain) + (p.plain[0] == '\xff' ? 2 : 0));
    EXPECT_EQ(core::base64_encode(plain), p.encoded);
    EXPECT_EQ(core::base64_decode(p.encoded), plain);
  }
  // The decoder is strict: padding must be present and come last, no blanks or line ends are
  // allowed, and the bits left over must be zero. In "Zh==" the h stands for 33, whose low four
  // bits are 0001, so it is refused where "Zg==" is not.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm 9", "=Zm9", "Zg==Zg==", "Zm9v\n"}) {
    EXPECT_FALSE(core::base64_decode(bad)) << bad;
  }
}

// Fed in pieces that straddle the 64-byte blocks, the incremental digest
// is the known one.
TEST(Digest, Sha256InPieces) {
  // These 56 bytes fit one block, but with the end mark and the 8-byte length the padding spills
  // into a second one.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  core::Sha256 pieces;
  pieces.update(two_blocks.substr(0, 1));
  pieces.update(two_blocks.substr(1, 7));
  pieces.update(two_blocks.substr(8));
  EXPECT_EQ(pieces.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  core::Sha256 million;
  // A piece is 15 blocks and 40 bytes, so most updates start part-way into a block.
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.update(thousand);
  EXPECT_EQ(million.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/core-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicReplaceLeavesOnlyTheTarget) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(core::write_file_atomic(target, "one"));
  ASSERT_TRUE(core::write_file_atomic(target, "two"));
  EXPECT_EQ(slurp(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits. No mode was
  // passed, so this is the default one.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A count of one shows that no temporary file stays behind after either write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A target in a missing directory fails and leaves nothing.
  EXPECT_FALSE(core::write_file_atomic(dir_ / "missing" / "x", "data"));
}

TEST_F(FilesTest, NoReplacePublishNeverOverwrites) {
  const auto target = dir_ / "config.json";
  ASSERT_TRUE(core::write_file_no_replace(target, "first"));
  auto again = core::write_file_no_replace(target, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(slurp(target), "first");
  // The refused write must leave nothing extra in the directory either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ExactModeRules) {
  const auto file = dir_ / "f";
  ASSERT_TRUE(core::write_file_atomic(file, "x", 0600));
  struct stat st {};
  // lstat is used throughout so that the symbolic link further down is judged itself, not the file
  // it points to.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(core::check_exact_mode_file(st), core::PrivateFault::None);
  ::chmod(file.c_str(), 0644);
  ::lstat(file.c_str(), &st);
  EXPECT_EQ(core::check_exact_mode_file(st), core::PrivateFault::WrongMode);
  ::chmod(file.c_str(), 0600);
  // The mode is back at 0600 by now, so the second hard link is the one thing left to object to.
  ASSERT_EQ(::link(file.c_str(), (dir_ / "g").c_str()), 0);
  ::lstat(file.c_str(), &st);
  EXPECT_EQ(core::check_exact_mode_file(st), core::PrivateFault::MultipleLinks);
  ASSERT_EQ(::symlink("f", (dir_ / "l").c_str()), 0);
  ::lstat((dir_ / "l").c_str(), &st);
  EXPECT_EQ(core::check_exact_mode_file(st), core::PrivateFault::NotRegular);
  ::chmod(dir_.c_str(), 0700);
  ::lstat(dir_.c_str(), &st);
  EXPECT_EQ(core::check_exact_mode_dir(st), core::PrivateFault::None);
  // The same directory that passes the directory rule fails the file rule because of its type.
  EXPECT_EQ(core::check_exact_mode_file(st), core::PrivateFault::NotRegular);
  ::chmod(dir_.c_str(), 0755);
  ::lstat(dir_.c_str(), &st);
  EXPECT_EQ(core::check_exact_mode_dir(st), core::PrivateFault::WrongMode);
}

// The owner-only rules judge only the type, the group and other bits, the
// link count of a file and the owner of a directory.
TEST(PrivateRules, OwnerOnly) {
  struct Case {
    const char* name;
    mode_t mode;
    nlink_t links;
    // Stands for a file or directory that belongs to some other user.
    bool other_owner;
    bool file_ok;
    bool dir_ok;
  };
  // The two answers part in the last two rows: a second link spoils a file but not a directory,
  // and a foreign owner spoils a directory but not a file.
  const Case cases[] = {
      {"0600", 0600, 1, false, true, true},
      {"0400", 0400, 1, false, true, true},
      {"0700 with set-id and sticky bits", 07700, 1, false, true, true},
      {"group read", 0640, 1, false, false, false},
      {"other execute", 0601, 1, false, false, false},
      {"two links", 0600, 2, false, false, true},
      {"another owner", 0600, 1, true, true, false},
  };
  for (const auto& c : cases) {
    // The records are filled in by hand, which lets the test show a foreign owner without the
    // rights to create such a file.
    struct stat st {};
    st.st_nlink = c.links;
    st.st_uid = c.other_owner ? ::geteuid() + 1 : ::geteuid();
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(core::is_owner_only_file(st), c.file_ok) << c.name;
    // With the type set to a regular file the directory rule must refuse whatever the other fields
    // say; the second half swaps the roles.
    EXPECT_FALSE(core::is_owner_only_dir(st)) << c.name;
    st.st_mode = S_IFDIR | c.mode;
    EXPECT_EQ(core::is_owner_only_dir(st), c.dir_ok) << c.name;
    EXPECT_FALSE(core::is_owner_only_file(st)) << c.name;
  }
  struct stat link {};
  // Mode, link count and owner would all pass, so the type alone must cause the refusal.
  link.st_mode = S_IFLNK | 0600;
  link.st_nlink = 1;
  link.st_uid = ::geteuid();
  EXPECT_FALSE(core::is_owner_only_file(link));
  EXPECT_FALSE(core::is_owner_only_dir(link));
}

}  // namespace
