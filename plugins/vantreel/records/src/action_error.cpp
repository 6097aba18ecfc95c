/*
 * Gives an error kind its code text and writes an ActionError as JSON text through its record
 * table.
 */
#include "vantreel/records/action_error.hpp"

namespace vantreel {

std::string_view error_code_of(ActionErrorKind kind) {
  switch (kind) {
    case ActionErrorKind::Invalid:
      return "invalid_argument";
    case ActionErrorKind::Missing:
      return "not_found";
    case ActionErrorKind::Unavailable:
      return "unavailable";
    case ActionErrorKind::Unknown:
      return "outcome_unknown";
    case ActionErrorKind::Internal:
      return "internal";
  }
  // Reached by a kind that no case above matches; it is reported as internal.
  return "internal";
}

void write_fault_json(const ActionError& error, std::string& out) {
  core::json::TextEmitter w(out);
  core::json::write_record(w, error);
}

}  // namespace vantreel
