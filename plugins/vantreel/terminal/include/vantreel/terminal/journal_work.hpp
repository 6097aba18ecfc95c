// Journal operations from asynchronous code: each runs on the runtime's
// blocking threads, and its failure comes back as the stream error a
// terminal stream ends with.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"
#include "vantreel/terminal/journal.hpp"

namespace vantreel::terminal {

template <class T>
using JournalWorkResult = std::expected<T, ombrel::StreamError>;

// Invalid input: invalidArgument with the error's own text; anything else:
// unavailable "Docker 终端留存不可用：{}".
ombrel::StreamError journal_stream_error(const JournalError& error);
// unavailable "终端留存工作异常：{}": the blocking work did not complete.
ombrel::StreamError journal_work_failure(std::string_view description);

// Wake-ups for the followers of a generation in this process: the capture
// notifies the generation's signal after each record it publishes and after
// it ends the journal, so that an idle follower reads again at once instead
// of waiting out its pause. Keyed by the generation directory; a signal
// lives as long as somebody holds it.
std::shared_ptr<ombrel::Notify> journal_publish_signal(const std::filesystem::path& generation_dir);
// Any thread; does nothing while nobody holds the generation's signal.
void notify_journal_published(const std::filesystem::path& generation_dir);

// Runs `op` (returning a JournalResult<T>) on a blocking thread and awaits
// it. Cancelling the caller abandons the result, not the work.
template <class F>
auto run_journal_work(F op) -> ombrel::Async<JournalWorkResult<typename std::invoke_result_t<F&>::value_type>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  using Out = JournalWorkResult<T>;
  auto done = co_await ombrel::run_blocking_described(std::move(op));
  if (!done) co_return Out(std::unexpect, journal_work_failure(done.error()));
  JournalResult<T>& r = *done;
  if (!r) co_return Out(std::unexpect, journal_stream_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    co_return Out();
  } else {
    co_return Out(std::move(*r));
  }
}

}  // namespace vantreel::terminal
