/*
 * Keeps numbered records in a ring file of fixed-size slots, next to a small head file that names
 * the last published sequence and the journal's status. A writer holds an exclusive lock while it
 * is open, and each append syncs the slot before it replaces the head, so the head never names a
 * record that was not written. Readers take no lock: they read the head, then the slots, then the
 * head again, and return nothing if the writer may have overtaken them. A second lock file lets
 * other processes see whether its holder is still alive.
 */
#include "vantreel/terminal/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/sys_error.hpp"

namespace vantreel::terminal {
namespace {

// Reserved and never a valid sequence: decoding rejects it and appending stops one below it, so
// adding one to a published sequence cannot wrap.
constexpr std::uint64_t kMaxSequence = ~std::uint64_t{0};

JournalError err(JournalErrorKind kind, std::string_view text) { return {kind, std::string(text)}; }
// The default argument reads errno at the point of the call, so call this before anything else can
// change errno.
JournalError os_error(std::string_view what, const std::filesystem::path& path, int code = errno) {
  return journal_os_error(what, path, code);
}

// Writes the low byte first, whatever the host's byte order: 258 in four bytes becomes 02 01 00
// 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Starts from the highest byte: for 02 01 it takes 1, then shifts and adds 2 to give 258. The
// unsigned pointer keeps bytes above 127 from being sign-extended.
std::uint64_t get_le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
JournalResult<std::size_t> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                                   const std::filesystem::path& path) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("无法读取", path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Used for slots the head has already published, where reaching the end of the file means the ring
// is shorter than promised. A short read is therefore an error here.
JournalResult<void> read_exact_at(int fd, char* buffer, std::size_t size, std::uint64_t offset,
                                  const std::filesystem::path& path) {
  auto got = read_at(fd, buffer, size, offset, path);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got != size) {
    return std::unexpected(JournalError{JournalErrorKind::Os, fmt::format("读取 {} 不完整", path.string())});
  }
  return {};
}

JournalResult<void> write_at(int fd, std::string_view data, std::uint64_t offset, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("无法写入", path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Syncing a file does not make its name durable. Syncing the directory does that for a new entry
// or a rename.
JournalResult<void> sync_dir(const std::filesystem::path& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error("无法打开", dir));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error("无法刷新", dir));
  return {};
}

// Retries only on interruption. A non-blocking attempt on a held lock returns -1 with errno still
// EWOULDBLOCK, which callers test to tell contention from failure.
int flock_retry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Whether the generation directory exists (as any kind of object).
JournalResult<bool> dir_exists(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing and is then refused by
  // check_journal_dir instead of passing for an absent journal.
  if (::lstat(dir.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error("无法检查", dir));
}

// Sequences start at 1, so 1 and kJournalSlots + 1 both map to offset 0 and the later one
// overwrites the earlier. Zero must not be passed, since the subtraction would wrap.
std::uint64_t slot_offset(std::uint64_t sequence) { return ((sequence - 1) % kJournalSlots) * kJournalSlotBytes; }

}  // namespace

JournalError journal_os_error(std::string_view what, const std::filesystem::path& path, int code) {
  return {JournalErrorKind::Os, core::sys_error(code, fmt::format("{} {}", what, path.string())).text(), code};
}

// The layout is a 4-byte tag, 8 bytes of sequence, 4 of status kind and 4 of exit code. The enum's
// numeric values are stored as they are, so they have to agree with the states decode_journal_head
// switches on.
std::string encode_journal_head(JournalStatus status, std::uint64_t sequence) {
  std::string out("ZTJ1", 4);
  put_le(out, sequence, 8);
  put_le(out, static_cast<std::uint32_t>(status.kind), 4);
  const auto code = status.kind == JournalStatus::Kind::Exited ? static_cast<std::uint32_t>(status.exit_code) : 0u;
  put_le(out, code, 4);
  return out;
}

JournalResult<JournalHead> decode_journal_head(std::string_view bytes) {
  if (bytes.size() != kJournalHeadBytes || bytes.substr(0, 4) != "ZTJ1") {
    return std::unexpected(err(JournalErrorKind::InvalidData, kJournalHeadFormat));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t sequence = get_le(p + 4, 8);
  const auto state = static_cast<std::uint32_t>(get_le(p + 12, 4));
  // Going through the unsigned type and back restores negative codes: -1 is stored as four FF
  // bytes and reads as -1 again.
  const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(p + 16, 4)));
  switch (state) {
    case 0:
      // A live head may carry sequence 0, meaning nothing has been appended yet.
      if (sequence == kMaxSequence) return std::unexpected(err(JournalErrorKind::InvalidData, kJournalHeadSequence));
      return JournalHead{JournalStatus::live(), sequence};
    case 1:
    case 2:
      if (sequence == 0 || sequence == kMaxSequence) {
        return std::unexpected(err(JournalErrorKind::InvalidData, kJournalHeadSequence));
      }
      return JournalHead{state == 1 ? JournalStatus::ended() : JournalStatus::exited(code), sequence};
    default:
      return std::unexpected(err(JournalErrorKind::InvalidData, kJournalHeadState));
  }
}

// Because lstat is used, a link to a directory is refused too. The mask includes the setuid,
// setgid and sticky bits, so mode 01700 fails as well as 0755.
JournalResult<struct stat> check_journal_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error("无法检查", dir));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    return std::unexpected(err(JournalErrorKind::PermissionDenied, kJournalDirNotPrivate));
  }
  return st;
}

// The checks run on the open descriptor, so they describe the very object that will be used, even
// if the name is replaced meanwhile. O_NONBLOCK keeps the open from hanging on a FIFO before its
// type can be checked.
JournalResult<core::UniqueFd> open_journal_file_checked(const std::filesystem::path& dir, std::string_view name,
                                                        bool write, bool create) {
  const auto path = dir / std::string(name);
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  core::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return std::unexpected(os_error("无法打开", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error("无法检查", path));
  // Publishing renames a new file over head, so a reader may have opened the old one just before
  // it lost its name. That file is still complete, so zero links are accepted for head alone.
  const bool links_ok = st.st_nlink == 1 || (st.st_nlink == 0 && name == "head");
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid() || !links_ok) {
    return std::unexpected(err(JournalErrorKind::PermissionDenied, kJournalFileNotPrivate));
  }
  return fd;
}

JournalResult<JournalHead> parse_journal_head(const std::filesystem::path& dir) {
  auto fd = open_journal_file_checked(dir, "head", false, false);
  if (!fd) {
    // No head exists before the first publish, so a missing one reads as a fresh journal.
    if (fd.error().os_code == ENOENT) return JournalHead{};
    return std::unexpected(std::move(fd.error()));
  }
  // The spare byte exposes a file that is too long: it yields kJournalHeadBytes + 1 bytes, which
  // the decoder's size check rejects.
  std::array<char, kJournalHeadBytes + 1> buf{};
  auto got = read_at(fd->get(), buf.data(), buf.size(), 0, dir / "head");
  if (!got) return std::unexpected(std::move(got.error()));
  return decode_journal_head(std::string_view(buf.data(), *got));
}

// Builds the head in a side file and renames it into place, so a reader sees either the old head
// or the new one, never a mixture.
JournalResult<void> write_journal_head(JournalWriter& writer, JournalStatus status, std::uint64_t sequence) {
  const std::string bytes = encode_journal_head(status, sequence);
  const auto& dir = writer.directory;
  auto pending = open_journal_file_checked(dir, "pending", true, true);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // An interrupted publish can leave an old pending file behind, and its contents must not trail
  // the new head.
  if (::ftruncate(pending->get(), 0) != 0) return std::unexpected(os_error("无法截断", dir / "pending"));
  if (auto w = write_at(pending->get(), bytes, 0, dir / "pending"); !w) return w;
  // The contents must reach the disk before the rename. Otherwise a crash could leave head naming
  // a file whose data was never stored.
  if (::fsync(pending->get()) != 0) return std::unexpected(os_error("无法刷新", dir / "pending"));
  if (::rename((dir / "pending").c_str(), (dir / "head").c_str()) != 0) {
    return std::unexpected(os_error("无法发布", dir / "head"));
  }
  // Updated as soon as the rename succeeds and before the directory sync, so the writer agrees
  // with what readers now see even if that sync fails.
  writer.status = status;
  writer.last_sequence = sequence;
  return sync_dir(dir);
}

// An empty optional means another writer holds the lock; it is not an error. On success the lock's
// descriptor moves into the writer and stays held as long as the writer keeps it.
JournalResult<std::optional<JournalWriter>> open_journal_writer(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (auto synced = sync_dir(dir.parent_path()); !synced) return std::unexpected(std::move(synced.error()));
  } else if (errno != EEXIST) {
    return std::unexpected(os_error("无法创建", dir));
  }
  if (auto checked = check_journal_dir(dir); !checked) return std::unexpected(std::move(checked.error()));
  auto lock = open_journal_file_checked(dir, "writer.lock", true, true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (flock_retry(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<JournalWriter>();
    return std::unexpected(os_error("无法锁定", dir / "writer.lock"));
  }
  // The head is read only after the lock is taken, so no other writer can advance it between this
  // read and the first append.
  auto head = parse_journal_head(dir);
  if (!head) return std::unexpected(std::move(head.error()));
  // The ring is created only while nothing is published. If the head says 5 and the ring is gone,
  // opening fails rather than starting an empty ring that lacks the published records.
  auto ring = open_journal_file_checked(dir, "ring", true, head->sequence == 0);
  if (!ring) return std::unexpected(std::move(ring.error()));
  JournalWriter writer{dir, head->status, head->sequence, std::move(*ring), std::move(*lock)};
  return std::optional<JournalWriter>(std::move(writer));
}

// The writer is passed in and handed back on success. A failed append destroys it along with its
// lock, so going on means opening the journal again.
JournalResult<JournalWriter> append_journal_record(JournalWriter writer, std::string_view payload) {
  if (payload.size() > kMaxJournalRecord || !writer.status.is_live()) {
    return std::unexpected(err(JournalErrorKind::InvalidData, kJournalNotAppendable));
  }
  const std::uint64_t last = writer.last_sequence;
  if (last >= kMaxSequence - 1) return std::unexpected(err(JournalErrorKind::InvalidData, kJournalSequenceExhausted));
  std::string slot;
  slot.reserve(kJournalRecordHeader + payload.size());
  put_le(slot, last + 1, 8);
  put_le(slot, payload.size(), 4);
  slot.append(payload);
  const auto ring_path = writer.directory / "ring";
  // The slot is written whole at its offset and may replace an older, longer record. Leftover
  // bytes after a shorter payload do no harm, because the stored length limits what is read.
  if (auto w = write_at(writer.ring.get(), slot, slot_offset(last + 1), ring_path); !w) {
    return std::unexpected(std::move(w.error()));
  }
  // The record must be durable before the head names it, or a crash could publish a sequence whose
  // slot still holds older data.
  if (::fdatasync(writer.ring.get()) != 0) return std::unexpected(os_error("无法刷新", ring_path));
  if (auto h = write_journal_head(writer, JournalStatus::live(), last + 1); !h) {
    return std::unexpected(std::move(h.error()));
  }
  return writer;
}

// Ending twice is harmless: a journal that is no longer live keeps its first status. The writer is
// taken by value, so its lock goes when the call finishes.
JournalResult<void> end_journal(JournalWriter writer, JournalStatus status) {
  if (!writer.status.is_live()) return {};
  return write_journal_head(writer, status, writer.last_sequence);
}

// The cursor is the last sequence the caller already has. An empty result means either that
// nothing is new or that the writer overtook this read; in both cases the caller can ask again
// with the same cursor.
JournalResult<std::vector<JournalEntry>> read_journal_after(const std::filesystem::path& dir, std::uint64_t cursor) {
  JournalHead head;
  auto exists = dir_exists(dir);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    if (auto checked = check_journal_dir(dir); !checked) return std::unexpected(std::move(checked.error()));
    auto parsed = parse_journal_head(dir);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    head = *parsed;
  }
  const std::uint64_t published = head.sequence;
  std::uint64_t a = cursor;
  if (a > published) return std::unexpected(err(JournalErrorKind::InvalidInput, kJournalCursorAhead));
  // Only the newest kJournalReadable sequences are served. If that were 4 with 10 published, first
  // would be 7: cursor 3 yields a gap to 7 and reading starts there, while cursor 6 yields no gap.
  const std::uint64_t first = published > kJournalReadable - 1 ? published - (kJournalReadable - 1) : 1;
  std::vector<JournalEntry> entries;
  if (a + 1 < first) {
    entries.emplace_back(JournalGap{first});
    a = first - 1;
  }
  bool reached = a == published;
  if (a < published) {
    auto ring = open_journal_file_checked(dir, "ring", false, false);
    if (!ring) return std::unexpected(std::move(ring.error()));
    const auto ring_path = dir / "ring";
    const std::uint64_t examined = a + 1;
    std::size_t total = 0;
    std::uint64_t i = a + 1;
    for (; i <= published; ++i) {
      if (entries.size() >= kMaxReadEntries) break;
      std::array<char, kJournalRecordHeader> header{};
      if (auto r = read_exact_at(ring->get(), header.data(), header.size(), slot_offset(i), ring_path); !r) {
        return std::unexpected(std::move(r.error()));
      }
      const auto* p = reinterpret_cast<const unsigned char*>(header.data());
      const std::uint64_t sequence = get_le(p, 8);
      const std::uint64_t length = get_le(p + 8, 4);
      // The slot holds another sequence. If the head has moved on since, the writer probably
      // reused the slot and the caller should retry; if it has not, the ring contradicts its head
      // and the data is invalid.
      if (sequence != i) {
        auto again = parse_journal_head(dir);
        if (!again) return std::unexpected(std::move(again.error()));
        if (again->sequence > published) return std::vector<JournalEntry>();
        return std::unexpected(err(JournalErrorKind::InvalidData, kJournalSlotMismatch));
      }
      if (length > kMaxJournalRecord) return std::unexpected(err(JournalErrorKind::InvalidData, kJournalRecordTooLong));
      if (total + length > kMaxReadBytes) break;
      // An empty record is passed on as a gap, so the caller still moves past it: an empty record
      // 7 becomes a gap to 8.
      if (length == 0) {
        entries.emplace_back(JournalGap{i + 1});
        continue;
      }
      std::string data(length, '\0');
      if (auto r = read_exact_at(ring->get(), data.data(), data.size(), slot_offset(i) + kJournalRecordHeader,
                                 ring_path);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
      entries.emplace_back(JournalRecord{i, std::move(data)});
      total += length;
    }
    // A stop at the entry or byte limit leaves i at or below published, which holds back the end
    // marker until a later read has delivered the rest.
    reached = i > published;
    auto again = parse_journal_head(dir);
    if (!again) return std::unexpected(std::move(again.error()));
    // The first record examined is the oldest and so the first to be overwritten; checking it
    // covers the others. With kJournalReadable at 4 and a first record of 7, a head now at 10
    // keeps the entries and one at 11 discards them all. Near the top the limit saturates instead
    // of wrapping.
    const std::uint64_t limit = examined > kMaxSequence - kJournalReadable ? kMaxSequence : examined + kJournalReadable;
    if (again->sequence >= limit) return std::vector<JournalEntry>();
  }
  // The status comes from the first head read, the same one that set published, so the end marker
  // always follows the last record it belongs to. A caller already up to date gets the marker
  // alone.
  if (!head.status.is_live() && reached) entries.emplace_back(JournalEnd{head.status});
  return entries;
}

// Answers whether someone holds the named lock exclusively. A missing directory or lock file
// counts as not held.
JournalResult<bool> probe_journal_lock(const std::filesystem::path& dir, std::string_view name) {
  auto exists = dir_exists(dir);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return false;
  if (auto checked = check_journal_dir(dir); !checked) return std::unexpected(std::move(checked.error()));
  auto fd = open_journal_file_checked(dir, name, false, false);
  if (!fd) {
    if (fd.error().os_code == ENOENT) return false;
    return std::unexpected(std::move(fd.error()));
  }
  // Taking a shared lock succeeds only when there is no exclusive holder, and probes do not block
  // one another. The lock is dropped when the descriptor closes on return.
  if (flock_retry(fd->get(), LOCK_SH | LOCK_NB) == 0) return false;
  if (errno == EWOULDBLOCK) return true;
  return std::unexpected(os_error("无法探测", dir / std::string(name)));
}

JournalResult<core::UniqueFd> hold_live_lock(const std::filesystem::path& dir) {
  auto fd = open_journal_file_checked(dir, "live.lock", true, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // This waits instead of failing, because a probe may hold its shared lock for a moment. The lock
  // then lasts as long as the returned descriptor stays open.
  if (flock_retry(fd->get(), LOCK_EX) != 0) return std::unexpected(os_error("无法锁定", dir / "live.lock"));
  return std::move(*fd);
}

}  // namespace vantreel::terminal
