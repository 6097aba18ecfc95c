/*
 * Judges how an instance's run ended and builds the event records left by crash restarts and auto
 * starts. decide_crash turns a policy, the stored retry count and a run into no action, a restart
 * or an open circuit; it changes none of them, so the caller must store what follows from the
 * result. crash_restart_still_due is asked later, once the restart delay is over, against a
 * freshly loaded entry. trim_boot_id strips Unicode white space, not just ASCII, from a boot
 * identity.
 */
#include "vantreel/supervisor/crash.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace vantreel::supervisor {

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CrashDecision decide_crash(const CrashRestartPolicy& policy, const EventRuntimeState& state, const Run& run,
                           std::uint64_t now_ms) {
  CrashDecision out;
  if (!policy.enabled || !run.started_at_ms) return out;
  // A missing exit code is not clean, nor is code 0 after an OOM kill; both count as a crash under
  // either condition.
  const bool clean = run.exit_code && *run.exit_code == 0 && !run.oom_killed;
  if (clean && policy.condition != CrashCondition::Always) return out;

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = now_ms > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(now_ms);
  const std::int64_t end = run.exited_at_ms.value_or(now);
  const std::int64_t start = *run.started_at_ms;
  std::int64_t duration = 0;
  if (end > start) {
    // end - start may overflow when start is far below zero.
    duration = (start < 0 && end > kMax + start) ? kMax : end - start;
  }
  const std::int64_t window = static_cast<std::int64_t>(policy.stable_window_seconds) * 1000;
  // A run that lasted the full window starts the count afresh. With a 60 s window and 3 stored
  // retries, 59,999 ms keeps 3 while 60,000 ms gives 0.
  const std::uint32_t count = duration < window ? state.crash_retries : 0;
  if (count < policy.max_retries) {
    out.kind = CrashDecision::Kind::Restart;
    out.attempt = count + 1;
    return out;
  }
  out.kind = CrashDecision::Kind::OpenCircuit;
  out.attempt = count;
  out.message = fmt::format(fmt::runtime(kCircuitOpenMessage), count, policy.max_retries);
  return out;
}

// The run id ties the restart to the crash it was scheduled for: a newer run, or a manual stop of
// this one, cancels it.
bool crash_restart_still_due(const Entry* entry, const core::Uuid& run_id) {
  if (entry == nullptr || !entry->events.crash_restart.enabled) return false;
  if (entry->instance.state != InstanceState::Exited) return false;
  const auto& run = entry->instance.run;
  if (!run || run->run_id != run_id) return false;
  return entry->manual_stop_run_id != run_id;
}

EventRecord crash_restart_event(std::uint32_t attempt, const Run& run, std::string outcome, std::string message) {
  EventRecord e;
  e.kind = "crash_restart";
  e.at_ms = unix_now_ms();
  e.outcome = std::move(outcome);
  e.attempt = attempt;
  if (run.exit_code) e.exit_code = *run.exit_code;
  e.message = std::move(message);
  return e;
}

EventRecord auto_start_event(std::string outcome, std::string message) {
  EventRecord e;
  e.kind = "auto_start";
  e.at_ms = unix_now_ms();
  e.outcome = std::move(outcome);
  e.message = std::move(message);
  return e;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A cut-off sequence yields a one-byte replacement character, so the callers' loops still
  // advance and nothing past the end is read.
  if (i + length > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  // U+3000 is E3 80 80: length 3 gives the mask 0x0F, leaving 3, and two shifts by six bits make
  // 0x3000.
  char32_t c = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string trim_boot_id(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = 0;
    if (!is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = begin;
  std::size_t keep = begin;  // end of the last non-space code point
  // Scans forward because a space may take several bytes. Inner spaces survive, as the next
  // non-space moves `keep` past them.
  while (end < text.size()) {
    std::size_t n = 0;
    const bool space = is_white_space(decode_at(text, end, n));
    end += n;
    if (!space) keep = end;
  }
  return std::string(text.substr(begin, keep - begin));
}

}  // namespace vantreel::supervisor
