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
// The cache keeps no copy alive by itself: a copy lives while a caller holds
// it and the next caller of the same version finds it; once the last holder
// drops it, it is freed (and the heap trimmed soon after) and the next call
// reads the file again. Calls that find the same version being read wait for
// that one read instead of reading it once more, so concurrent readers hold
// at most one copy per version.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ledger_memory.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {
namespace {

using Version = StateVersion::Identity;

Version version_of(const struct stat& st) { return Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// A parsed copy together with the open file it came from.
struct Copy {
  core::UniqueFd file;
  Data data;
};

// One read of a version in progress; the callers that wait for it take its
// outcome, failures included (a failure is never kept past the read).
struct Flight {
  Version version;
  bool done = false;
  ActionResult<SharedState> outcome = std::unexpected(ActionError::internal(""));
};

struct Slot {
  Version version;
  std::weak_ptr<const Data> copy;
  std::shared_ptr<Flight> flight;
};

struct Cache {
  std::mutex mutex;
  std::condition_variable finished;
  std::map<std::filesystem::path, Slot> slots;  // by data directory
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: copies may outlive static destruction
  return *c;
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

ActionResult<SharedState> parse_copy(const std::filesystem::path& path, core::UniqueFd file, const struct stat& st) {
  const LedgerRead reading(static_cast<std::size_t>(st.st_size));
  auto bytes = read_open_file_bounded(file.get(), kStateReadLimit, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::unexpected(ActionError::internal(std::move(bytes.error().message)));
  auto parsed = read_ledger_text(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  if (!parsed) return std::unexpected(ActionError::internal("无法解析 " + display_path(path)));
  if (parsed->version != kLedgerVersion) {
    return std::unexpected(ActionError::unavailable("Docker 插件持久状态版本不兼容"));
  }
  std::shared_ptr<Copy> copy(new Copy{std::move(file), std::move(*parsed)}, [](Copy* c) {
    delete c;
    release_ledger_memory();
  });
  return SharedState(copy, &copy->data);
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

ActionResult<SharedState> load_state_shared(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "state.json";
  auto file = open_private_file(path, false);
  if (!file) {
    if (file.error().code == ENOENT) return std::make_shared<const Data>();
    return std::unexpected(ActionError::internal("无法读取 " + display_path(path)));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(ActionError::internal("无法读取 " + display_path(path)));
  const Version version = version_of(st);

  Cache& c = cache();
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(c.mutex);
    Slot& slot = c.slots[data_dir];
    for (;;) {
      if (slot.version == version) {
        if (auto shared = slot.copy.lock()) return shared;
      }
      if (!slot.flight || !(slot.flight->version == version)) break;
      // The same version is being read: wait for that read.
      std::shared_ptr<Flight> other = slot.flight;
      c.finished.wait(lock, [&] { return other->done; });
      return other->outcome;
    }
    // A newer read of another version replaces the slot's flight; an older
    // one still finishes for its own waiters.
    flight = std::make_shared<Flight>();
    flight->version = version;
    slot.flight = flight;
  }

  ActionResult<SharedState> outcome = parse_copy(path, std::move(*file), st);
  {
    std::lock_guard lock(c.mutex);
    Slot& slot = c.slots[data_dir];
    if (slot.flight == flight) {
      slot.flight.reset();
      if (outcome) {
        slot.version = version;
        slot.copy = *outcome;
      }
    }
    flight->done = true;
    flight->outcome = outcome;
  }
  c.finished.notify_all();
  return outcome;
}

}  // namespace vantreel
