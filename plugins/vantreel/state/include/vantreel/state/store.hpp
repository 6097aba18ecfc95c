// The node state store: the data directory, the exclusive operations lock
// and the ledger state.json.
//
//   S/vantreel-data/               private directory
//   S/vantreel-data/state.json     the ledger (absent until the first save)
//   S/vantreel-data/operations.lock  empty private file carrying the flock
//   S/vantreel-data/terminal/      private directory of terminal journals
//
// Every mutating action follows one pattern: acquire_operations_lock,
// load_state, change the Data in memory, save_state (before the Engine side
// effect the change announces), drop the lock; LedgerTransaction
// (ledger_transaction.hpp) is that pattern as one type. Nobody waits for the lock:
// a second holder is refused at once. Reading without the lock is allowed;
// atomic replacement guarantees a whole file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/private_files.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel {

struct StatePaths {
  std::filesystem::path state_dir;     // the node state directory as given
  std::filesystem::path data_dir;      // state_dir / "vantreel-data"
  std::filesystem::path terminal_dir;  // data_dir / "terminal"
};

// Ensures the data and terminal directories as private directories; the
// node state directory itself must exist (it is never created or checked).
FileResult<StatePaths> prepare_private_dirs(const std::filesystem::path& state_dir);
// The same with the flush left to the caller (flush_parents): the paths and
// the directories made now.
FileResult<std::pair<StatePaths, std::vector<std::filesystem::path>>> make_state_dirs(
    const std::filesystem::path& state_dir);

// The exclusive flock on operations.lock, held while the guard lives.
class OperationsLock {
 public:
  OperationsLock(OperationsLock&&) noexcept = default;
  OperationsLock& operator=(OperationsLock&&) noexcept = default;
  OperationsLock(const OperationsLock&) = delete;
  OperationsLock& operator=(const OperationsLock&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // A second guard on a duplicate of the descriptor: the lock lasts while
  // either is alive. None when the descriptor cannot be duplicated.
  std::optional<OperationsLock> duplicate() const;

 private:
  friend ActionResult<OperationsLock> acquire_operations_lock(const StatePaths& paths);
  OperationsLock(core::UniqueFd file, std::filesystem::path data_dir)
      : file_(std::move(file)), data_dir_(std::move(data_dir)) {}
  core::UniqueFd file_;
  std::filesystem::path data_dir_;
};

inline constexpr std::string_view kLockBusy = "容器插件正在核对另一项操作，请稍后查询";

// Takes the lock without waiting: busy is Unavailable kLockBusy; a lock file
// that is not private, or any other failure, Internal with its text. Every
// call opens the file anew, so two holders in one process exclude each other.
ActionResult<OperationsLock> acquire_operations_lock(const StatePaths& paths);

inline constexpr std::size_t kStateReadLimit = 33'554'432;
inline constexpr std::size_t kStateWriteLimit = 33'554'432;
inline constexpr std::size_t kAdmissionLimit = 28'311'552;

// The ledger of `data_dir`: the empty ledger when state.json is absent
// (nothing written). Internal "无法读取 {path}", "Docker 持久状态文件超出上限",
// "无法解析 {path}"; Unavailable "Docker 插件持久状态版本不兼容".
ActionResult<Data> load_state(const std::filesystem::path& data_dir);

// The head of the ledger of `data_dir` (read_ledger_head), with the
// outcomes of a transaction's load: the empty ledger's head when state.json
// is absent; Internal "无法读取 {path}", the bounded read's refusals,
// "无法解析 {path}"; Unavailable "Docker 插件持久状态版本不兼容".
ActionResult<LedgerHead> load_state_head(const std::filesystem::path& data_dir);

// A ledger only to be read, shared with the other callers that read the same
// version of state.json.
using SharedState = std::shared_ptr<const Data>;

// load_state for callers that only read: the same outcomes, but calls that
// find the same unchanged file (the same inode, size and change times) share
// one parsed copy while any of them holds it, and concurrent calls on one
// version wait for a single read of it. A replaced or changed file is read
// again; a failed read is not kept. A caller that changes the ledger uses
// load_state under the lock.
ActionResult<SharedState> load_state_shared(const std::filesystem::path& data_dir);

// One version of state.json on disk: the file held open, so that its device,
// inode, size and change times name that version only (its inode cannot be
// given to a later file while it is held). Equal versions have equal bytes.
class StateVersion {
 public:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Identity& o) const;
  };
  StateVersion(core::UniqueFd file, const Identity& identity) : file_(std::move(file)), identity_(identity) {}
  bool operator==(const StateVersion& o) const { return identity_ == o.identity_; }

 private:
  core::UniqueFd file_;
  Identity identity_;
};

// The version of state.json on disk now; none when there is none or it
// cannot be opened as a private file (load_state says why).
std::optional<StateVersion> current_state_version(const std::filesystem::path& data_dir);

// Ledgers of at least this many records (instances and operations) are
// freed in the background by dispose_ledger.
inline constexpr std::size_t kBackgroundDisposal = 1'000;

// Hands over a ledger its caller no longer uses. A large one is freed on a
// background thread, so that the caller's answer does not wait for its many
// small frees; a small one, or a large one while another already waits for
// that thread, is freed here and now.
void dispose_ledger(Data&& data);

// Waits until no ledger handed to dispose_ledger is left to free.
void wait_for_ledger_disposals();

// Says that a caller has dropped what it loaded (the dispatcher calls it
// after every action): soon after a large ledger was read, the heap is
// trimmed once things are quiet, so that the memory goes back to the system.
void release_ledger_memory();

// Replaces state.json in the lock's data directory with the compact text of
// `data`. Internal "Docker 持久状态超过容量上限" (nothing written) or
// "无法保存 Docker 持久状态 {path}".
ActionResult<void> save_state(const OperationsLock& lock, const Data& data);

// Whether the compact text of `data` is at most kAdmissionLimit bytes.
ActionResult<bool> state_fits_admission_limit(const Data& data);

// The compact text as save_state writes it.
ActionResult<std::string> serialize_state(const Data& data);

}  // namespace vantreel
