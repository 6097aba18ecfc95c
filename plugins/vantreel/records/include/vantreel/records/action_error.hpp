// The failure of a worker action, and the form in which the ledger stores it.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_record.hpp"

namespace vantreel {

// Declared in this order; the host sees them as the error codes
// invalid_argument, not_found, unavailable, outcome_unknown and internal.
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

// The host error code of a kind: "invalid_argument", "not_found",
// "unavailable", "outcome_unknown" or "internal".
std::string_view error_code_of(ActionErrorKind kind);

// A stored failure: the kind by its name ("Invalid", "Missing",
// "Unavailable", "Unknown", "Internal") and the message, written code first.
struct Fault {
  ActionErrorKind code = ActionErrorKind::Internal;
  std::string message;

  bool operator==(const Fault&) const = default;
};

inline Fault to_fault(const ActionError& e) { return {e.kind, e.message}; }
inline ActionError to_action_error(const Fault& f) { return {f.code, f.message}; }

// Compact text of a Fault: {"code":"…","message":"…"}.
void write_fault_json(const Fault& fault, std::string& out);

}  // namespace vantreel

template <>
struct core::json::UnitEnum<vantreel::ActionErrorKind> {
  static constexpr std::array<std::string_view, 5> names{"Invalid", "Missing", "Unavailable", "Unknown", "Internal"};
};

template <>
struct core::json::Record<vantreel::Fault> {
  static constexpr std::string_view expecting = "struct Fault";
  // Stored in the ledger, whose records skip keys they do not define.
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&vantreel::Fault::code>("code"), field<&vantreel::Fault::message>("message"));
};
