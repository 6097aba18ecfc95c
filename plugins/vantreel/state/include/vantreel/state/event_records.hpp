// Event policies of an instance and the runtime state of its crash-restart
// circuit, as kept in the ledger entry (`events`, `event_state`).
//
// Policies refuse keys they do not define; the runtime state and event
// records ignore them (they are dropped at the next save). In state.json
// every key is written, in declaration order, absent values as null; the
// `*_to_json` forms for action results are JSON values, whose objects come
// out with their keys in ascending byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"

namespace vantreel {

// Which ended runs count as crashes.
enum class CrashCondition : std::uint8_t { OnFailure, Always };

struct CrashRestartPolicy {
  bool enabled = false;
  CrashCondition condition = CrashCondition::OnFailure;
  std::uint32_t delay_seconds = 3;
  std::uint32_t max_retries = 3;
  std::uint32_t stable_window_seconds = 60;
  bool operator==(const CrashRestartPolicy&) const = default;
};

struct AutoStartPolicy {
  bool enabled = false;
  std::uint32_t delay_seconds = 0;
  bool operator==(const AutoStartPolicy&) const = default;
};

struct EventPolicy {
  CrashRestartPolicy crash_restart;
  AutoStartPolicy auto_start;
  bool operator==(const EventPolicy&) const = default;
};

// One event of the supervisor ("crash_restart", "auto_start", ...).
struct EventRecord {
  std::string kind;
  std::uint64_t at_ms = 0;
  std::string outcome;
  std::optional<std::uint32_t> attempt;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> signal;
  std::string message;
  bool operator==(const EventRecord&) const = default;
};

struct EventRuntimeState {
  std::uint32_t crash_retries = 0;
  bool circuit_open = false;
  std::optional<std::string> circuit_reason;
  std::optional<std::uint64_t> pending_restart_at_ms;
  std::optional<EventRecord> last_event;
  bool operator==(const EventRuntimeState&) const = default;
};

// JSON values for action results (keys sorted at every level).
core::json::Value event_policy_to_json(const EventPolicy& policy);
core::json::Value crash_restart_policy_to_json(const CrashRestartPolicy& policy);
core::json::Value auto_start_policy_to_json(const AutoStartPolicy& policy);
core::json::Value event_runtime_state_to_json(const EventRuntimeState& state);
core::json::Value event_record_to_json(const EventRecord& record);

// Readers from JSON text or from a parsed value; the error is the reader's.
core::json::ReadResult<EventPolicy> read_event_policy(std::string_view text);
core::json::ReadResult<EventPolicy> read_event_policy(const core::json::Value& value);
core::json::ReadResult<EventRuntimeState> read_event_state(std::string_view text);
core::json::ReadResult<EventRuntimeState> read_event_state(const core::json::Value& value);
core::json::ReadResult<EventRecord> read_event_record(std::string_view text);
core::json::ReadResult<EventRecord> read_event_record(const core::json::Value& value);
core::json::ReadResult<CrashCondition> read_crash_condition(std::string_view text);
core::json::ReadResult<CrashCondition> read_crash_condition_value(const core::json::Value& value);

}  // namespace vantreel

template <>
struct core::json::UnitEnum<vantreel::CrashCondition> {
  static constexpr std::array<std::string_view, 2> names{"on_failure", "always"};
};

template <>
struct core::json::Record<vantreel::CrashRestartPolicy> {
  using T = vantreel::CrashRestartPolicy;
  static constexpr std::string_view expecting = "struct CrashRestartPolicy";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(
      field<&T::enabled>("enabled").defaulted(), field<&T::condition>("condition").defaulted(),
      field<&T::delay_seconds>("delaySeconds").defaulted(), field<&T::max_retries>("maxRetries").defaulted(),
      field<&T::stable_window_seconds>("stableWindowSeconds").defaulted());
};

template <>
struct core::json::Record<vantreel::AutoStartPolicy> {
  using T = vantreel::AutoStartPolicy;
  static constexpr std::string_view expecting = "struct AutoStartPolicy";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(field<&T::enabled>("enabled").defaulted(),
                                                 field<&T::delay_seconds>("delaySeconds").defaulted());
};

template <>
struct core::json::Record<vantreel::EventPolicy> {
  using T = vantreel::EventPolicy;
  static constexpr std::string_view expecting = "struct EventPolicy";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(field<&T::crash_restart>("crashRestart").defaulted(),
                                                 field<&T::auto_start>("autoStart").defaulted());
};

template <>
struct core::json::Record<vantreel::EventRecord> {
  using T = vantreel::EventRecord;
  static constexpr std::string_view expecting = "struct EventRecord";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&T::kind>("kind"), field<&T::at_ms>("atMs"), field<&T::outcome>("outcome"),
                      field<&T::attempt>("attempt"), field<&T::exit_code>("exitCode"), field<&T::signal>("signal"),
                      field<&T::message>("message"));
};

template <>
struct core::json::Record<vantreel::EventRuntimeState> {
  using T = vantreel::EventRuntimeState;
  static constexpr std::string_view expecting = "struct EventRuntimeState";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(
      field<&T::crash_retries>("crashRetries").defaulted(), field<&T::circuit_open>("circuitOpen").defaulted(),
      field<&T::circuit_reason>("circuitReason"), field<&T::pending_restart_at_ms>("pendingRestartAtMs"),
      field<&T::last_event>("lastEvent"));
};
