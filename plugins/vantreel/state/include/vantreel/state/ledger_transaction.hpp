// The one door to the ledger for a caller that changes it: the operations
// lock taken without waiting, state.json read fresh under it, and saves of
// the changed Data through the same lock.
//
//   auto ledger = LedgerTransaction::open(context.paths);
//   if (!ledger) return std::unexpected(std::move(ledger.error()));
//   if (auto open = ledger->refuse_while_retiring(); !open) return ...;
//   ledger->data().instances[...] = ...;
//   if (auto saved = ledger->save(); !saved) return ...;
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

#include <optional>
#include <string_view>

#include "vantreel/records/action_error.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {

class LedgerTransaction {
 public:
  // take_lock() then load(): the refusals of acquire_operations_lock (busy
  // is Unavailable kLockBusy), then those of load_state.
  static ActionResult<LedgerTransaction> open(const StatePaths& paths);
  // The lock alone; the ledger is read by load().
  static ActionResult<LedgerTransaction> take_lock(const StatePaths& paths);

  LedgerTransaction(LedgerTransaction&&) noexcept = default;
  LedgerTransaction& operator=(LedgerTransaction&&) noexcept = default;

  // Reads state.json under the held lock (load_state), replacing whatever
  // was held before, changes not saved included. On failure nothing is held.
  ActionResult<void> load();
  bool loaded() const { return data_.has_value(); }

  // Unavailable kRetiringRefusal when the ledger read records the plugin as
  // retiring. Only after a load.
  ActionResult<void> refuse_while_retiring() const;

  // The ledger read; only after a load.
  Data& data() { return *data_; }
  const Data& data() const { return *data_; }

  const OperationsLock& lock() const { return lock_; }

  // save_state of the Data held (its refusals); only after a load.
  ActionResult<void> save() const;

  // Gives up the ledger and hands the lock on.
  OperationsLock release() && { return std::move(lock_); }

 private:
  explicit LedgerTransaction(OperationsLock lock) : lock_(std::move(lock)) {}
  OperationsLock lock_;
  std::optional<Data> data_;
};

}  // namespace vantreel
