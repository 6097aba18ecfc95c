// The ledger memory thread (ledger_memory.hpp): it frees the ledgers handed
// over to it and trims the heap after large ones.
//
// A ledger of ten thousand instances is some hundred thousand heap blocks.
// Freeing them takes milliseconds, and glibc leaves part of the work (merging
// the freed blocks) to the next large allocation of the same arena, which
// then stalls for as long again. A caller on its way somewhere (the start-up
// on its way to "ready") hands the ledger over instead, and the thread frees
// it meanwhile. At most one ledger waits for the thread: when one already
// waits, the caller frees its own at once, so the ledgers kept alive by the
// handover stay bounded however often it is used.
#include "ledger_memory.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "vantreel/state/store.hpp"

namespace vantreel {
namespace {

struct LedgerMemory {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable freed;
  std::uint64_t events = 0;  // large reads begun and ended, and ledgers dropped while armed
  unsigned reading = 0;      // large reads in progress
  std::chrono::steady_clock::time_point armed_until{};
  std::optional<Data> waiting;  // a ledger handed over to be freed
  bool freeing = false;         // the thread is freeing it now
  bool started = false;
  // What the thread waits for. Only a thread that waits for events, or for
  // the reads to end, is woken by them; in a pause it looks at the events
  // when the pause is over, so a steady load wakes it once a pause, not
  // twice a read.
  enum class Waits { Nothing, Events, Pause, Reads } waits = Waits::Nothing;
};

// Whether a read's start or end, or a drop, must wake the thread (the
// mutex is held).
bool wakes_for_event(const LedgerMemory& m) {
  return m.waits == LedgerMemory::Waits::Events ||
         (m.waits == LedgerMemory::Waits::Reads && m.reading == 0);
}

LedgerMemory& memory() {
  static LedgerMemory* m = new LedgerMemory;  // never destroyed: the thread outlives static destruction
  return *m;
}

// Frees the ledger handed over, if any (the mutex held on entry and exit).
void free_waiting(LedgerMemory& m, std::unique_lock<std::mutex>& lock) {
  if (!m.waiting) return;
  std::optional<Data> data = std::move(m.waiting);
  m.waiting.reset();
  m.freeing = true;
  lock.unlock();
  data.reset();
  lock.lock();
  m.freeing = false;
  // A ledger freed soon after a large read counts as one dropped.
  if (std::chrono::steady_clock::now() < m.armed_until) ++m.events;
  m.freed.notify_all();
}

// A handed-over ledger is freed at once. After an event: a trim once a
// pause of 100 ms passed without another and no large read is going on,
// then 2 s and 6 s later (for ledgers dropped without telling); a pause
// that saw an event starts over once the reads have ended.
void memory_loop(LedgerMemory& m) {
  using namespace std::chrono_literals;
  using Waits = LedgerMemory::Waits;
  constexpr std::chrono::milliseconds kPauses[] = {100ms, 2000ms, 6000ms};
  std::unique_lock lock(m.mutex);
  std::uint64_t seen = 0;
  for (;;) {
    m.waits = Waits::Events;
    m.wake.wait(lock, [&] { return m.events != seen || m.waiting; });
    free_waiting(m, lock);
    for (std::size_t step = 0; step < std::size(kPauses);) {
      seen = m.events;
      m.waits = Waits::Pause;
      m.wake.wait_for(lock, kPauses[step], [&] { return m.waiting.has_value(); });
      free_waiting(m, lock);
      if (m.events != seen || m.reading > 0) {
        m.waits = Waits::Reads;
        m.wake.wait(lock, [&] { return m.reading == 0 || m.waiting; });
        step = 0;
        continue;
      }
      m.waits = Waits::Nothing;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      ++step;
    }
  }
}

// Whether the thread runs (started now if it did not); the mutex is held.
bool thread_running(LedgerMemory& m) {
  if (m.started) return true;
  try {
    std::thread([&m] { memory_loop(m); }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had: callers free their own, nothing is trimmed
  }
  m.started = true;
  return true;
}

}  // namespace

LedgerRead::LedgerRead(std::size_t size) : large_(size >= kLargeLedger) {
  if (!large_) return;
  LedgerMemory& m = memory();
  {
    std::lock_guard lock(m.mutex);
    ++m.events;
    ++m.reading;
    // Dropped ledgers count for a while after the last large read.
    m.armed_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    thread_running(m);
    if (!wakes_for_event(m)) return;
  }
  m.wake.notify_all();
}

LedgerRead::~LedgerRead() {
  if (!large_) return;
  LedgerMemory& m = memory();
  {
    std::lock_guard lock(m.mutex);
    ++m.events;
    --m.reading;
    if (!wakes_for_event(m)) return;
  }
  m.wake.notify_all();
}

void arm_ledger_trim() {
  LedgerMemory& m = memory();
  {
    std::lock_guard lock(m.mutex);
    if (!m.started || std::chrono::steady_clock::now() >= m.armed_until) return;
    ++m.events;
    if (!wakes_for_event(m)) return;
  }
  m.wake.notify_all();
}

void dispose_ledger(Data&& data) {
  if (data.instances.size() + data.operations.size() >= kBackgroundDisposal) {
    LedgerMemory& m = memory();
    std::unique_lock lock(m.mutex);
    if (!m.waiting && thread_running(m)) {
      m.waiting.emplace(std::move(data));
      lock.unlock();
      m.wake.notify_all();
      return;
    }
  }
  Data gone = std::move(data);
}

void wait_for_ledger_disposals() {
  LedgerMemory& m = memory();
  std::unique_lock lock(m.mutex);
  m.freed.wait(lock, [&] { return !m.waiting && !m.freeing; });
}

}  // namespace vantreel
