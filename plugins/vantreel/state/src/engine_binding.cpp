/*
 * Checks that the Engine behind the configured socket is the one the ledger is bound to. The
 * checks are layered: the owner check compares socket paths, makes a client and asks for the id,
 * which comes from the probe and its comparison with the binding. Without a binding both
 * comparisons are skipped.
 */
#include "vantreel/state/engine_binding.hpp"

#include <vector>

#include "core/paths.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel {

// Compared by components, so two spellings that split alike count as one path.
bool same_socket_path(std::string_view a, std::string_view b) { return core::path_components(a) == core::path_components(b); }

boost::asio::awaitable<ActionResult<engine::ProbedEngine>> verify_bound_engine(
    const engine::EngineClient& client, const std::optional<EngineBinding>& binding) {
  auto probed = co_await engine::probe_engine_identity(client);
  if (!probed) co_return std::unexpected(engine::wrap_engine_error(std::move(probed.error())));
  if (binding && binding->id != probed->engine_id) {
    co_return std::unexpected(ActionError::unavailable(std::string(kEngineMismatch)));
  }
  co_return std::move(*probed);
}

boost::asio::awaitable<ActionResult<std::string>> ensure_bound_engine(const engine::EngineClient& client,
                                                                      const std::optional<EngineBinding>& binding) {
  auto probed = co_await verify_bound_engine(client, binding);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  co_return std::move(probed->engine_id);
}

boost::asio::awaitable<ActionResult<OwnerSocketCheck>> check_owner_socket_binding(
    const DockerContext& context, const std::optional<EngineBinding>& binding) {
  // Compared before a client is made, so a changed path is refused without contacting an Engine.
  if (binding && !same_socket_path(binding->socket_path, context.engine_socket)) {
    co_return std::unexpected(ActionError::unavailable(std::string(kSocketMismatch)));
  }
  auto client = engine::new_engine_client(context.engine_socket);
  if (!client) co_return std::unexpected(engine::wrap_engine_error(std::move(client.error())));
  auto id = co_await ensure_bound_engine(*client, binding);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The client goes back with the id, so the caller can continue on the one just checked.
  co_return OwnerSocketCheck{std::move(*client), std::move(*id)};
}

}  // namespace vantreel
