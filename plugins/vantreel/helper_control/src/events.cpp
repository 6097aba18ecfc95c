// Helper events and control messages.
#include "vantreel/helper_control/events.hpp"

#include <type_traits>

#include "ombrel/bridge.hpp"

namespace vantreel::helper_control {

namespace {

// Maps each event type to its wire name at compile time. A type added to HelperEvent needs its own
// branch here, because there is no fallback return.
template <class T>
constexpr std::string_view event_tag() {
  if constexpr (std::is_same_v<T, helper_event::Started>) return "started";
  if constexpr (std::is_same_v<T, helper_event::InputAccepted>) return "inputAccepted";
  if constexpr (std::is_same_v<T, helper_event::Exited>) return "exited";
  if constexpr (std::is_same_v<T, helper_event::Cleaned>) return "cleaned";
  if constexpr (std::is_same_v<T, helper_event::Conflict>) return "conflict";
}

}  // namespace

void put_json_field_tag(core::json::Value& object, std::string_view tag) { object["type"] = std::string(tag); }

void put_json_field_i32(core::json::Value& object, std::int32_t code) { object["code"] = code; }

// Builds the JSON form of an event: Started gives {"type":"started"}, and Exited with code 137
// gives {"type":"exited","code":137}.
core::json::Value helper_event_value(const HelperEvent& event) {
  core::json::Value object = core::json::Value::object();
  std::visit(
      [&object](const auto& alternative) {
        using T = std::remove_cvref_t<decltype(alternative)>;
        put_json_field_tag(object, event_tag<T>());
        // The branch is dropped at compile time for the other alternatives, so they need no code
        // member.
        if constexpr (std::is_same_v<T, helper_event::Exited>) put_json_field_i32(object, alternative.code);
      },
      event);
  return object;
}

core::json::ReadResult<HelperControl> read_helper_control(const core::json::Value& value) {
  return core::json::read_value<HelperControl>(value);
}

// Sends a ready JSON value on the stream. Anything but an object is refused before the bridge is
// touched.
ombrel::Async<HelperResult<>> send_helper_event(ombrel::BridgeStream stream, core::json::Value value) {
  if (!value.is_object()) co_return std::unexpected(fail(kEventNotObject));
  auto sent = co_await ombrel::bridge_stream_next(stream, std::move(value));
  if (!sent) co_return std::unexpected(from_bridge(sent.error()));
  co_return HelperResult<>{};
}

// The value built here starts as an object, so it passes the object check of the overload it is
// handed to.
ombrel::Async<HelperResult<>> send_helper_event(ombrel::BridgeStream stream, HelperEvent event) {
  core::json::Value value = helper_event_value(event);
  co_return co_await send_helper_event(std::move(stream), std::move(value));
}

}  // namespace vantreel::helper_control
