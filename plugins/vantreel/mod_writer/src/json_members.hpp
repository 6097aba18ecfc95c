// Reading the agent's records as generic JSON values: only the members a
// check names are looked at, and an absent member is the same as null.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_events.hpp"
#include "core/uuid.hpp"
#include "vantreel/state/private_files.hpp"

namespace vantreel::mod_writer::detail {

// The member at `keys` below `value`, or null when a step is missing, not an
// object or null.
inline const core::json::Value& member(const core::json::Value& value, std::initializer_list<std::string_view> keys) {
  static const core::json::Value null_value;
  const core::json::Value* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return null_value;
    auto it = at->find(key);
    if (it == at->end()) return null_value;
    at = &*it;
  }
  return *at;
}

inline bool is_text(const core::json::Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

inline bool is_uuid(const core::json::Value& value, const core::Uuid& id) {
  if (!value.is_string()) return false;
  auto parsed = core::Uuid::parse(value.get_ref<const std::string&>());
  return parsed && *parsed == id;
}

inline bool is_false(const core::json::Value& value) { return value.is_boolean() && !value.get<bool>(); }

inline FileError error_of(std::string_view message) { return FileError{std::string(message), std::nullopt}; }

}  // namespace vantreel::mod_writer::detail
