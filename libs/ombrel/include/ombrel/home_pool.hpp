// Memory that goes back to the thread that made it.
//
// A call crosses threads: the run loop makes its state and hands it to a
// worker, the worker makes its reply and hands it back. With plain malloc
// each of those blocks is freed on the other thread, into the maker's arena,
// and the two threads then meet on that arena's lock hundreds of thousands of
// times a second. A block from here remembers the pool of the thread that
// made it; freed on that thread it goes on the pool's own list, freed on
// another it is pushed (lock-free) onto the pool's list of returns, which the
// owner takes back whole when its own list runs dry.
//
// Blocks come in a few sizes up to 2 KiB, aligned to 16 bytes; larger ones
// are plain heap blocks. A thread's pool outlives the thread: when the thread
// ends it frees what it holds and is kept for the next thread that starts, so
// a block may be freed at any time from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ombrel {

namespace detail {
void* home_allocate(std::size_t bytes);
void home_deallocate(void* p) noexcept;
// The block size `bytes` gets (for tests): 0 for a plain heap block.
std::size_t home_block_size(std::size_t bytes);
}  // namespace detail

template <class T>
class HomeAllocator {
 public:
  using value_type = T;
  HomeAllocator() noexcept = default;
  template <class U>
  HomeAllocator(const HomeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= 16, "home blocks are aligned to 16 bytes");
    return static_cast<T*>(detail::home_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { detail::home_deallocate(p); }
  template <class U>
  bool operator==(const HomeAllocator<U>&) const noexcept {
    return true;
  }
};

// Text whose buffer goes back to the thread that wrote it.
using HomeString = std::basic_string<char, std::char_traits<char>, HomeAllocator<char>>;

}  // namespace ombrel
