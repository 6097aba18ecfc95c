// engine.probe: whether the node's Docker Engine can be used, and why not.
// Always a JSON object, never an error; bounded to 3 seconds; changes
// nothing (the ledger is read without the lock, no binding is written).
//
//   {"ready":false,"reason":…,"status":"notDetected"|"notRunning"|
//    "permissionDenied"|"unavailable"|"timeout"}
//   {"architecture":…,"engineId":…,"linuxAmd64":…,"ready":true,
//    "registryMirrors":[…],"status":"ready","version":…}
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/state/context.hpp"

namespace vantreel::probe {

inline constexpr std::chrono::seconds kEngineProbeDeadline{3};
inline constexpr std::string_view kEngineProbeTimeout = "Engine 探测超时，请检查服务后刷新";

// The body: the socket connection test, the ledger's binding, the identity
// probe of a new client and its platform check. An error is a later step's.
boost::asio::awaitable<ActionResult<core::json::Value>> probe_local_engine(const DockerContext& context);

// The action: probe_local_engine under the deadline, every failure turned
// into a not-ready answer. The context is kept alive by the body, which is
// abandoned (and cancelled) when the deadline passes.
boost::asio::awaitable<core::json::Value> run_engine_probe(std::shared_ptr<const DockerContext> context,
                                                           std::chrono::nanoseconds deadline = kEngineProbeDeadline);

}  // namespace vantreel::probe
