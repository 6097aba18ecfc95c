// Returning the memory of large ledgers to the system.
//
// A ledger of some MB becomes tens of MB of small heap blocks while it is
// read and used; once freed, glibc keeps most of them for reuse, so a
// provider that read a large ledger, or many at once, would stay at its
// highest resident size. After each large read the ledger memory thread
// (the one that also frees the ledgers handed to dispose_ledger) trims the
// heap once reads and drops have been quiet for a moment (never during a
// read, which would only fault the same pages in again), and again some
// seconds later for the ledgers their callers dropped since.
#pragma once

#include <cstddef>

namespace vantreel {

// Ledger texts of at least this size count as large.
inline constexpr std::size_t kLargeLedger = 1'048'576;

// A ledger read in progress (of a text of `size` bytes): when it is large,
// no trim runs until it ends, and its start and end schedule the trims.
class LedgerRead {
 public:
  explicit LedgerRead(std::size_t size);
  ~LedgerRead();
  LedgerRead(const LedgerRead&) = delete;
  LedgerRead& operator=(const LedgerRead&) = delete;

 private:
  bool large_;
};

}  // namespace vantreel
