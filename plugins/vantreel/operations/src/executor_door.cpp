#include "vantreel/operations/executor_door.hpp"

namespace vantreel {

boost::asio::awaitable<ActionResult<core::json::Value>> execute_lifecycle_operation(ExecutorCall) {
  co_return std::unexpected(ActionError::unavailable(std::string(kExecutorNotAvailable)));
}

}  // namespace vantreel
