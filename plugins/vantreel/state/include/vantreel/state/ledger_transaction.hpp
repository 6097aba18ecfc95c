// The door to the ledger: the operations lock taken without waiting,
// state.json read fresh under it, saves of the changed Data through the same
// lock, and the snapshot read of a view that found the lock busy.
//
//   auto ledger = co_await LedgerTransaction::open(context.paths);
//   if (!ledger) co_return std::unexpected(std::move(ledger.error()));
//   if (auto open = ledger->refuse_while_retiring(); !open) co_return ...;
//   ledger->edit().instances[...] = ...;
//   auto saved = co_await ledger->save();
//   if (!saved) co_return ...;
//
// Every load reads the file as it is on disk under the lock, and the ledger
// read is the transaction's own: data() reads it, edit() changes it. The
// file steps (opening, reading and parsing state.json, writing, flushing and
// renaming its replacement) run on the runtime's blocking pool while the
// caller waits, so the thread that serves calls is never held by them; the
// steps, their order and their texts are those of store.hpp. A caller that
// stops waiting (its task aborted) leaves a step to finish by itself: a save
// keeps the lock held until its file is in place.
//
// Nothing is written unless save() is called: a transaction dropped after a
// refusal or a failed step leaves state.json as it was. save() may be called
// again after further changes (a multi-step action saves every step before
// its Engine side effect). The lock goes with the transaction.
//
// Each caller keeps its own order of checks: the retiring refusal is a step
// the caller takes where its order puts it (some callers check other things
// first, some read a retiring ledger without refusing), and take_lock()
// lets a caller do work under the lock before the ledger is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "ombrel/async.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {

class LedgerTransaction {
 public:
  // take_lock() then load(): the refusals of acquire_operations_lock (busy
  // is Unavailable kLockBusy), then those of load_state.
  static ombrel::Async<ActionResult<LedgerTransaction>> open(const StatePaths& paths);
  // The lock alone; the ledger is read by load().
  static ActionResult<LedgerTransaction> take_lock(const StatePaths& paths);

  LedgerTransaction(LedgerTransaction&&) noexcept = default;
  LedgerTransaction& operator=(LedgerTransaction&&) noexcept = default;
  ~LedgerTransaction();

  // Reads state.json under the held lock (load_state's outcomes), replacing
  // whatever was held before, changes not saved included. On failure
  // nothing is held.
  ombrel::Async<ActionResult<void>> load();
  bool loaded() const { return data_.has_value(); }
  // Only the head of state.json under the held lock (load_state_head's
  // outcomes); nothing is held.
  ombrel::Async<ActionResult<LedgerHead>> load_head() const;

  // Unavailable kRetiringRefusal when the ledger read records the plugin as
  // retiring. Only after a load.
  ActionResult<void> refuse_while_retiring() const;

  // The ledger read, to be read. Only after a load.
  const Data& data() const { return *data_; }
  // The same, to be changed. Only after a load.
  Data& edit() { return *data_; }

  const OperationsLock& lock() const { return lock_; }

  // save_under_lock of the Data held; only after a load.
  ombrel::Async<ActionResult<void>> save() const;

  // Gives up the ledger and hands the lock on.
  OperationsLock release() && { return std::move(lock_); }

 private:
  explicit LedgerTransaction(OperationsLock lock) : lock_(std::move(lock)) {}

  OperationsLock lock_;
  std::optional<Data> data_;
};

// save_state through the held lock, for a caller that was handed the lock
// and the ledger of a transaction: the text is made here, then written on
// the blocking pool under a second guard of the lock, so that the lock
// stays held until the file is in place even if the caller stops waiting.
// save_state's refusals; a lock that cannot be held for the write is
// "无法保存 Docker 持久状态 {path}".
ombrel::Async<ActionResult<void>> save_under_lock(const OperationsLock& lock, const Data& data);

// The ledger as a view reads it without the lock (load_state_snapshot), on
// the blocking pool. Snapshot reads that arrive while one runs take its
// outcome; once it has answered it is forgotten, and its copy lives only
// while its callers hold it.
ombrel::Async<ActionResult<SharedState>> read_state_snapshot(std::filesystem::path data_dir);

}  // namespace vantreel
