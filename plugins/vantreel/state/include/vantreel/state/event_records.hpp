// The runtime state of an instance's crash-restart circuit and the last
// event of its supervisor, as kept in the ledger entry (`event_state`); the
// policies themselves are agent records (vantreel/records/event_policy.hpp).
//
// The runtime state and event records ignore keys they do not define (they
// are dropped at the next save). In state.json every key is written, in
// declaration order, absent values as null; the `*_to_json` forms for action
// results are JSON values, whose objects come out with their keys in
// ascending byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "vantreel/records/event_policy.hpp"

namespace vantreel {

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
core::json::Value event_runtime_state_to_json(const EventRuntimeState& state);
core::json::Value event_record_to_json(const EventRecord& record);

// Readers from JSON text or from a parsed value; the error is the reader's.
core::json::ReadResult<EventRuntimeState> read_event_state(std::string_view text);
core::json::ReadResult<EventRuntimeState> read_event_state(const core::json::Value& value);
core::json::ReadResult<EventRecord> read_event_record(std::string_view text);
core::json::ReadResult<EventRecord> read_event_record(const core::json::Value& value);

}  // namespace vantreel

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
