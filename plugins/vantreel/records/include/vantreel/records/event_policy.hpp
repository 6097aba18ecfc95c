// The event policies of an instance: crash restart and automatic start, as
// the agent saves them (instance.events.save) and the ledger keeps them
// (`events` of an entry).
//
// Policies refuse keys they do not define. Written as text, every key comes
// in declaration order; the `*_to_json` forms for action results are JSON
// values, whose objects come out with their keys in ascending byte order.
#pragma once

#include <array>
#include <cstdint>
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

// JSON values for action results (keys sorted at every level).
core::json::Value event_policy_to_json(const EventPolicy& policy);
core::json::Value crash_restart_policy_to_json(const CrashRestartPolicy& policy);
core::json::Value auto_start_policy_to_json(const AutoStartPolicy& policy);

// Readers from JSON text or from a parsed value; the error is the reader's.
core::json::ReadResult<EventPolicy> read_event_policy(std::string_view text);
core::json::ReadResult<EventPolicy> read_event_policy(const core::json::Value& value);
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
