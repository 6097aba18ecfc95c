// Freeing large ledgers on a background thread.
//
// A ledger of ten thousand instances is some hundred thousand heap blocks.
// Freeing them takes milliseconds, and glibc leaves part of the work (merging
// the freed blocks) to the next large allocation of the same arena, which
// then stalls for as long again. A caller on its way somewhere (the start-up
// on its way to "ready") hands the ledger over instead, and one thread frees
// it meanwhile. At most one ledger waits for that thread: when one already
// waits, the caller frees its own at once, so the ledgers kept alive by the
// handover stay bounded however often it is used.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "vantreel/state/store.hpp"

namespace vantreel {
namespace {

struct Disposal {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Data> waiting;
  bool freeing = false;  // the thread is freeing a ledger now
  bool started = false;
};

Disposal& disposal() {
  static Disposal* d = new Disposal;  // never destroyed: the thread outlives static destruction
  return *d;
}

void disposal_loop(Disposal& d) {
  std::unique_lock lock(d.mutex);
  for (;;) {
    d.wake.wait(lock, [&] { return d.waiting.has_value(); });
    std::optional<Data> data = std::move(d.waiting);
    d.waiting.reset();
    d.freeing = true;
    lock.unlock();
    data.reset();
    release_ledger_memory();
    lock.lock();
    d.freeing = false;
    d.wake.notify_all();
  }
}

// Whether the thread runs (started now if it did not).
bool thread_running(Disposal& d) {
  if (d.started) return true;
  try {
    std::thread([&d] { disposal_loop(d); }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to be had: callers free their own
  }
  d.started = true;
  return true;
}

}  // namespace

void dispose_ledger(Data&& data) {
  if (data.instances.size() + data.operations.size() >= kBackgroundDisposal) {
    Disposal& d = disposal();
    std::unique_lock lock(d.mutex);
    if (!d.waiting && thread_running(d)) {
      d.waiting.emplace(std::move(data));
      lock.unlock();
      d.wake.notify_all();
      return;
    }
  }
  Data gone = std::move(data);
}

void wait_for_ledger_disposals() {
  Disposal& d = disposal();
  std::unique_lock lock(d.mutex);
  d.wake.wait(lock, [&] { return !d.waiting && !d.freeing; });
}

}  // namespace vantreel
