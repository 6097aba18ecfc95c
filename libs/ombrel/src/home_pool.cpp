// Blocks that go back to the thread that made them (see home_pool.hpp).
#include "ombrel/home_pool.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace ombrel::detail {

namespace {

// Each block starts with a header naming its pool and size class; the
// caller's bytes follow it, 16-byte aligned as operator new's are.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kClasses = 6;
constexpr std::size_t kClassBytes[kClasses] = {64, 128, 256, 512, 1024, 2048};
constexpr std::uint32_t kPlain = ~std::uint32_t{0};
// Blocks a pool keeps of each size after they were freed on its own thread;
// beyond that a burst's blocks go back to the heap.
constexpr std::size_t kKeep = 1024;

struct Block {
  Block* next;
};

struct Pool;

struct Header {
  Pool* home;  // none for a plain heap block
  std::uint32_t cls;
};
static_assert(sizeof(Header) <= kHeader);

// The returns list of a pool that no thread owns: a block freed into it goes
// back to the heap.
Block* const kClosed = reinterpret_cast<Block*>(std::uintptr_t{1});

struct Pool {
  // Pushed by other threads, taken whole by the owner. Kept on a cache line
  // of their own, apart from the owner's lists.
  alignas(64) std::atomic<Block*> returned[kClasses];
  alignas(64) Block* own[kClasses];
  std::size_t own_count[kClasses];

  void open() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      own[c] = nullptr;
      own_count[c] = 0;
      returned[c].store(nullptr, std::memory_order_release);
    }
  }
  void close() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      free_list(own[c]);
      own[c] = nullptr;
      Block* back = returned[c].exchange(kClosed, std::memory_order_acquire);
      free_list(back);
    }
  }
  static void free_list(Block* b) {
    while (b != nullptr) {
      Block* next = b->next;
      ::operator delete(b);
      b = next;
    }
  }
};

// Pools of threads that have ended, for the next threads. Pools are never
// freed: a block names its pool for as long as it lives.
std::mutex g_spare_lock;
std::vector<Pool*>& spare_pools() {
  static auto* spares = new std::vector<Pool*>();
  return *spares;
}

Pool* take_pool() {
  Pool* p = nullptr;
  {
    std::lock_guard lock(g_spare_lock);
    auto& spares = spare_pools();
    if (!spares.empty()) {
      p = spares.back();
      spares.pop_back();
    }
  }
  if (p == nullptr) p = new Pool;
  p->open();
  return p;
}

void give_back_pool(Pool* p) {
  p->close();
  std::lock_guard lock(g_spare_lock);
  spare_pools().push_back(p);
}

thread_local Pool* t_pool = nullptr;
thread_local bool t_ended = false;

struct PoolOwner {
  ~PoolOwner() {
    if (t_pool != nullptr) give_back_pool(t_pool);
    t_pool = nullptr;
    t_ended = true;
  }
};

Pool* this_thread_pool() {
  if (t_pool != nullptr) return t_pool;
  // A thread whose pool has been given back at its end uses plain blocks.
  if (t_ended) return nullptr;
  thread_local PoolOwner owner;
  t_pool = take_pool();
  return t_pool;
}

int class_of(std::size_t bytes) {
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (bytes + kHeader <= kClassBytes[c]) return static_cast<int>(c);
  }
  return -1;
}

void* plain_block(std::size_t bytes) {
  auto* h = static_cast<Header*>(::operator new(bytes + kHeader));
  h->home = nullptr;
  h->cls = kPlain;
  return reinterpret_cast<char*>(h) + kHeader;
}

}  // namespace

std::size_t home_block_size(std::size_t bytes) {
  const int cls = class_of(bytes);
  return cls < 0 ? 0 : kClassBytes[cls];
}

void* home_allocate(std::size_t bytes) {
  const int cls = class_of(bytes);
  if (cls < 0) return plain_block(bytes);
  Pool* pool = this_thread_pool();
  if (pool == nullptr) return plain_block(bytes);
  Block* b = pool->own[cls];
  if (b == nullptr) b = pool->returned[cls].exchange(nullptr, std::memory_order_acquire);
  if (b != nullptr) {
    pool->own[cls] = b->next;
    if (pool->own_count[cls] > 0) --pool->own_count[cls];
  } else {
    b = static_cast<Block*>(::operator new(kClassBytes[cls]));
  }
  auto* h = reinterpret_cast<Header*>(b);
  h->home = pool;
  h->cls = static_cast<std::uint32_t>(cls);
  return reinterpret_cast<char*>(h) + kHeader;
}

void home_deallocate(void* p) noexcept {
  if (p == nullptr) return;
  auto* h = reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader);
  Pool* home = h->home;
  const std::uint32_t cls = h->cls;
  if (cls == kPlain) {
    ::operator delete(h);
    return;
  }
  auto* b = reinterpret_cast<Block*>(h);
  if (home == t_pool) {
    if (home->own_count[cls] >= kKeep) {
      ::operator delete(b);
      return;
    }
    b->next = home->own[cls];
    home->own[cls] = b;
    ++home->own_count[cls];
    return;
  }
  std::atomic<Block*>& returned = home->returned[cls];
  Block* head = returned.load(std::memory_order_relaxed);
  for (;;) {
    if (head == kClosed) {
      ::operator delete(b);
      return;
    }
    b->next = head;
    if (returned.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed)) return;
  }
}

}  // namespace ombrel::detail
