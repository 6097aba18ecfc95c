// The small shared helpers: UTF-8, path components, errno errors, exact
// reads, the big-endian length and the debug quoting of texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/big_endian.hpp"
#include "core/debug_string.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"

namespace {

// U+FFFD in UTF-8, the text that utf8_lossy puts in place of an ill-formed piece.
const std::string kReplacement = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
  std::string lossy;  // utf8_lossy's answer
};

TEST(Utf8, CheckAndLossyConversion) {
  const std::string r = kReplacement;
  // The number of replacements is the point of the bad cases. In ED A0 80 the second byte is
  // already out of range, so three bytes give three replacements, while the truncated E9 94 fits
  // as far as it goes and gives one. The literal "a\x80" "b" is split because a hex escape would
  // otherwise swallow the b.
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii with NUL and DEL", std::string("a\0\x7f", 3), true, std::string("a\0\x7f", 3)},
      {"two, three and four bytes", "\xC2\x80\xE9\x94\x99\xF0\x9F\x98\x80", true, "\xC2\x80\xE9\x94\x99\xF0\x9F\x98\x80"},
      {"edges of the ranges", "\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
       "\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"stray continuation byte", "a\x80" "b", false, "a" + r + "b"},
      {"byte that leads nothing", "\xFF", false, r},
      {"overlong two bytes", "\xC0\xAF", false, r + r},
      {"overlong three bytes", "\xE0\x80\x80", false, r + r + r},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, r + r + r + r},
      {"surrogate", "\xED\xA0\x80x", false, r + r + r + "x"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"lead F5", "\xF5\x80", false, r + r},
      {"truncated at the end", "\xE9\x94", false, r},
      {"truncated four bytes before a letter", "\xF0\x90\x80x", false, r + "x"},
      {"truncated before another lead", "\xE4\xB8\xE4\xB8\x80", false, r + "\xE4\xB8\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::is_valid_utf8(c.text), c.valid) << c.name;
    EXPECT_EQ(core::utf8_lossy(c.text), c.lossy) << c.name;
  }
}

TEST(Utf8, DecodesScalarValues) {
  struct Case {
    std::string text;
    // Where decoding starts, which need not be the start of the text.
    std::size_t at;
    std::optional<char32_t> value;
    std::size_t length;  // bytes taken, or what one replacement covers
  };
  // E0 A0 41 covers 2 bytes because A0 is a fitting second byte; E0 9F covers 1 because 9F is
  // below the A0 that E0 demands. F0 9F 98 80 builds up as 0, 0x1F, 0x7D8 and 0x1F600.
  const Case cases[] = {
      {"A", 0, U'A', 1},
      {"x\xC3\xA9", 1, 0xE9, 2},
      {"\xE9\x94\x99", 0, 0x9519, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xE0\xA0\x41", 0, std::nullopt, 2},
      {"\xE0\x9F\x80", 0, std::nullopt, 1},
      {"\xF0\x90\x80", 0, std::nullopt, 3},
      {"\xBF", 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const auto got = core::decode_utf8(c.text, c.at);
    // This must stop the test on a mismatch, as the lines below read one of the two optionals on
    // the strength of the other.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->value, *c.value) << c.text;
      EXPECT_EQ(got->length, c.length) << c.text;
    } else {
      EXPECT_EQ(core::utf8_ill_formed_length(c.text, c.at), c.length) << c.text;
    }
  }
}

TEST(Utf8, CharacterClasses) {
  for (char32_t c : {U' ', U'\t', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x2000}, char32_t{0x200A},
                     char32_t{0x2028}, char32_t{0x3000}}) {
    EXPECT_TRUE(core::is_unicode_space(c)) << static_cast<unsigned>(c);
  }
  // U+0008 and U+200B sit just outside the space ranges that start at U+0009 and end at U+200A.
  for (char32_t c : {U'x', char32_t{0x08}, char32_t{0x200B}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(core::is_unicode_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {char32_t{0}, char32_t{0x1F}, char32_t{0x7F}, char32_t{0x9F}}) EXPECT_TRUE(core::is_control(c));
  // U+00A0 follows the last control character, U+009F; it is a space but no control.
  for (char32_t c : {U' ', U'~', char32_t{0xA0}}) EXPECT_FALSE(core::is_control(c));
}

TEST(Paths, NamesAndComponents) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    std::string_view path;
    // Names leave out the root and each "." but keep "..", which is not resolved against the name
    // before it.
    Parts names;
    // Components also keep the root as "/" and a "." at the very start; a later "." is dropped,
    // and repeated slashes count as one.
    Parts components;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"/", {}, {"/"}},
      {"//", {}, {"/"}},
      {"/a/b", {"a", "b"}, {"/", "a", "b"}},
      {"/a//b/./", {"a", "b"}, {"/", "a", "b"}},
      {"/./a", {"a"}, {"/", "a"}},
      {"/a/..", {"a", ".."}, {"/", "a", ".."}},
      {"a/b", {"a", "b"}, {"a", "b"}},
      {".", {}, {"."}},
      {"./a/.", {"a"}, {".", "a"}},
      {".//a", {"a"}, {".", "a"}},
      {"a/./b", {"a", "b"}, {"a", "b"}},
      {"../a", {"..", "a"}, {"..", "a"}},
      {".hidden/x", {".hidden", "x"}, {".hidden", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::path_names(c.path), c.names) << c.path;
    EXPECT_EQ(core::path_components(c.path), c.components) << c.path;
  }
}

TEST(SysError, Texts) {
  // The description is the bare reason, the text puts the operation in front when there is one,
  // and the last form adds the errno number. A refusal has no errno, so there its last form equals
  // the description.
  struct Case {
    core::SysError error;
    std::string description;
    std::string text;
    std::string with_code;
  };
  const Case cases[] = {
      {core::sys_error(ENOENT, "open /x"), "No such file or directory", "open /x: No such file or directory",
       "No such file or directory (os error 2)"},
      {core::sys_error(EACCES), "Permission denied", "Permission denied", "Permission denied (os error 13)"},
      {core::sys_refusal("not a regular file"), "not a regular file", "not a regular file", "not a regular file"},
      {core::sys_refusal("not a regular file", "open /y"), "not a regular file", "open /y: not a regular file",
       "not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.description_with_code(), c.with_code);
  }
  // Set right before the call, since a library call in between could change errno.
  errno = EPIPE;
  const auto last = core::last_sys_error("write");
  EXPECT_EQ(last.code, EPIPE);
  EXPECT_EQ(last.operation, "write");
}

TEST(DebugString, QuotesAndEscapes) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"", R"("")"},
      {"a\"b\\c"s, R"("a\"b\\c")"},
      {"\n\r\t"s, R"("\n\r\t")"},
      {"\0"s, R"("\0")"},
      {"\x01\x1f\x7f"s, R"("\u{1}\u{1f}\u{7f}")"},
      {"\x80\xe5\xae\xb9 ~"s, "\"\x80\xe5\xae\xb9 ~\""},
  };
  for (const auto& [text, quoted] : cases) {
    // Text already in the string must survive, as the function appends.
    std::string out = "before ";
    core::append_debug_string(out, text);
    EXPECT_EQ(out, std::string("before ") + quoted);
  }
}

TEST(BigEndian, RoundTripsTheLengthPrefix) {
  // Values with NUL bytes need the explicit length of 4, or the string would stop at the first
  // NUL. 16 * 1024 * 1024 is 0x01000000, so its one set byte comes first.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, std::string("\0\0\0\0", 4)},
      {1, std::string("\0\0\0\x01", 4)},
      {0x01020304, "\x01\x02\x03\x04"},
      {16 * 1024 * 1024, std::string("\x01\0\0\0", 4)},
      {0xFFFFFFFF, "\xFF\xFF\xFF\xFF"},
  };
  for (const auto& [value, bytes] : cases) {
    std::string out = "x";
    core::append_be32(out, value);
    EXPECT_EQ(out, "x" + bytes);
    EXPECT_EQ(core::read_be32(bytes.data()), value);
  }
}

// A pipe whose write end is fed in pieces by another thread, so that reads
// come back short.
class PipeFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  // The join comes first because the thread still uses fds_[1] and may set it to -1; a std::thread
  // destroyed while joinable would also end the program.
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Call this at most once per test: assigning over a thread that is still joinable terminates the
  // program. The pieces move into the thread, so they outlive this call.
  void feed(std::vector<std::string> pieces, bool close_after) {
    writer_ = std::thread([this, pieces = std::move(pieces), close_after] {
      for (const auto& p : pieces) {
        ASSERT_TRUE(core::write_all(fds_[1], p));
        // The pause gives the reader time to take one piece before the next arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (close_after) {
        ::close(fds_[1]);
        // Marks the end as closed so that TearDown does not close it a second time.
        fds_[1] = -1;
      }
    });
  }
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

TEST_F(PipeFixture, ReadExactCollectsShortReads) {
  feed({"ab", "c", "defg"}, false);
  // Exactly the seven bytes that are fed: the write end stays open here, so asking for more would
  // block.
  std::string buf(7, '\0');
  auto got = core::read_exact(fds_[0], buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7u);
  EXPECT_EQ(buf, "abcdefg");
}

TEST_F(PipeFixture, ReadExactReportsAnEarlyEnd) {
  feed({"ab", "c"}, true);
  std::string buf(8, '\0');
  auto got = core::read_exact(fds_[0], buf);
  ASSERT_TRUE(got);
  // An early end of the stream is no error; the result is the shorter count.
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(buf.substr(0, 3), "abc");
  // After this join the thread is no longer joinable, so TearDown skips its own.
  writer_.join();
  auto again = core::read_exact(fds_[0], buf);
  ASSERT_TRUE(again);
  // At the end of the stream a further read succeeds with 0.
  EXPECT_EQ(*again, 0u);
}

TEST(ReadExact, ReportsTheErrno) {
  char buf[4];
  auto got = core::read_exact(-1, buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, EBADF);
  EXPECT_EQ(got.error().operation, "read");
}

}  // namespace
