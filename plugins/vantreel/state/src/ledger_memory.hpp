// Returning the memory of large ledgers to the system.
//
// A ledger of some MB becomes tens of MB of small heap blocks while it is
// read and used; once freed, glibc keeps most of them for reuse, so a
// provider that read a large ledger, or many at once, would stay at its
// highest resident size. After each large read a background thread trims the
// heap once reads and drops have been quiet for a moment, and again some
// seconds later for the ledgers their callers dropped since.
#pragma once

#include <cstddef>

namespace vantreel {

// Ledger texts of at least this size count as large.
inline constexpr std::size_t kLargeLedger = 1'048'576;

// Says that a large ledger was read; schedules the trims.
void note_large_ledger_read();

}  // namespace vantreel
