// image.remove: the request form, the tag and ledger locks, a quiet ledger,
// the bound Engine, the Steam helpers in creation, then the removal
// exchange on one connection. Every refusal names its bracketed tag first.
#include <algorithm>

#include "vantreel/engine/image_reference.hpp"
#include "vantreel/engine/images/pull.hpp"
#include "vantreel/engine/images/remove.hpp"
#include "vantreel/images/actions.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/helper_journal/journal.hpp"

namespace vantreel::images {

using engine::DockerError;
using engine::DockerErrorKind;

// Unlike the pull conversion, this one drops most Engine texts for fixed ones. Only a Protocol
// message is passed on, as it carries the precise refusal, such as the changed image.
ActionError remove_action_error(DockerError error) {
  switch (error.kind()) {
    case DockerErrorKind::Uncertain:
      return ActionError::unknown(std::string(engine::kImageOutcomeUnknown));
    case DockerErrorKind::Protocol:
      return ActionError::unavailable(error.message());
    case DockerErrorKind::Connect:
    case DockerErrorKind::Invalid:
    // These three kinds share the general answer after the switch: an http 500 and a failed
    // connection look the same to the caller.
    case DockerErrorKind::Http:
      break;
  }
  return ActionError::unavailable(std::string(engine::kImageUnavailable));
}

namespace {

ActionError unavailable() { return ActionError::unavailable(std::string(engine::kImageUnavailable)); }

// An operation without a phase does not count as creating; the test for it must come first, as the
// phase is dereferenced after it.
bool creating(const Operation& operation) {
  return operation.phase && std::holds_alternative<PhaseCreating>(*operation.phase);
}

}  // namespace

ombrel::Async<ActionResult<Value>> remove_image(std::shared_ptr<DockerContext> context, Remove params) {
  // The fields are moved out of params, so everything below has to read them from this request.
  const engine::RemoveRequest remove{std::move(params.reference), std::move(params.engine_id),
                                     std::move(params.expected_image_id)};
  // The forms are checked before any lock is taken, so a malformed request cannot make another
  // action find a lock busy.
  if (!engine::parse_image_reference(remove.reference) || !engine::is_sha256_digest(remove.expected_image_id)) {
    co_return std::unexpected(ActionError::invalid(std::string(kRemoveForm)));
  }
  if (!engine::is_plain_token(remove.engine_id)) {
    co_return std::unexpected(ActionError::invalid(std::string(kRemoveEngineForm)));
  }
  // The lock pull_image takes for the same reference: a tag being pulled cannot be removed, nor
  // the other way round. The tag lock comes before the ledger lock.
  auto tag_lock = engine::acquire_pull_lock(context->paths.state_dir, remove.reference);
  if (!tag_lock) co_return std::unexpected(ActionError::unavailable(std::string(kRemoveTagBusy)));
  // Kept to the end of the coroutine, so the ledger read below still holds for other lock holders
  // while the Engine removes the tag. pull_image, in contrast, only reads a snapshot.
  auto ledger = LedgerTransaction::take_lock(context->paths);
  if (!ledger) co_return std::unexpected(ActionError::unavailable(std::string(kRemoveLedgerBusy)));

  auto read = co_await ledger->load();
  if (!read) co_return std::unexpected(unavailable());
  const Data& data = ledger->data();
  // A single creating operation is enough, whatever image it uses; its instance need not be in the
  // instance list collected below.
  if (data.retiring || std::ranges::any_of(data.operations, [](const auto& item) { return creating(item.second); })) {
    co_return std::unexpected(unavailable());
  }
  // The image of each instance in the ledger, duplicates included, handed to the Engine removal so
  // that it can refuse an image in use.
  std::vector<std::string> instance_images;
  for (const auto& item : data.instances) instance_images.push_back(item.second.instance.config.image);

  const std::optional<EngineBinding> binding = data.engine;
  auto bound = co_await check_owner_socket_binding(*context, binding);
  // A failed binding and a different Engine give the same answer; the failure is tested first,
  // since bound has no Engine id then.
  if (!bound || bound->engine_id != remove.engine_id) {
    co_return std::unexpected(ActionError::unavailable(std::string(engine::kImageEngineChanged)));
  }

  // A Steam helper being created from this image on this Engine needs it.
  auto helper = helper_journal::scan_steam_helper_journals_matching(context->paths.state_dir, bound->engine_id,
                                                                  remove.expected_image_id);
  // The scan has three outcomes: an error stops the removal, as a needed helper could go
  // unnoticed; true means in use; only false lets it go on.
  if (!helper) co_return std::unexpected(unavailable());
  if (*helper) co_return std::unexpected(ActionError::unavailable(std::string(engine::kImageInUse)));

  // Uses the client that the binding check returned, so the removal goes through the client whose
  // Engine id was compared above.
  auto removed = co_await engine::remove_image(bound->client, remove, std::move(instance_images));
  if (!removed) co_return std::unexpected(remove_action_error(std::move(removed.error())));
  co_return std::move(*removed);
}

}  // namespace vantreel::images
