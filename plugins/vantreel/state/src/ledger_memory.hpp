// Returning the memory of large ledgers to the system.
//
// A ledger becomes several times its text in small heap blocks while it
// is read and used; once freed, glibc keeps most of them for reuse, in the
// arena of each thread that read one, so a provider would stay at its
// highest resident size. The ledger keeps every settled receipt until the
// admission limit makes it prune, so that size grows with every operation
// of the node's life. After each large read the ledger memory thread
// (the one that also frees the ledgers handed to dispose_ledger) trims the
// heap once reads and drops have been quiet for a moment (never during a
// read, which would only fault the same pages in again), and again some
// seconds later for the ledgers their callers dropped since.
#pragma once

#include <cstddef>

namespace vantreel {

// Ledger texts of at least this size count as large: a node of a few
// instances gets there after some tens of starts and stops. Smaller reads
// leave too little behind to be worth a trim.
inline constexpr std::size_t kLargeLedger = 65'536;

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
