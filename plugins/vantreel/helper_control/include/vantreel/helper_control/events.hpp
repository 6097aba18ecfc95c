// The event and control messages of a helper's bridge stream.
//
// HelperEvent goes from the plugin to the caller as one event packet, a JSON
// object tagged by "type": {"type":"started"}, {"type":"inputAccepted"},
// {"type":"exited","code":N}, {"type":"cleaned"}, {"type":"conflict"}.
// HelperControl comes from the caller as the value of an event packet; its
// one form is {"type":"cancel"} (other keys ignored).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/json_events.hpp"
#include "core/json_read.hpp"
#include "core/json_record.hpp"
#include "ombrel/async.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/helper_control/failure.hpp"

namespace vantreel::helper_control {

namespace helper_event {
struct Started {};
struct InputAccepted {};
struct Exited {
  std::int32_t code = 0;
};
struct Cleaned {};
struct Conflict {};
}  // namespace helper_event

using HelperEvent = std::variant<helper_event::Started, helper_event::InputAccepted, helper_event::Exited,
                                 helper_event::Cleaned, helper_event::Conflict>;

namespace control {
struct Cancel {};
}  // namespace control

using HelperControl = std::variant<control::Cancel>;

inline constexpr std::string_view kEventNotObject = "Steam helper 事件不是对象";

// The JSON object of an event.
core::json::Value helper_event_value(const HelperEvent& event);
// Adds "type" (the tag text) and "code" to the object being built.
void put_json_field_tag(core::json::Value& object, std::string_view tag);
void put_json_field_i32(core::json::Value& object, std::int32_t code);

// A control message from an event packet's value. An object or an array
// (its first element the tag) is read; anything else is of the wrong type.
core::json::ReadResult<HelperControl> read_helper_control(const core::json::Value& value);

// Sends the event (or any JSON object) as one event packet, waiting for the
// caller's credit. A value that is not an object is kEventNotObject and
// nothing is sent; a failed send is the bridge error (from_bridge). Pass a
// named event: `HelperEvent started = helper_event::Started{};`.
ombrel::Async<HelperResult<>> send_helper_event(ombrel::BridgeStream stream, HelperEvent event);
ombrel::Async<HelperResult<>> send_helper_event(ombrel::BridgeStream stream, core::json::Value value);

}  // namespace vantreel::helper_control

template <>
struct core::json::Record<vantreel::helper_control::control::Cancel> {
  static constexpr std::string_view expecting = "unit variant HelperControl::Cancel";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct core::json::Tagged<vantreel::helper_control::HelperControl> {
  static constexpr std::string_view expecting = "internally tagged enum HelperControl";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 1> names{"cancel"};
};
