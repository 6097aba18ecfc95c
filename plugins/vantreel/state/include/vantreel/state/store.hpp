// The node state store: the data directory, the exclusive operations lock
// and the ledger state.json.
//
//   S/vantreel-data/               private directory
//   S/vantreel-data/state.json     the ledger (absent until the first save)
//   S/vantreel-data/operations.lock  empty private file carrying the flock
//   S/vantreel-data/terminal/      private directory of terminal journals
//
// Every mutating action follows one pattern: take the operations lock, read
// state.json, change the Data in memory, save it (before the Engine side
// effect the change announces), drop the lock. Nobody waits for the lock: a
// second holder is refused at once. Reading without the lock is allowed;
// atomic replacement guarantees a whole file.
//
// The actions go through the ledger's door (ledger_transaction.hpp), which
// runs the file steps below on the runtime's blocking pool. The plain calls
// here are those steps; a caller without a runtime (a test, a benchmark, the
// owner command's set-up) may call them directly.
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

// The ledger of `data_dir` read under the lock: the empty ledger when
// state.json is absent (nothing written). Internal "无法读取 {path}" (also for
// a file replaced since it was opened: under the lock only an outside writer
// replaces it), "Docker 持久状态文件超出上限", "无法解析 {path}"; Unavailable
// "Docker 插件持久状态版本不兼容".
ActionResult<Data> load_state(const std::filesystem::path& data_dir);

// The same read without the lock: a file that a save replaced while it was
// being opened (no link left when examined) is opened again, at most three
// opens in all; every other outcome is load_state's.
ActionResult<Data> load_state_snapshot(const std::filesystem::path& data_dir);

// The head of the ledger of `data_dir` (read_ledger_head), with the
// outcomes of load_state.
ActionResult<LedgerHead> load_state_head(const std::filesystem::path& data_dir);

// A ledger only to be read, which several snapshot readers may share.
using SharedState = std::shared_ptr<const Data>;

// Ledgers of at least this many records (instances and operations) are
// freed in the background by dispose_ledger.
inline constexpr std::size_t kBackgroundDisposal = 1'000;

// Hands over a ledger its caller no longer uses. A large one is freed on the
// ledger memory thread (the one that trims the heap), so that the caller
// does not wait for its many small frees; a small one, or a large one while
// another already waits for that thread, is freed here and now.
void dispose_ledger(Data&& data);

// Waits until no ledger handed to dispose_ledger is left to free.
void wait_for_ledger_disposals();

// Says that a caller has dropped what it read (the dispatcher calls it
// after every action, and the last holder of a snapshot when it lets go):
// within 30 s of a large read this arms the heap's trim, which runs once
// things are quiet, so that the memory goes back to the system.
void arm_ledger_trim();

// Replaces state.json in the lock's data directory with the compact text of
// `data`. Internal "Docker 持久状态超过容量上限" (nothing written) or
// "无法保存 Docker 持久状态 {path}".
ActionResult<void> save_state(const OperationsLock& lock, const Data& data);

// save_state in its two steps: the text (its refusals before anything is
// written), then its replacement of state.json.
ActionResult<std::string> state_text_to_save(const Data& data);
ActionResult<void> write_state_text(const OperationsLock& lock, std::string_view text);

// Whether the compact text of `data` is at most kAdmissionLimit bytes.
ActionResult<bool> state_fits_admission_limit(const Data& data);

// The length of the compact text of `data` (serialised once), for a caller
// that then removes operations and takes each one's bytes off with
// operation_text_size instead of serialising again.
ActionResult<std::size_t> state_text_size(const Data& data);
// What the entry of `operations[task_id]` takes in that text: its key, the
// colon, its value and, while it is not the map's only entry, one comma.
std::size_t operation_text_size(const Data& data, const std::string& task_id);
inline bool fits_admission_limit(std::size_t text_size) { return text_size <= kAdmissionLimit; }

// The compact text as save_state writes it.
ActionResult<std::string> serialize_state(const Data& data);

}  // namespace vantreel
