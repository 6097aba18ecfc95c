// Where admitted lifecycle operations are handed to the lifecycle executor.
// The executor records a phase before each Engine side effect and may settle
// the operation itself; whatever it returns the admission stores when the
// operation is still unconfirmed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/lifecycle_request.hpp"

namespace vantreel::operations {

inline constexpr std::string_view kExecutorNotAvailable = "Docker 插件尚未提供此操作";

struct ExecutorCall {
  DockerContext& context;
  const OperationsLock& lock;
  Data& data;
  const engine::EngineClient& client;
  const std::string& engine_id;
  const std::string& task_id;
  const LifecycleRequest& request;
  OperationKind kind;
  // The instance's container as admission found and inspected it.
  const std::optional<engine::InspectedContainer>& container;
};

// The executor admission hands the operation to; it may carry what its area
// keeps for the worker.
using LifecycleExecutor = std::function<boost::asio::awaitable<ActionResult<core::json::Value>>(ExecutorCall call)>;

// A door without an executor behind it: Unavailable kExecutorNotAvailable,
// with nothing recorded and nothing sent.
boost::asio::awaitable<ActionResult<core::json::Value>> executor_not_available(ExecutorCall call);

}  // namespace vantreel::operations
