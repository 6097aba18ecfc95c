// The crash decision for one ended run and the supervisor's event records.
// Pure functions over ledger records; the patrol and the restart tasks
// (supervisor.hpp) apply them under the operations lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "vantreel/state/event_records.hpp"
#include "vantreel/state/ledger.hpp"

namespace vantreel::supervisor {

inline constexpr std::string_view kCircuitOpenMessage =
    "连续异常退出后的自动重启已达 {} 次（上限 {} 次）；已暂停自动重启，手动启动后复位";
inline constexpr std::string_view kCrashRestarted = "异常退出后第 {} 次自动重启已启动";
inline constexpr std::string_view kCrashRestartFailed = "异常退出后第 {} 次自动重启失败：{}";
inline constexpr std::string_view kCrashRestartTimeout = "自动重启超时，结果未知";
inline constexpr std::string_view kAutoStarted = "Agent 启动后已自动启动";
inline constexpr std::string_view kAutoStartFailed = "Agent 启动后自动启动失败：{}";
inline constexpr std::string_view kAutoStartTimeout = "Agent 启动后自动启动超时，结果未知";
inline constexpr std::string_view kAutoStartStateUnknown = "实例当前状态未知，未自动启动";
inline constexpr std::string_view kAutoStartBusy = "实例已在运行或有在途操作，未重复启动";

// What the patrol does about one ended run.
struct CrashDecision {
  enum class Kind { None, Restart, OpenCircuit };
  Kind kind = Kind::None;
  // Restart: the attempt number (1-based). OpenCircuit: the consecutive
  // count that reached the limit.
  std::uint32_t attempt = 0;
  std::string message;  // OpenCircuit: the circuit text
};

// Unix milliseconds now, 0 before 1970.
std::uint64_t unix_now_ms();

// The decision under `policy` for `run`, with the consecutive count kept in
// `state`. A clean exit (known code 0, no OOM kill) under on_failure is no
// crash. A run shorter than the stable window continues the count, a longer
// one starts it afresh; a count below maxRetries schedules the next attempt,
// otherwise the circuit opens. maxRetries 0 means no automatic restart: the
// first crash opens the circuit.
CrashDecision decide_crash(const CrashRestartPolicy& policy, const EventRuntimeState& state, const Run& run,
                           std::uint64_t now_ms);

// Whether a restart scheduled for `run_id` is still wanted: the entry exists
// with crash restart enabled, is exited with that run recorded, and the run
// was not stopped by hand.
bool crash_restart_still_due(const Entry* entry, const core::Uuid& run_id);

EventRecord crash_restart_event(std::uint32_t attempt, const Run& run, std::string outcome, std::string message);
EventRecord auto_start_event(std::string outcome, std::string message);

// The boot identity: the text with leading and trailing Unicode white space
// removed (the text is valid UTF-8).
std::string trim_boot_id(std::string_view text);

}  // namespace vantreel::supervisor
