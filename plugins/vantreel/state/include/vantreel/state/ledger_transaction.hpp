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
// The ledger is read as the file is on disk under the lock: when state.json
// is still the version of a parsed copy this process holds (or held a moment
// ago), that copy is used instead of reading the same bytes again. A caller
// that only reads uses view() (or data() on a const transaction) and the
// copy stays shared; the first data() on a non-const transaction makes the
// ledger the transaction's own (the copy taken out of the cache, or copied
// when another call still holds it), so a change is never seen by any other
// caller. References taken through view() before that stay valid but show
// the ledger as read.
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

#include <memory>
#include <string_view>
#include <utility>

#include "vantreel/records/action_error.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {

struct LedgerCopy;

class LedgerTransaction {
 public:
  // take_lock() then load(): the refusals of acquire_operations_lock (busy
  // is Unavailable kLockBusy), then those of load_state.
  static ActionResult<LedgerTransaction> open(const StatePaths& paths);
  // The lock alone; the ledger is read by load().
  static ActionResult<LedgerTransaction> take_lock(const StatePaths& paths);

  LedgerTransaction(LedgerTransaction&& other) noexcept;
  LedgerTransaction& operator=(LedgerTransaction&& other) noexcept;
  ~LedgerTransaction();

  // Reads state.json under the held lock (load_state's outcomes), replacing
  // whatever was held before, changes not saved included. On failure
  // nothing is held.
  ActionResult<void> load();
  bool loaded() const { return view_ != nullptr; }

  // Unavailable kRetiringRefusal when the ledger read records the plugin as
  // retiring. Only after a load.
  ActionResult<void> refuse_while_retiring() const;

  // The ledger read, to be changed: the transaction's own from here on.
  // Only after a load.
  Data& data() {
    if (own_ == nullptr) make_own();
    return *own_;
  }
  // The ledger read, only to be read. Only after a load.
  const Data& data() const { return *view_; }
  const Data& view() const { return *view_; }

  const OperationsLock& lock() const { return lock_; }

  // save_state of the Data held (its refusals); only after a load.
  ActionResult<void> save() const;

  // Gives up the ledger and hands the lock on.
  OperationsLock release() && { return std::move(lock_); }

 private:
  explicit LedgerTransaction(OperationsLock lock) : lock_(std::move(lock)) {}
  void make_own();

  OperationsLock lock_;
  std::shared_ptr<LedgerCopy> copy_;  // the ledger held: as read, or the transaction's own
  std::shared_ptr<LedgerCopy> read_;  // the shared copy read, while copy_ is a copy of it
  const Data* view_ = nullptr;        // copy_'s ledger
  Data* own_ = nullptr;               // the same, once it is the transaction's own
};

}  // namespace vantreel
