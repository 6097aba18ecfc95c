#include "vantreel/state/event_records.hpp"

namespace vantreel {

namespace json = core::json;

json::Value event_policy_to_json(const EventPolicy& policy) { return json::write_value(policy); }
json::Value crash_restart_policy_to_json(const CrashRestartPolicy& policy) { return json::write_value(policy); }
json::Value auto_start_policy_to_json(const AutoStartPolicy& policy) { return json::write_value(policy); }
json::Value event_runtime_state_to_json(const EventRuntimeState& state) { return json::write_value(state); }
json::Value event_record_to_json(const EventRecord& record) { return json::write_value(record); }

json::ReadResult<EventPolicy> read_event_policy(std::string_view text) { return json::read_text<EventPolicy>(text); }
json::ReadResult<EventPolicy> read_event_policy(const json::Value& value) {
  return json::read_value<EventPolicy>(value);
}
json::ReadResult<EventRuntimeState> read_event_state(std::string_view text) {
  return json::read_text<EventRuntimeState>(text);
}
json::ReadResult<EventRuntimeState> read_event_state(const json::Value& value) {
  return json::read_value<EventRuntimeState>(value);
}
json::ReadResult<EventRecord> read_event_record(std::string_view text) { return json::read_text<EventRecord>(text); }
json::ReadResult<EventRecord> read_event_record(const json::Value& value) {
  return json::read_value<EventRecord>(value);
}
json::ReadResult<CrashCondition> read_crash_condition(std::string_view text) {
  return json::read_text<CrashCondition>(text);
}
json::ReadResult<CrashCondition> read_crash_condition_value(const json::Value& value) {
  return json::read_value<CrashCondition>(value);
}

}  // namespace vantreel
