/*
 * Looks up operation kind names and emits a lifecycle request as JSON text into the caller's
 * string.
 */
#include "vantreel/records/lifecycle_request.hpp"

namespace vantreel {

std::string_view operation_kind_name(OperationKind kind) { return core::json::enum_name(kind); }

void write_stop_target_json(const LifecycleRequest& request, std::string& out) {
  core::json::TextEmitter w(out);
  core::json::write_record(w, request);
}

}  // namespace vantreel
