#include "quillet/dispatch.hpp"

namespace quillet {

Result<ResponseValue> dispatch_session_request(ConnectionState& state, const Request& request,
                                               const RootContext& authorization, std::uint32_t caller) {
  (void)state;
  (void)authorization;
  (void)caller;
  if (std::holds_alternative<req::DirectoryBindingVersion>(request.value) ||
      std::holds_alternative<req::InstanceVersion>(request.value)) {
    return ResponseValue{std::string("1")};
  }
  return fail(ErrorKind::Unsupported, "operation not available");
}

}  // namespace quillet
