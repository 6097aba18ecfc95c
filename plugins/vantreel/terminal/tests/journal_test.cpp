// The journal format and its operations on a scratch journal root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "vantreel/terminal/journal.hpp"

namespace vantreel::terminal {
namespace {

namespace fs = std::filesystem;

// Gives test payloads that can be recomputed from the sequence number alone. The start letter
// moves by 7 per record: sequence 1 with length 3 gives "hij", sequence 2 gives "opq". Length 0
// gives the empty payload of a gap marker.
std::string pattern(std::uint64_t sequence, std::size_t length) {
  std::string s(length, '\0');
  for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (sequence * 7 + i) % 26);
  return s;
}

// Drives the journal through its public calls and through hand-written files in a scratch root. A
// writer is a move-only style token here: append and end consume it, and append hands back the one
// to use next. Reads need no writer, only the directory and the last sequence number already seen.
// Payloads come from pattern(), so a test can tell which record it got and whether it is whole.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vantreel-journal-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    ::chmod(root_.c_str(), 0700);
    // Only the path is chosen here. The directory appears when a writer is opened or a test makes
    // it by hand, which lets a test start without one.
    dir_ = journal_generation_dir(root_, core::Uuid::v4(), core::Uuid::v4());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Needs the writer lock to be free: an empty optional inside a successful result means that
  // another writer holds it. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  JournalWriter writer() {
    auto w = open_journal_writer(dir_);
    EXPECT_TRUE(w) << w.error().message;
    EXPECT_TRUE(*w);
    return std::move(**w);
  }
  // Appends records of the given lengths (0: gap marker), the payload of
  // each made from its sequence number.
  JournalWriter append(JournalWriter w, std::initializer_list<std::size_t> lengths) {
    for (auto n : lengths) {
      // Read before the move below, since the call consumes the writer.
      const auto seq = w.last_sequence + 1;
      auto next = append_journal_record(std::move(w), pattern(seq, n));
      EXPECT_TRUE(next) << next.error().message;
      w = std::move(*next);
    }
    return w;
  }
  JournalWriter append_n(JournalWriter w, std::size_t count, std::size_t length) {
    for (std::size_t i = 0; i < count; ++i) w = append(std::move(w), {length});
    return w;
  }
  // A failed read is recorded as a test failure and yields an empty list, so the caller can go on
  // comparing.
  std::vector<JournalEntry> read(std::uint64_t cursor) {
    auto r = read_journal_after(dir_, cursor);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<JournalEntry>();
  }
  // The chmod sets the exact mode whatever the umask, which the privacy tests depend on.
  static void file(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    { std::ofstream(path, std::ios::binary) << content; }
    ::chmod(path.c_str(), mode);
  }

  fs::path root_;
  fs::path dir_;
};

JournalEntry rec(std::uint64_t seq, std::size_t length) { return JournalRecord{seq, pattern(seq, length)}; }

TEST_F(JournalTest, ReadsGiveRecordsGapsAndTheEndInSequence) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;  // appended records
    std::optional<JournalStatus> end;
    std::uint64_t cursor;
    std::vector<JournalEntry> expected;
  };
  // After 200 records the newest 128 are readable, so the oldest is 200 - 128 + 1 = 73. The gap
  // names that next readable record and takes one of the 32 entries of a read, leaving 31 records,
  // 73 to 103.
  std::vector<JournalEntry> beyond_ring{JournalGap{73}};
  for (std::uint64_t s = 73; s <= 103; ++s) beyond_ring.push_back(rec(s, 3));
  const std::vector<Case> cases = {
      {"nothing new", {5, 5}, std::nullopt, 2, {}},
      {"from the start", {5, 6}, std::nullopt, 0, {rec(1, 5), rec(2, 6)}},
      {"empty record reads as a gap", {1, 1, 1, 1, 1, 1, 0, 1}, std::nullopt, 5, {rec(6, 1), JournalGap{8}, rec(8, 1)}},
      {"cursor before the oldest readable record", std::vector<std::size_t>(200, 3), std::nullopt, 10, beyond_ring},
      {"four full records per read", {8192, 8192, 8192, 8192, 8192}, std::nullopt, 0,
       {rec(1, 8192), rec(2, 8192), rec(3, 8192), rec(4, 8192)}},
      {"the fifth in the next read", {8192, 8192, 8192, 8192, 8192}, std::nullopt, 4, {rec(5, 8192)}},
      {"end alone at the last record", {1, 1, 1, 1, 1}, JournalStatus::exited(3), 5, {JournalEnd{JournalStatus::exited(3)}}},
      {"last record then the end", {1, 1, 1, 1, 1}, JournalStatus::exited(3), 4,
       {rec(5, 1), JournalEnd{JournalStatus::exited(3)}}},
      {"no end before the reader is through", std::vector<std::size_t>(40, 1), JournalStatus::ended(), 0, {}},
      {"ended without a code", {0}, JournalStatus::ended(), 0, {JournalGap{2}, JournalEnd{JournalStatus::ended()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the case on a new journal, so its sequence numbers begin at 1 again.
    fs::remove_all(dir_);
    auto w = writer();
    for (auto n : c.lengths) w = append(std::move(w), {n});
    if (c.end) {
      auto ended = end_journal(std::move(w), *c.end);
      ASSERT_TRUE(ended) << ended.error().message;
    }
    auto got = read(c.cursor);
    // This case needs two reads, so its expected list in the table stays empty and is not
    // compared.
    if (std::string(c.name) == "no end before the reader is through") {
      // 32 records, and the end only with the read that reaches record 40.
      ASSERT_EQ(got.size(), 32u);
      // Records 33 to 40 are eight entries, and the end is the ninth.
      auto rest = read(32);
      ASSERT_EQ(rest.size(), 9u);
      EXPECT_EQ(rest.back(), JournalEntry(JournalEnd{JournalStatus::ended()}));
      continue;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(JournalTest, WithoutADirectoryNothingIsPublished) {
  EXPECT_TRUE(read(0).empty());
  // With nothing published the only valid cursor is 0. A cursor of 1 claims a record that was not
  // given out, which is the caller's error.
  auto ahead = read_journal_after(dir_, 1);
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().kind, JournalErrorKind::InvalidInput);
  EXPECT_EQ(ahead.error().message, kJournalCursorAhead);
  // A missing lock file, or directory, reads as "not held" rather than as a failure.
  auto probed = probe_journal_lock(dir_, "live.lock");
  ASSERT_TRUE(probed);
  EXPECT_FALSE(*probed);
}

TEST_F(JournalTest, HeadsAreJudgedByteForByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view message;
  };
  // Takes a valid live head and overwrites the four state bytes at offset 12, low byte first, so
  // state 2 becomes 02 00 00 00. This builds combinations of state and sequence that the format
  // forbids.
  const auto head = [](std::uint64_t seq, std::uint32_t state) {
    std::string s = encode_journal_head(JournalStatus::live(), seq);
    for (int i = 0; i < 4; ++i) s[12 + i] = static_cast<char>((state >> (8 * i)) & 0xFF);
    return s;
  };
  // A head is exactly 20 bytes. An ended journal needs a sequence above 0, and the highest 64-bit
  // number is refused in each of the three states.
  const std::vector<Case> cases = {
      {"ended at sequence 0", head(0, 1), kJournalHeadSequence},
      {"exited at the last sequence", head(~0ull, 2), kJournalHeadSequence},
      {"live at the last sequence", head(~0ull, 0), kJournalHeadSequence},
      {"state 3", head(4, 3), kJournalHeadState},
      {"19 bytes", head(4, 0).substr(0, 19), kJournalHeadFormat},
      {"21 bytes", head(4, 0) + "x", kJournalHeadFormat},
      {"another magic", "ZTJ2" + head(4, 0).substr(4), kJournalHeadFormat},
      {"empty", "", kJournalHeadFormat},
  };
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file(dir_ / "head", c.bytes);
    auto parsed = parse_journal_head(dir_);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, JournalErrorKind::InvalidData);
    EXPECT_EQ(parsed.error().message, c.message);
    // The reader must refuse the same heads instead of treating them as an empty journal.
    EXPECT_FALSE(read_journal_after(dir_, 0));
  }
  // A negative code checks that the exit code survives the round trip with its sign.
  file(dir_ / "head", encode_journal_head(JournalStatus::exited(-7), 9));
  auto parsed = parse_journal_head(dir_);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, JournalStatus::exited(-7));
  EXPECT_EQ(parsed->sequence, 9u);
}

TEST_F(JournalTest, FilesAndDirectoriesMustBePrivate) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const auto refused_as = [&](std::string_view message) {
    auto parsed = parse_journal_head(dir_);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, message);
  };
  const std::string good = encode_journal_head(JournalStatus::live(), 0);
  file(dir_ / "head", good, 0644);
  refused_as(kJournalFileNotPrivate);
  file(dir_ / "head", good);
  // The mode is right again, so only the second hard link can cause this refusal. Removing it
  // below brings the link count back to 1.
  ASSERT_EQ(::link((dir_ / "head").c_str(), (root_ / "second").c_str()), 0);
  refused_as(kJournalFileNotPrivate);
  fs::remove(root_ / "second");
  // A link is not followed at all: the operating system's own error.
  file(root_ / "elsewhere", good);
  fs::remove(dir_ / "head");
  // The target is a valid private file, so the refusal is due to the link itself.
  fs::create_symlink(root_ / "elsewhere", dir_ / "head");
  auto linked = parse_journal_head(dir_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, JournalErrorKind::Os);
  EXPECT_EQ(linked.error().os_code, ELOOP);
  fs::remove(dir_ / "head");
  // pending is held to the same rules by the publish.
  auto w = writer();
  // Planted after the writer is open, so that the append is the step that meets it.
  file(dir_ / "pending", "", 0644);
  auto appended = append_journal_record(std::move(w), "x");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, kJournalFileNotPrivate);
  fs::remove(dir_ / "pending");
  // The directory itself: its mode, and a link in its place.
  ::chmod(dir_.c_str(), 0755);
  auto loose = read_journal_after(dir_, 0);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().kind, JournalErrorKind::PermissionDenied);
  EXPECT_EQ(loose.error().message, kJournalDirNotPrivate);
  ::chmod(dir_.c_str(), 0700);
  const fs::path alias = journal_generation_dir(root_, core::Uuid::v4(), core::Uuid::v4());
  // The target directory has mode 0700 by now, so the link alone must make the three calls refuse.
  fs::create_directory_symlink(dir_, alias);
  for (auto result : {read_journal_after(alias, 0).error().message,
                      open_journal_writer(alias).error().message,
                      probe_journal_lock(alias, "writer.lock").error().message}) {
    EXPECT_EQ(result, kJournalDirNotPrivate);
  }
}

TEST_F(JournalTest, OneWriterAtATimeAndLocksAreVisible) {
  auto w = writer();
  EXPECT_TRUE(fs::exists(dir_ / "ring"));
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  auto second = open_journal_writer(dir_);
  ASSERT_TRUE(second);
  // A held lock is a normal outcome: the call succeeds and the optional is empty.
  EXPECT_FALSE(*second);
  EXPECT_TRUE(probe_journal_lock(dir_, "writer.lock").value());
  EXPECT_FALSE(probe_journal_lock(dir_, "live.lock").value());
  // The directory name is the 36-character instance id, a dash, then the run id from position 37.
  auto removed = delete_journal_generation(root_, core::Uuid::parse(dir_.filename().string().substr(0, 36)).value(),
                                           {core::Uuid::parse(dir_.filename().string().substr(37)).value()});
  EXPECT_FALSE(removed);
  {
    // The lock lasts as long as this object, and the end of the block releases it.
    auto live = hold_live_lock(dir_);
    ASSERT_TRUE(live) << live.error().message;
    EXPECT_TRUE(probe_journal_lock(dir_, "live.lock").value());
  }
  EXPECT_FALSE(probe_journal_lock(dir_, "live.lock").value());
  w = append(std::move(w), {4});
  // Ending consumes the writer, and with it goes the writer lock, as the next probe shows.
  ASSERT_TRUE(end_journal(std::move(w), JournalStatus::ended()));
  EXPECT_FALSE(probe_journal_lock(dir_, "writer.lock").value());
  // A later writer sees the end and cannot append; ending again writes nothing.
  auto later = writer();
  EXPECT_EQ(later.status, JournalStatus::ended());
  EXPECT_EQ(later.last_sequence, 1u);
  auto refused = append_journal_record(std::move(later), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kJournalNotAppendable);
  // Succeeds without effect: the first end stays, so the status below is still ended and not
  // exited with 1.
  ASSERT_TRUE(end_journal(writer(), JournalStatus::exited(1)));
  EXPECT_EQ(parse_journal_head(dir_).value().status, JournalStatus::ended());
}

TEST_F(JournalTest, AppendLimits) {
  auto w = writer();
  // One byte more than the 8192 a slot can hold.
  auto too_long = append_journal_record(std::move(w), std::string(8193, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, kJournalNotAppendable);
  // A journal at the last usable sequence number.
  fs::remove_all(dir_);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // The next record would need the highest 64-bit number, which a head may not carry. Opening
  // still works, and the append is what fails.
  file(dir_ / "head", encode_journal_head(JournalStatus::live(), ~0ull - 1));
  file(dir_ / "ring", "");
  auto exhausted = append_journal_record(writer(), "x");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind, JournalErrorKind::InvalidData);
  EXPECT_EQ(exhausted.error().message, kJournalSequenceExhausted);
  // With records published, a missing ring is an error, not a new ring.
  fs::remove(dir_ / "ring");
  // The result itself is an error here, unlike the empty optional of a busy lock.
  EXPECT_FALSE(open_journal_writer(dir_));
}

TEST_F(JournalTest, RingSlotsAreWhereTheFormatSaysAndTheRingNeverGrowsPastThem) {
  auto w = append_n(writer(), 300, 8192);
  // A slot is a 12-byte header plus 8192 bytes of payload. The 300 records go round the 129 slots
  // more than twice, yet the file stays at 129 slots.
  EXPECT_EQ(fs::file_size(dir_ / "ring"), 129u * 8204u);
  EXPECT_EQ(fs::file_size(dir_ / "head"), 20u);
  // Record 300 lives in slot (300 - 1) mod 129 = 41.
  std::ifstream ring(dir_ / "ring", std::ios::binary);
  ring.seekg(41 * 8204);
  unsigned char header[12];
  ring.read(reinterpret_cast<char*>(header), 12);
  std::uint64_t seq = 0;
  // The sequence is stored low byte first, so it is rebuilt from byte 7 down: 300 is 2C 01
  // followed by zeros.
  for (int i = 7; i >= 0; --i) seq = (seq << 8) | header[i];
  EXPECT_EQ(seq, 300u);
  EXPECT_EQ(header[8] | (header[9] << 8), 8192);
  // The publish must not leave its working file behind.
  EXPECT_FALSE(fs::exists(dir_ / "pending"));
}

// A reader beside a writer that wraps the ring many times: every record it
// is given is whole and in order, and what it misses is reported as a gap.
TEST_F(JournalTest, AReaderBesideAWriterNeverSeesATornRecord) {
  constexpr std::uint64_t kRecords = 1500;
  auto w = writer();
  std::atomic<bool> done{false};
  std::thread producer([&, w = std::move(w)]() mutable {
    for (std::uint64_t s = 1; s <= kRecords; ++s) {
      // The length runs from 1 to 8192 and is not 0, so a gap seen by the reader comes from being
      // overtaken and not from an empty record. Record 1 has 132 bytes, record 63 has 62.
      auto next = append_journal_record(std::move(w), pattern(s, 1 + (s * 131) % 8192));
      if (!next) break;
      w = std::move(*next);
    }
    (void)end_journal(std::move(w), JournalStatus::exited(0));
    done = true;
  });
  std::uint64_t cursor = 0;
  std::uint64_t records = 0;
  bool ended = false;
  while (!ended) {
    auto entries = read_journal_after(dir_, cursor);
    ASSERT_TRUE(entries) << entries.error().message;
    for (const auto& e : *entries) {
      if (const auto* r = std::get_if<JournalRecord>(&e)) {
        // A record must directly follow the cursor. Skipped ones have to be announced by a gap
        // first.
        ASSERT_EQ(r->sequence, cursor + 1);
        // The payload is recomputed from the sequence number, so bytes mixed from two records
        // would not match.
        ASSERT_EQ(r->data, pattern(r->sequence, 1 + (r->sequence * 131) % 8192));
        cursor = r->sequence;
        ++records;
      } else if (const auto* g = std::get_if<JournalGap>(&e)) {
        ASSERT_GT(g->next, cursor + 1);
        // Puts the cursor just before the next readable record: a gap to 73 sets it to 72, and
        // record 73 then passes the check above.
        cursor = g->next - 1;
      } else {
        EXPECT_EQ(std::get<JournalEnd>(e).status, JournalStatus::exited(0));
        ended = true;
      }
    }
  }
  producer.join();
  // The end may arrive only once the reader has accounted for the last record, by reading it or by
  // a gap.
  EXPECT_EQ(cursor, kRecords);
  EXPECT_GT(records, 0u);
}

}  // namespace
}  // namespace vantreel::terminal
