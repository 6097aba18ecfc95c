/*
 * Converts errors from the engine, file, action and bridge layers into HelperFailure, so that the
 * helper coroutines can return one error type.
 */
#include "vantreel/helper_control/failure.hpp"

namespace vantreel::helper_control {

HelperFailure from_docker(const engine::DockerError& error) { return HelperFailure(engine::to_string(error)); }

HelperFailure from_file(const FileError& error) {
  // Without a cause the message stands alone. The cause is dereferenced only once it is known to
  // exist.
  if (!error.cause) return HelperFailure(error.message);
  return HelperFailure(error.message, HelperFailure(*error.cause));
}

HelperFailure from_action(const ActionError& error) { return HelperFailure(error.message); }

HelperFailure from_bridge(const ombrel::BridgeError& error) { return HelperFailure(error.code + ": " + error.message); }

HelperFailure wrap(std::string_view message, HelperFailure cause) {
  return HelperFailure(std::string(message), std::move(cause));
}

HelperFailure fail(std::string_view message) { return HelperFailure(std::string(message)); }

}  // namespace vantreel::helper_control
