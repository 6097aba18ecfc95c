// Read-only ledger copies shared between the calls that read one version of
// state.json.
//
// A version is named by the file it was read from: device, inode, size and
// both change times, examined on the open descriptor before anything is
// read. Every save replaces the file by rename, so a new version is a new
// inode; the size and times also tell a file rewritten in place by hand.
// The copy holds the descriptor it was read from, so its inode cannot be
// freed and given to a later version while anyone still uses the copy.
//
// A read-only caller's copy lives while a caller holds it and the next
// caller of the same version finds it; once the last holder drops it, it is
// freed (and the heap trimmed soon after) and the next call reads the file
// again. A transaction's copy is kept a moment longer (kLedgerKeepPeriod
// after its last load), so that calls that follow each other under the lock
// (a task id sent again, one lifecycle call after another) do not read an
// unchanged file each time; the period is short enough for the memory to be
// back with the system within seconds once calls stop. A transaction that
// changes its ledger first takes its copy out of the cache (see
// withdraw_ledger_copy), so that no change it makes, saved or not, is ever
// seen as the copy of a file. Calls that find the same version being read
// wait for that one read instead of reading it once more, so concurrent
// readers hold at most one copy per version.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ledger_cache.hpp"
#include "ledger_memory.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {
namespace {

using Version = StateVersion::Identity;

Version version_of(const struct stat& st) { return Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// One read of a version in progress; the callers that wait for it take its
// outcome, failures included (a failure is never kept past the read).
struct Flight {
  Version version;
  bool done = false;
  ActionResult<std::shared_ptr<LedgerCopy>> outcome = std::unexpected(ActionError::internal(""));
};

struct Slot {
  Version version;
  std::weak_ptr<LedgerCopy> copy;
  std::shared_ptr<Flight> flight;
  // A transaction's copy, kept alive without a holder until kept_until.
  std::shared_ptr<LedgerCopy> kept;
  std::chrono::steady_clock::time_point kept_until{};
};

struct Cache {
  std::mutex mutex;
  std::condition_variable finished;
  std::map<std::filesystem::path, Slot> slots;  // by data directory
  std::condition_variable keep_wake;
  bool keeper_started = false;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: copies may outlive static destruction
  return *c;
}

// Drops the kept copies whose time is up. The last reference is dropped
// here, so a large ledger is freed on this thread, after its callers are
// long done.
void keeper_loop(Cache& c) {
  std::unique_lock lock(c.mutex);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    std::vector<std::shared_ptr<LedgerCopy>> expired;
    for (auto& entry : c.slots) {
      Slot& slot = entry.second;
      if (!slot.kept) continue;
      if (slot.kept_until <= now) {
        expired.push_back(std::move(slot.kept));
        slot.kept.reset();
      } else {
        next = std::min(next, slot.kept_until);
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      c.keep_wake.wait(lock);
    } else {
      c.keep_wake.wait_until(lock, next);
    }
  }
}

// Keeps `copy` for the slot (under the cache's mutex); what it replaces is
// returned, to be dropped once the mutex is released. Without a thread to
// drop it later nothing is kept.
std::shared_ptr<LedgerCopy> keep_locked(Cache& c, Slot& slot, const std::shared_ptr<LedgerCopy>& copy) {
  if (!c.keeper_started) {
    try {
      std::thread([&c] { keeper_loop(c); }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    c.keeper_started = true;
  }
  std::shared_ptr<LedgerCopy> replaced = std::exchange(slot.kept, copy);
  slot.kept_until = std::chrono::steady_clock::now() + kLedgerKeepPeriod;
  c.keep_wake.notify_all();
  return replaced;
}

// The trimming thread, started at the first large read.
struct Trimmer {
  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t events = 0;  // large reads begun and ended, and ledgers dropped while armed
  unsigned reading = 0;      // large reads in progress
  std::chrono::steady_clock::time_point armed_until{};
  bool started = false;
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;  // never destroyed: the thread outlives static destruction
  return *t;
}

// After an event: a trim once 100 ms passed without another and no large
// read is going on, then 2 s and 6 s later (for ledgers dropped without
// telling); any event starts over.
void trim_loop(Trimmer& t) {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kPauses[] = {100ms, 2000ms, 6000ms};
  std::unique_lock lock(t.mutex);
  std::uint64_t seen = 0;
  for (;;) {
    t.wake.wait(lock, [&] { return t.events != seen; });
    for (std::size_t step = 0; step < std::size(kPauses);) {
      seen = t.events;
      const bool event = t.wake.wait_for(lock, kPauses[step], [&] { return t.events != seen; });
      if (event || t.reading > 0) {
        t.wake.wait(lock, [&] { return t.reading == 0; });
        step = 0;
        continue;
      }
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      ++step;
    }
  }
}

// The text of the open ledger file read by `read` (read_ledger_text or
// read_ledger_head), with load_state's refusals.
template <class T>
ActionResult<T> parse_ledger_file(const std::filesystem::path& path, int file, const struct stat& st,
                                  core::json::ReadResult<T> (*read)(std::string_view)) {
  const LedgerRead reading(static_cast<std::size_t>(st.st_size));
  auto bytes = read_open_file_bounded(file, kStateReadLimit, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::unexpected(ActionError::internal(std::move(bytes.error().message)));
  auto parsed = read(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  if (!parsed) return std::unexpected(ActionError::internal("无法解析 " + display_path(path)));
  if (parsed->version != kLedgerVersion) {
    return std::unexpected(ActionError::unavailable("Docker 插件持久状态版本不兼容"));
  }
  return std::move(*parsed);
}

ActionResult<std::shared_ptr<LedgerCopy>> parse_copy(const std::filesystem::path& path, core::UniqueFd file,
                                                     const struct stat& st) {
  auto parsed = parse_ledger_file<Data>(path, file.get(), st, read_ledger_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return new_ledger_copy(std::move(file), std::move(*parsed));
}

// state.json opened and examined; nothing when there is none.
struct OpenedLedger {
  core::UniqueFd file;
  struct stat st {};
};
ActionResult<std::optional<OpenedLedger>> open_ledger_file(const std::filesystem::path& path) {
  auto file = open_private_file(path, false);
  if (!file) {
    if (file.error().code == ENOENT) return std::nullopt;
    return std::unexpected(ActionError::internal("无法读取 " + display_path(path)));
  }
  OpenedLedger opened{std::move(*file), {}};
  if (::fstat(opened.file.get(), &opened.st) != 0) {
    return std::unexpected(ActionError::internal("无法读取 " + display_path(path)));
  }
  return opened;
}

}  // namespace

bool StateVersion::Identity::operator==(const Identity& o) const {
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

std::optional<StateVersion> current_state_version(const std::filesystem::path& data_dir) {
  auto file = open_private_file(data_dir / "state.json", false);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::nullopt;
  return StateVersion(std::move(*file), version_of(st));
}

LedgerRead::LedgerRead(std::size_t size) : large_(size >= kLargeLedger) {
  if (!large_) return;
  Trimmer& t = trimmer();
  {
    std::lock_guard lock(t.mutex);
    ++t.events;
    ++t.reading;
    // Dropped ledgers count for a while after the last large read.
    t.armed_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (!t.started) {
      t.started = true;
      std::thread([&t] { trim_loop(t); }).detach();
    }
  }
  t.wake.notify_all();
}

LedgerRead::~LedgerRead() {
  if (!large_) return;
  Trimmer& t = trimmer();
  {
    std::lock_guard lock(t.mutex);
    ++t.events;
    --t.reading;
  }
  t.wake.notify_all();
}

void release_ledger_memory() {
  Trimmer& t = trimmer();
  {
    std::lock_guard lock(t.mutex);
    if (!t.started || std::chrono::steady_clock::now() >= t.armed_until) return;
    ++t.events;
  }
  t.wake.notify_all();
}

std::shared_ptr<LedgerCopy> new_ledger_copy(core::UniqueFd file, Data data) {
  return std::shared_ptr<LedgerCopy>(new LedgerCopy{std::move(file), std::move(data)}, [](LedgerCopy* c) {
    delete c;
    release_ledger_memory();
  });
}

ActionResult<std::shared_ptr<LedgerCopy>> acquire_ledger_copy(const std::filesystem::path& data_dir, bool keep) {
  const auto path = data_dir / "state.json";
  auto opened = open_ledger_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return new_ledger_copy(core::UniqueFd(), Data{});
  auto* file = &(*opened)->file;
  const struct stat& st = (*opened)->st;
  const Version version = version_of(st);

  Cache& c = cache();
  std::shared_ptr<LedgerCopy> dropped;  // declared first: dropped after the mutex is released
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(c.mutex);
    Slot& slot = c.slots[data_dir];
    if (slot.version == version) {
      if (auto shared = slot.copy.lock()) {
        if (keep) dropped = keep_locked(c, slot, shared);
        return shared;
      }
    }
    if (slot.flight && slot.flight->version == version) {
      // The same version is being read: wait for that read.
      std::shared_ptr<Flight> other = slot.flight;
      c.finished.wait(lock, [&] { return other->done; });
      if (keep && other->outcome && slot.version == version && slot.copy.lock() == *other->outcome) {
        dropped = keep_locked(c, slot, *other->outcome);
      }
      return other->outcome;
    }
    // A newer read of another version replaces the slot's flight; an older
    // one still finishes for its own waiters.
    flight = std::make_shared<Flight>();
    flight->version = version;
    slot.flight = flight;
  }

  ActionResult<std::shared_ptr<LedgerCopy>> outcome = parse_copy(path, std::move(*file), st);
  {
    std::lock_guard lock(c.mutex);
    Slot& slot = c.slots[data_dir];
    if (slot.flight == flight) {
      slot.flight.reset();
      if (outcome) {
        if (!(slot.version == version)) dropped = std::move(slot.kept);
        slot.kept.reset();
        slot.version = version;
        slot.copy = *outcome;
        if (keep) {
          std::shared_ptr<LedgerCopy> replaced = keep_locked(c, slot, *outcome);
          if (replaced) dropped = std::move(replaced);
        }
      }
    }
    flight->done = true;
    flight->outcome = outcome;
  }
  c.finished.notify_all();
  return outcome;
}

bool withdraw_ledger_copy(const std::filesystem::path& data_dir, const std::shared_ptr<LedgerCopy>& copy) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto found = c.slots.find(data_dir);
  if (found != c.slots.end()) {
    Slot& slot = found->second;
    if (slot.kept == copy) slot.kept.reset();
    if (slot.copy.lock() == copy) slot.copy.reset();
  }
  // Every other reference was handed out under this mutex or copied from one
  // still held; with none left, nobody can reach the copy any more. The fence
  // orders the other holders' last reads before the caller's changes.
  const bool alone = copy.use_count() == 1;
  std::atomic_thread_fence(std::memory_order_acquire);
  return alone;
}

ActionResult<LedgerHead> load_state_head(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "state.json";
  auto opened = open_ledger_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return LedgerHead{};
  return parse_ledger_file<LedgerHead>(path, (*opened)->file.get(), (*opened)->st, read_ledger_head);
}

ActionResult<SharedState> load_state_shared(const std::filesystem::path& data_dir) {
  auto copy = acquire_ledger_copy(data_dir, false);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return SharedState(*copy, &(*copy)->data);
}

}  // namespace vantreel
