// One runtime for a test program, kept for its whole life, and a coroutine
// run to its end on its workers (what it threw comes out of `run`).
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/async.hpp"

namespace vantreel::testing {

inline ombrel::Runtime& runtime() {
  static ombrel::Runtime rt(2, 2);
  return rt;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime().workers(), std::move(task), boost::asio::use_future).get();
}

}  // namespace vantreel::testing
