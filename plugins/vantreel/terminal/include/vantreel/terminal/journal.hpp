// The terminal journal of one run generation: a private directory holding a
// ring of the most recent output records and a 20-byte head that says how far
// the ring is published and whether the run has ended.
//
//   head         "ZTJ1", u64 last published sequence, u32 state (0 live,
//                1 ended, 2 exited), i32 exit code; little-endian
//   pending      the next head, renamed over head to publish it
//   ring         129 slots of 8,204 bytes: u64 sequence, u32 length, payload
//   writer.lock  flock of the one writer
//   live.lock    flock of the capture attached to the running container
//
// A record is flushed to disk before the head publishes it and the head is
// replaced by rename, so a reader that takes no lock never sees a published
// sequence number whose record is missing. The ring holds one slot more than
// a reader may read (the one the writer fills next) and a read checks the
// head again afterwards to drop a batch that may have been overwritten.
//
// Every operation here is blocking file work; asynchronous callers go
// through run_journal_work (journal_work.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/files.hpp"
#include "vantreel/terminal/journal_delete.hpp"

namespace vantreel::terminal {

inline constexpr std::size_t kJournalHeadBytes = 20;
inline constexpr std::uint64_t kJournalSlots = 129;
inline constexpr std::uint64_t kJournalSlotBytes = 8'204;
inline constexpr std::size_t kJournalRecordHeader = 12;
inline constexpr std::size_t kMaxJournalRecord = 8'192;
// Records a reader may see below the published one, the published included.
inline constexpr std::uint64_t kJournalReadable = 128;
inline constexpr std::size_t kMaxReadEntries = 32;
inline constexpr std::size_t kMaxReadBytes = 32'768;

inline constexpr std::string_view kJournalDirNotPrivate = "终端日志目录不属于当前服务或权限不私有";
inline constexpr std::string_view kJournalFileNotPrivate = "终端日志文件不属于当前服务或权限不私有";
inline constexpr std::string_view kJournalHeadFormat = "终端日志索引格式无效";
inline constexpr std::string_view kJournalHeadSequence = "终端日志序号无效";
inline constexpr std::string_view kJournalHeadState = "终端日志退出状态无效";
inline constexpr std::string_view kJournalNotAppendable = "终端日志已结束或记录过长";
inline constexpr std::string_view kJournalSequenceExhausted = "终端日志序号耗尽";
inline constexpr std::string_view kJournalCursorAhead = "续读游标超出该运行已发布的序号";
inline constexpr std::string_view kJournalRecordTooLong = "终端日志记录超过最大长度";
inline constexpr std::string_view kJournalSlotMismatch = "终端日志序号与持久索引不一致";

struct JournalStatus {
  enum class Kind : std::uint32_t { Live = 0, Ended = 1, Exited = 2 };
  Kind kind = Kind::Live;
  std::int32_t exit_code = 0;  // meaningful for Exited only

  static JournalStatus live() { return {}; }
  static JournalStatus ended() { return {Kind::Ended, 0}; }
  static JournalStatus exited(std::int32_t code) { return {Kind::Exited, code}; }
  bool is_live() const { return kind == Kind::Live; }
  bool operator==(const JournalStatus& o) const {
    return kind == o.kind && (kind != Kind::Exited || exit_code == o.exit_code);
  }
};

struct JournalHead {
  JournalStatus status;
  std::uint64_t sequence = 0;  // last published, 0 = nothing
};

// The one writer of a generation. Owned by one task; dropping it closes the
// ring and releases writer.lock.
struct JournalWriter {
  std::filesystem::path directory;
  JournalStatus status;
  std::uint64_t last_sequence = 0;
  core::UniqueFd ring;
  core::UniqueFd writer_lock;
};

struct JournalRecord {
  std::uint64_t sequence = 0;
  std::string data;
  bool operator==(const JournalRecord&) const = default;
};
// Output before `next` is missing; reading goes on with `next`.
struct JournalGap {
  std::uint64_t next = 0;
  bool operator==(const JournalGap&) const = default;
};
struct JournalEnd {
  JournalStatus status;
  bool operator==(const JournalEnd&) const = default;
};
using JournalEntry = std::variant<JournalRecord, JournalGap, JournalEnd>;

// The 20 bytes of a head.
std::string encode_journal_head(JournalStatus status, std::uint64_t sequence);
// Judges the bytes read from a head file (at most 21 of them).
JournalResult<JournalHead> decode_journal_head(std::string_view bytes);

// Requires `dir` (not followed when a link) to be a directory of mode 0700
// owned by the effective user.
JournalResult<struct stat> check_journal_dir(const std::filesystem::path& dir);

// Opens dir/name (never following a link, non-blocking, created 0600 when
// `create`) and requires a regular file of mode 0600 owned by the effective
// user with one link (no link at all is accepted for head).
JournalResult<core::UniqueFd> open_journal_file_checked(const std::filesystem::path& dir, std::string_view name,
                                                        bool write, bool create);

// Live with nothing published when there is no head.
JournalResult<JournalHead> parse_journal_head(const std::filesystem::path& dir);

// Publishes a head through pending and records it in the writer.
JournalResult<void> write_journal_head(JournalWriter& writer, JournalStatus status, std::uint64_t sequence);

// None (busy) while another writer holds writer.lock.
JournalResult<std::optional<JournalWriter>> open_journal_writer(const std::filesystem::path& dir);

// Publishes the next record (0 to 8,192 bytes; an empty one is a gap
// marker). On error the writer is closed.
JournalResult<JournalWriter> append_journal_record(JournalWriter writer, std::string_view payload);

// Ends a live journal for good; the writer is closed in every case.
JournalResult<void> end_journal(JournalWriter writer, JournalStatus status);

// The entries after `cursor`: at most 32 of them and 32,768 payload bytes;
// an empty list means nothing new.
JournalResult<std::vector<JournalEntry>> read_journal_after(const std::filesystem::path& dir, std::uint64_t cursor);

// Whether another open file holds the lock file `name` (writer.lock or
// live.lock) exclusively.
JournalResult<bool> probe_journal_lock(const std::filesystem::path& dir, std::string_view name);

// Takes live.lock exclusively, waiting while another holder has it.
JournalResult<core::UniqueFd> hold_live_lock(const std::filesystem::path& dir);

}  // namespace vantreel::terminal
