/*
 * Turns event policies into JSON values and reads a whole policy or a crash condition back from
 * text or a parsed value. Each function just picks the record type; the shared JSON layer does the
 * work, and a reader reports failure through its ReadResult.
 */
#include "vantreel/records/event_policy.hpp"

namespace vantreel {

namespace json = core::json;

json::Value event_policy_to_json(const EventPolicy& policy) { return json::write_value(policy); }
json::Value crash_restart_policy_to_json(const CrashRestartPolicy& policy) { return json::write_value(policy); }
json::Value auto_start_policy_to_json(const AutoStartPolicy& policy) { return json::write_value(policy); }

json::ReadResult<EventPolicy> read_event_policy(std::string_view text) { return json::read_text<EventPolicy>(text); }
json::ReadResult<EventPolicy> read_event_policy(const json::Value& value) {
  return json::read_value<EventPolicy>(value);
}
json::ReadResult<CrashCondition> read_crash_condition(std::string_view text) {
  return json::read_text<CrashCondition>(text);
}
json::ReadResult<CrashCondition> read_crash_condition_value(const json::Value& value) {
  return json::read_value<CrashCondition>(value);
}

}  // namespace vantreel
