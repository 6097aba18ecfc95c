// Runs a coroutine to its end for a test: a fresh Runtime whose main thread
// drives it. What the coroutine threw, or a failure of the runtime, comes
// out as an exception (a test failure).
#pragma once

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "ombrel/async.hpp"

namespace ombrel::testing {

// `make` gives the coroutine (a lambda coroutine lives as long as `make`).
template <class F>
auto run_async(F make) -> typename std::invoke_result_t<F&>::value_type {
  using T = typename std::invoke_result_t<F&>::value_type;
  Runtime runtime(2, 2);
  if constexpr (std::is_void_v<T>) {
    const Status status = runtime.block_on([&]() -> Async<Status> {
      co_await make();
      co_return Status{};
    });
    if (!status) throw std::runtime_error(status.error().alternate());
  } else {
    std::optional<T> out;
    const Status status = runtime.block_on([&]() -> Async<Status> {
      out.emplace(co_await make());
      co_return Status{};
    });
    if (!status) throw std::runtime_error(status.error().alternate());
    return std::move(*out);
  }
}

template <class T>
T run_async(Async<T> op) {
  return run_async([&op]() { return std::move(op); });
}

}  // namespace ombrel::testing
