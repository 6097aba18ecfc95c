// The parsed copies of state.json that calls reading one unchanged version
// share (shared_state.cpp), as the store's own code sees them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/files.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {

// A parsed ledger together with the open file it was read from (none for a
// copy of no file: the empty ledger of an absent state.json, or a private
// copy made to be changed). While the file is held its inode cannot name a
// later version.
struct LedgerCopy {
  core::UniqueFd file;
  Data data;
};

// A copy of `data` read from `file`: when the last reference goes, the heap
// trims are scheduled as for any dropped ledger.
std::shared_ptr<LedgerCopy> new_ledger_copy(core::UniqueFd file, Data data);

// How long a transaction's copy stays in the cache after its last load, with
// no caller holding it. Calls that follow each other (a task id sent again,
// the patrol after a save, one action after another) come within
// milliseconds; a second later the copy is freed and the heap trimmed soon
// after, so an idle provider is back near its base size within two seconds.
inline constexpr std::chrono::milliseconds kLedgerKeepPeriod{1000};

// The copy of the version of state.json on disk now: the one the cache holds
// when the file is that version, else read (and entered in the cache);
// load_state's outcomes. `keep`: the cache keeps the copy for
// kLedgerKeepPeriod after this call even when no caller holds it. The empty
// ledger of an absent file is a fresh copy, never cached.
ActionResult<std::shared_ptr<LedgerCopy>> acquire_ledger_copy(const std::filesystem::path& data_dir, bool keep);

// Takes `copy` out of the cache, so that no later call finds it. True when
// the caller's is then the only reference: nobody else can see the copy and
// the caller may change it.
bool withdraw_ledger_copy(const std::filesystem::path& data_dir, const std::shared_ptr<LedgerCopy>& copy);

}  // namespace vantreel
