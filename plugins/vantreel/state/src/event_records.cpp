/*
 * Converts event runtime states and event records to JSON values and back through the shared
 * core::json templates; the readers accept either raw text or an already parsed value, and a
 * failed read is reported in the returned ReadResult.
 */
#include "vantreel/state/event_records.hpp"

namespace vantreel {

namespace json = core::json;

json::Value event_runtime_state_to_json(const EventRuntimeState& state) { return json::write_value(state); }
json::Value event_record_to_json(const EventRecord& record) { return json::write_value(record); }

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

}  // namespace vantreel
