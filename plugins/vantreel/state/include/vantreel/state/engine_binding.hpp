// The Engine binding checks. Once the ledger records a binding
// (Data.engine), no action may touch the Engine unless the configured socket
// is still the bound one and the Engine on it still has the bound ID. Every
// failure here is Unavailable and changes nothing; at most the probe's three
// GET requests were sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vantreel/engine/client.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel {

inline constexpr std::string_view kSocketMismatch = "配置的 socket 与已绑定所有者不一致；请恢复原 Engine 地址";
inline constexpr std::string_view kEngineMismatch = "当前 socket 不是先前绑定的 Docker Engine";

// Probes the client's Engine ("Docker Engine：{}" around a probe error) and,
// with a binding, requires its ID to be the bound one byte for byte.
boost::asio::awaitable<ActionResult<engine::ProbedEngine>> verify_bound_engine(
    const engine::EngineClient& client, const std::optional<EngineBinding>& binding);

// verify_bound_engine, keeping only the Engine ID.
boost::asio::awaitable<ActionResult<std::string>> ensure_bound_engine(const engine::EngineClient& client,
                                                                      const std::optional<EngineBinding>& binding);

struct OwnerSocketCheck {
  engine::EngineClient client;  // new, its identity frozen by the probe
  std::string engine_id;
};

// With a binding, the configured socket path must equal the bound one as a
// path (nothing is sent otherwise); then a new client on the configured
// socket is probed by ensure_bound_engine. The returned client is the one
// every later Engine request of the caller uses.
boost::asio::awaitable<ActionResult<OwnerSocketCheck>> check_owner_socket_binding(
    const DockerContext& context, const std::optional<EngineBinding>& binding);

// Compares two paths component by component: repeated separators, "."
// components and a trailing separator make no difference; ".." is compared
// as it is.
bool same_socket_path(std::string_view a, std::string_view b);

}  // namespace vantreel
