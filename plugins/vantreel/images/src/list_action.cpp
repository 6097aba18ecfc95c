// image.list: the ledger read under the lock, the bound Engine, its images.
#include "vantreel/engine/transport/request.hpp"
#include "vantreel/images/actions.hpp"
#include "vantreel/images/image_list.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"

namespace vantreel::images {

// Each step ends the action on failure. Ledger and binding errors are passed on as they are;
// errors from the path, the request and the decoding go through wrap_engine_error first.
ombrel::Async<ActionResult<Value>> list_images(std::shared_ptr<DockerContext> context) {
  std::optional<EngineBinding> binding;
  {
    // The inner block ends the transaction before the Engine is asked, so a slow reply does not
    // keep the ledger open. The binding is copied out because it is needed after that.
    auto ledger = co_await LedgerTransaction::open(context->paths);
    if (!ledger) co_return std::unexpected(std::move(ledger.error()));
    binding = ledger->data().engine;
  }
  auto bound = co_await check_owner_socket_binding(*context, binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));

  // The request uses the client from the binding check, so the list comes from the Engine that was
  // checked.
  auto path = engine::versioned_path(bound->client, "/images/json");
  if (!path) co_return std::unexpected(engine::wrap_engine_error(std::move(path.error())));
  auto reply = co_await engine::engine_get(bound->client, std::move(*path));
  if (!reply) co_return std::unexpected(engine::wrap_engine_error(std::move(reply.error())));
  auto entries = read_image_list(reply->body);
  if (!entries) co_return std::unexpected(engine::wrap_engine_error(std::move(entries.error())));
  std::vector<Value> images;
  image_list_entries_to_json(std::move(*entries), images);
  Value result = Value::object();
  result["images"] = std::move(images);
  co_return result;
}

}  // namespace vantreel::images
