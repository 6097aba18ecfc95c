// The one reader of state.json, and the snapshot reads that share it.
//
// Whoever holds the operations lock reads the file as it is on disk, every
// time: nothing parsed before the lock was taken is ever used under it, so
// no identity of the file (inode, size, times, any of which a hand edit on a
// coarse clock can leave as they were) decides whether a copy is fresh.
//
// A reader without the lock (a view while another call holds it) may meet a
// file that a save is renaming a new version over: opened just before the
// rename, it has no link left by the time fstat looks. Such a file is opened
// again, up to three opens in all; every other refusal is at once. Under the
// lock a file replaced by someone else is an outside writer and is refused.
//
// Snapshot reads that arrive while one is running take its result instead of
// reading the same file once more, so concurrent snapshots hold one parsed
// copy between them. The read is forgotten once it has answered: the next
// snapshot reads again, and the copy lives only while its callers hold it.
// Nothing is cached, and no descriptor outlives the read.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ledger_memory.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {
namespace {

// How many times a reader without the lock opens a file that was replaced
// while it opened it.
constexpr int kSnapshotOpens = 3;

enum class Replaced { Refuse, OpenAgain };

// state.json parsed by `read` (read_ledger_text or read_ledger_head) with
// load_state's outcomes; `empty` when there is no file.
template <class T>
ActionResult<T> read_ledger_file(const std::filesystem::path& data_dir, Replaced replaced,
                                 core::json::ReadResult<T> (*read)(std::string_view)) {
  const auto path = data_dir / "state.json";
  for (int opens = 1;; ++opens) {
    struct stat st {};
    st.st_nlink = 1;
    auto file = open_private_file(path, false, &st);
    if (!file) {
      if (file.error().code == ENOENT) return T{};
      if (replaced == Replaced::OpenAgain && opens < kSnapshotOpens && lost_its_last_link(st)) continue;
      return std::unexpected(ActionError::internal("无法读取 " + display_path(path)));
    }
    const LedgerRead reading(static_cast<std::size_t>(st.st_size));
    auto bytes = read_open_file_bounded(file->get(), kStateReadLimit, static_cast<std::size_t>(st.st_size));
    file->reset();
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
}

// A ledger that arms the heap's trim when its last holder lets go.
SharedState share(Data data) {
  return SharedState(new Data(std::move(data)), [](const Data* d) {
    delete d;
    arm_ledger_trim();
  });
}

// One snapshot read in progress, and its outcome for every caller that came
// while it ran.
struct Flight {
  std::mutex mutex;
  bool done = false;
  ActionResult<SharedState> outcome = std::unexpected(ActionError::internal(""));
  ombrel::Notify finished;
};

struct Flights {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<Flight>> by_dir;
};

Flights& flights() {
  static Flights* f = new Flights;  // never destroyed: a read may end after static destruction began
  return *f;
}

// The read of a flight, on the blocking pool. It answers the flight itself,
// so that its callers are answered even when the one that started it is
// no longer waiting.
void fly(const std::filesystem::path& data_dir, const std::shared_ptr<Flight>& flight) {
  auto read = read_ledger_file<Data>(data_dir, Replaced::OpenAgain, read_ledger_text);
  ActionResult<SharedState> outcome = read ? ActionResult<SharedState>(share(std::move(*read)))
                                           : ActionResult<SharedState>(std::unexpected(std::move(read.error())));
  {
    Flights& f = flights();
    std::lock_guard lock(f.mutex);
    auto found = f.by_dir.find(data_dir);
    if (found != f.by_dir.end() && found->second == flight) f.by_dir.erase(found);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->outcome = std::move(outcome);
    flight->done = true;
  }
  flight->finished.notify();
}

// The read of a flight as a task of its own, on the blocking pool: the
// caller that started it may be aborted before its wait even began, and the
// flight must still be answered.
ombrel::Async<void> start_flight(std::filesystem::path data_dir, std::shared_ptr<Flight> flight) {
  auto job = [data_dir, flight] { fly(data_dir, flight); };
  co_await ombrel::run_blocking(std::move(job));
}

}  // namespace

ActionResult<Data> load_state(const std::filesystem::path& data_dir) {
  return read_ledger_file<Data>(data_dir, Replaced::Refuse, read_ledger_text);
}

ActionResult<LedgerHead> load_state_head(const std::filesystem::path& data_dir) {
  return read_ledger_file<LedgerHead>(data_dir, Replaced::Refuse, read_ledger_head);
}

ActionResult<Data> load_state_snapshot(const std::filesystem::path& data_dir) {
  return read_ledger_file<Data>(data_dir, Replaced::OpenAgain, read_ledger_text);
}

ombrel::Async<ActionResult<SharedState>> read_state_snapshot(std::filesystem::path data_dir) {
  std::shared_ptr<Flight> flight;
  bool first = false;
  {
    Flights& f = flights();
    std::lock_guard lock(f.mutex);
    std::shared_ptr<Flight>& slot = f.by_dir[data_dir];
    if (!slot) {
      slot = std::make_shared<Flight>();
      first = true;
    }
    flight = slot;
  }
  if (first) {
    boost::asio::co_spawn(ombrel::Runtime::current().workers(), start_flight(data_dir, flight),
                          boost::asio::detached);
  }
  for (;;) {
    const std::uint64_t seen = flight->finished.epoch();
    {
      std::lock_guard lock(flight->mutex);
      if (flight->done) co_return flight->outcome;
    }
    co_await flight->finished.wait(seen);
  }
}

}  // namespace vantreel
