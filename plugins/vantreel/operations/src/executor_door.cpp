/*
 * Supplies an executor that does no work and answers any call with an Unavailable error.
 */
#include "vantreel/operations/executor_door.hpp"

namespace vantreel::operations {

boost::asio::awaitable<ActionResult<core::json::Value>> executor_not_available(ExecutorCall) {
  co_return std::unexpected(ActionError::unavailable(std::string(kExecutorNotAvailable)));
}

}  // namespace vantreel::operations
