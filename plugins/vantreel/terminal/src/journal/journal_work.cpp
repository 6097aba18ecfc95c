/*
 * Lets journal readers in this process wait for new entries instead of polling, and turns journal
 * errors into stream errors. Waiters and publishers meet through one mutex-guarded map from
 * generation directory to signal.
 */
#include "vantreel/terminal/journal_work.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

namespace vantreel::terminal {
namespace {

struct PublishSignals {
  std::mutex m;
  // Weak, so a signal lives only as long as someone outside the map holds it.
  std::unordered_map<std::string, std::weak_ptr<ombrel::Notify>> by_dir;
};

// Never destroyed: a blocking thread may still publish while the process
// exits.
PublishSignals& publish_signals() {
  static auto* const signals = new PublishSignals;
  return *signals;
}

std::string signal_key(const std::filesystem::path& generation_dir) {
  // Purely textual: "a/./b" and "a/b" share a key, but symbolic links are not resolved.
  return generation_dir.lexically_normal().string();
}

}  // namespace

std::shared_ptr<ombrel::Notify> journal_publish_signal(const std::filesystem::path& generation_dir) {
  auto& signals = publish_signals();
  std::lock_guard lock(signals.m);
  // Sweeping on each request keeps dead directories from piling up in the map.
  std::erase_if(signals.by_dir, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = signals.by_dir[signal_key(generation_dir)];
  if (auto held = slot.lock()) return held;
  auto made = std::make_shared<ombrel::Notify>();
  slot = made;
  return made;
}

void notify_journal_published(const std::filesystem::path& generation_dir) {
  // Declared outside the block so that notify runs after the mutex is released.
  std::shared_ptr<ombrel::Notify> held;
  {
    auto& signals = publish_signals();
    std::lock_guard lock(signals.m);
    const auto it = signals.by_dir.find(signal_key(generation_dir));
    if (it == signals.by_dir.end()) return;
    held = it->second.lock();
  }
  if (held) held->notify();
}

ombrel::StreamError journal_stream_error(const JournalError& error) {
  if (error.kind == JournalErrorKind::InvalidInput) {
    return {ombrel::StreamErrorCode::InvalidArgument, error.message};
  }
  return {ombrel::StreamErrorCode::Unavailable, fmt::format("Docker 终端留存不可用：{}", error.message)};
}

ombrel::StreamError journal_work_failure(std::string_view description) {
  return {ombrel::StreamErrorCode::Unavailable, fmt::format("终端留存工作异常：{}", description)};
}

}  // namespace vantreel::terminal
