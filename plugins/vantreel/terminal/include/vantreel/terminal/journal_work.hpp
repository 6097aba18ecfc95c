// Journal operations from asynchronous code: each runs on the runtime's
// blocking threads, and its failure comes back as the stream error a
// terminal stream ends with.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"
#include "vantreel/terminal/journal.hpp"

namespace vantreel {

template <class T>
using JournalWorkResult = std::expected<T, ombrel::StreamError>;

// Invalid input: invalidArgument with the error's own text; anything else:
// unavailable "Docker 终端留存不可用：{}".
ombrel::StreamError journal_stream_error(const JournalError& error);
// unavailable "终端留存工作异常：{}": the blocking work did not complete.
ombrel::StreamError journal_work_failure(std::string_view description);

// Runs `op` (returning a JournalResult<T>) on a blocking thread and awaits
// it. Cancelling the caller abandons the result, not the work.
template <class F>
auto run_journal_work(F op) -> ombrel::Async<JournalWorkResult<typename std::invoke_result_t<F&>::value_type>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  using Out = JournalWorkResult<T>;
  auto job = [op = std::move(op)]() mutable -> Out {
    try {
      auto r = op();
      if (!r) return std::unexpected(journal_stream_error(r.error()));
      if constexpr (std::is_void_v<T>) {
        return Out();
      } else {
        return Out(std::move(*r));
      }
    } catch (const std::exception& e) {
      return std::unexpected(journal_work_failure(e.what()));
    } catch (...) {
      return std::unexpected(journal_work_failure("未知异常"));
    }
  };
  Out out = co_await ombrel::run_blocking(std::move(job));
  co_return out;
}

}  // namespace vantreel
