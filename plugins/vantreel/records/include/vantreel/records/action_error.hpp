// The failure of a worker action: its kind and its message. This is also the
// form in which the ledger stores a failed outcome, a record read and written
// as "struct Fault" with the kind by its name under `code`, code first.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_record.hpp"

namespace vantreel {

// Declared in this order; stored by the names "Invalid", "Missing",
// "Unavailable", "Unknown" and "Internal", and seen by the host as the error
// codes of error_code_of.
enum class ActionErrorKind { Invalid, Missing, Unavailable, Unknown, Internal };

struct ActionError {
  ActionErrorKind kind = ActionErrorKind::Internal;
  std::string message;

  static ActionError invalid(std::string message) { return {ActionErrorKind::Invalid, std::move(message)}; }
  static ActionError missing(std::string message) { return {ActionErrorKind::Missing, std::move(message)}; }
  static ActionError unavailable(std::string message) { return {ActionErrorKind::Unavailable, std::move(message)}; }
  static ActionError unknown(std::string message) { return {ActionErrorKind::Unknown, std::move(message)}; }
  static ActionError internal(std::string message) { return {ActionErrorKind::Internal, std::move(message)}; }

  bool operator==(const ActionError&) const = default;
};

template <class T>
using ActionResult = std::expected<T, ActionError>;

// The one map from kind to host error code: "invalid_argument",
// "not_found", "unavailable", "outcome_unknown" or "internal".
std::string_view error_code_of(ActionErrorKind kind);

// Compact text of the stored form: {"code":"…","message":"…"}.
void write_fault_json(const ActionError& error, std::string& out);

}  // namespace vantreel

template <>
struct core::json::UnitEnum<vantreel::ActionErrorKind> {
  static constexpr std::array<std::string_view, 5> names{"Invalid", "Missing", "Unavailable", "Unknown", "Internal"};
};

template <>
struct core::json::Record<vantreel::ActionError> {
  static constexpr std::string_view expecting = "struct Fault";
  // Stored in the ledger, whose records skip keys they do not define.
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&vantreel::ActionError::kind>("code"),
                                                 field<&vantreel::ActionError::message>("message"));
};
