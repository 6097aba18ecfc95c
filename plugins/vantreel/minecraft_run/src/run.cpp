#include "vantreel/minecraft_run/run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "publication.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/images/project_image.hpp"
#include "vantreel/engine/records.hpp"
#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/helper_control/relay.hpp"
#include "vantreel/minecraft_helper/recipe.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/minecraft_run/wait.hpp"
#include "vantreel/mod_writer/writer.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/owner_marker.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/helper_journal/journal.hpp"

namespace vantreel::minecraft_run {

using minecraft_image::check_minecraft_image;
using minecraft_image::kMinecraftImageChanged;
using minecraft_image::kMinecraftImageUnavailable;
using minecraft_image::lock_minecraft_project_image;
using minecraft_image::minecraft_image_error;

using reconcile::parse_started_at;

namespace {

using core::json::Value;
using helper_control::HelperFailure;
using helper_control::HelperResult;
using minecraft_helper::Run;
using helper_journal::HelperJournalClaim;
using helper_journal::HelperPhase;
using helper_journal::Journal;

std::unexpected<ombrel::BridgeError> refuse(ombrel::BridgeError error) { return std::unexpected(std::move(error)); }

ombrel::BridgeError image_changed() { return minecraft_image_error(kMinecraftImageChanged); }
ombrel::BridgeError image_unavailable() { return minecraft_image_error(kMinecraftImageUnavailable); }

// The definition of the container, the operations lock held while the
// journal is admitted, and everything after the create: the steps whose
// failure means "verify what the journal names".
struct Helper {
  std::shared_ptr<DockerContext> context;
  Run run;
  ombrel::BridgeStream caller;
  std::string reference;
  engine::EngineClient client;
  HelperJournalClaim claim;
  Journal journal;
  std::shared_ptr<Publication> publication;  // the publishMod stage only
};

// Steps before the create that need the operations lock: the state must not
// retire and must still bind this Engine on this socket; the owner marker
// exists; the journal is saved as `creating`.
ombrel::Async<std::expected<void, ombrel::BridgeError>> admit_journal(Helper& h) {
  auto ledger = co_await LedgerTransaction::open(h.context->paths);
  if (!ledger) co_return refuse(helper_failed_before_create());
  const Data& state = ledger->data();
  if (state.retiring) co_return refuse(image_changed());
  if (state.engine && (state.engine->id != h.journal.engine_id ||
                       !same_socket_path(state.engine->socket_path, h.context->engine_socket))) {
    co_return refuse(image_changed());
  }
  if (!ensure_owner_marker(h.context->paths)) co_return refuse(helper_failed_before_create());
  if (!save_helper_journal(h.claim, h.journal)) co_return refuse(helper_failed_before_create());
  co_return std::expected<void, ombrel::BridgeError>{};
}

// The full container id of a create reply, or the failure.
HelperResult<std::string> created_id(const Value& reply) {
  auto created = engine::read_created_value(reply);
  if (!created) return std::unexpected(helper_control::fail(kCreateReplyInvalid));
  if (!engine::is_container_id(created->id)) return std::unexpected(helper_control::fail(kCreateReplyWithoutId));
  return created->id;
}

HelperResult<> save(const Helper& h) {
  auto saved = save_helper_journal(h.claim, h.journal);
  if (!saved) return std::unexpected(helper_control::from_file(saved.error()));
  return {};
}

struct Finished {
  std::int64_t exit = 0;
  bool cancelled = false;
  bool timed_out = false;
  // The wait itself failed (lost caller, broken attach): the clean-up still
  // runs, but the answer is a failure, never a normal end.
  std::optional<HelperFailure> wait_failure;
};

// From the created container to its removal.
ombrel::Async<HelperResult<Finished>> run_created(Helper& h) {
  if (auto saved = save(h); !saved) co_return std::unexpected(std::move(saved.error()));
  auto checked = co_await helper_control::check_helper_container(h.client, h.journal);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (h.publication) {
    auto verified = co_await check_publication_before_attach(*h.publication, *checked);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
  }

  const std::string id = *h.journal.container;
  // The writer reads its commit line on its standard input.
  const bool with_stdin = h.publication != nullptr;
  auto attached = co_await engine::attach_container(h.client, id, with_stdin);
  if (!attached) co_return std::unexpected(helper_control::from_docker(attached.error()));
  std::shared_ptr<helper_control::HelperStreamIo> output = helper_control::helper_stream_io(std::move(*attached));

  h.journal.phase = HelperPhase::Starting;
  if (auto saved = save(h); !saved) co_return std::unexpected(std::move(saved.error()));
  auto started = co_await engine::start_container(h.client, id);
  if (!started) co_return std::unexpected(helper_control::from_docker(started.error()));

  auto running = co_await helper_control::check_helper_container(h.client, h.journal);
  if (!running) co_return std::unexpected(std::move(running.error()));
  auto started_at = parse_started_at(running->state.started_at);
  if (!started_at) co_return std::unexpected(helper_control::from_action(started_at.error()));
  if (!*started_at) co_return std::unexpected(helper_control::fail(kStartUnconfirmed));
  h.journal.started_at = std::move(**started_at);
  h.journal.phase = HelperPhase::Started;
  if (auto saved = save(h); !saved) co_return std::unexpected(std::move(saved.error()));

  const std::chrono::seconds timeout(h.run.timeout_seconds);
  std::optional<std::uint64_t> committed;
  WaitEnd end;
  if (h.publication) {
    PublicationWait waited = co_await wait_publication(*h.publication, *running, h.caller, std::move(output), timeout);
    end = std::move(waited.end);
    committed = waited.committed;
  } else {
    end = co_await wait_publish_or_cancel(h.caller, std::move(output), timeout);
  }

  Finished finished;
  finished.cancelled = std::holds_alternative<wait_end::Cancelled>(end);
  finished.timed_out = std::holds_alternative<wait_end::TimedOut>(end);
  if (auto* failed = std::get_if<wait_end::Failed>(&end)) finished.wait_failure = std::move(failed->cause);
  if (!std::holds_alternative<wait_end::Exited>(end)) {
    auto stopped = co_await helper_control::stop_helper_once(h.client, h.claim, h.journal);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  }
  auto exited = co_await helper_control::confirm_helper_exit(h.client, h.journal);
  if (!exited) co_return std::unexpected(std::move(exited.error()));
  finished.exit = exited->state.exit_code;
  if (committed) {
    auto published = mod_writer::finish_mod_publication(h.publication->context, h.publication->request, *committed,
                                                        finished.exit);
    if (!published) co_return std::unexpected(helper_control::from_file(published.error()));
  }
  auto removed = co_await helper_control::remove_original_helper(h.client, h.claim, h.journal, *exited);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return finished;
}

Value success_answer(const Run& run, const Finished& finished) {
  Value answer = Value::object();
  answer["taskId"] = run.task_id.str();
  answer["nonce"] = run.nonce.str();
  answer["engineId"] = run.engine_id;
  answer["expectedImageId"] = run.expected_image_id;
  answer["javaMajor"] = run.java_major;
  answer["exit"] = finished.exit;
  answer["cancelled"] = finished.cancelled;
  answer["timedOut"] = finished.timed_out;
  answer["cleaned"] = true;
  return answer;
}

// Whatever happened after the create: the journal's container is verified
// (stopped once where that is safe, removed) and the answer says whether it
// is gone.
ombrel::Async<RunAnswer> verify_after_failure(Helper& h) {
  const core::Uuid nonce = h.run.nonce;
  auto verified = co_await helper_control::verify_original_helper(std::move(h.claim), *h.context, nonce,
                                                                  helper_control::HelperKind::Minecraft);
  if (!verified) co_return refuse(helper_unknown());
  co_return refuse(helper_failed_after_create());
}

// A create whose outcome is not certain: the container the journal's label
// names is looked for (and cleaned when found), but the answer stays
// unknown.
ombrel::Async<RunAnswer> verify_uncertain_create(Helper& h) {
  const core::Uuid nonce = h.run.nonce;
  auto verified = co_await helper_control::verify_original_helper(std::move(h.claim), *h.context, nonce,
                                                                  helper_control::HelperKind::Minecraft);
  static_cast<void>(verified);
  co_return refuse(helper_unknown());
}

}  // namespace

ombrel::BridgeError helper_failed_before_create() {
  return ombrel::BridgeError{"helperFailed", std::string(kHelperFailedBeforeCreate)};
}
ombrel::BridgeError helper_failed_after_create() {
  return ombrel::BridgeError{"helperFailed", std::string(kHelperFailedAfterCreate)};
}
ombrel::BridgeError helper_unknown() { return ombrel::BridgeError{"helperUnknown", std::string(kHelperUnknown)}; }

ombrel::Async<RunAnswer> run_minecraft_helper(std::shared_ptr<DockerContext> context, Run run,
                                              ombrel::BridgeStream caller, std::string image_reference) {
  // Gate.
  auto image_lock = lock_minecraft_project_image(context->paths, image_reference);
  if (!image_lock) co_return refuse(minecraft_image_error(image_lock.error()));
  auto owner = co_await helper_control::refuse_helper_while_retiring(*context);
  if (!owner) co_return refuse(image_unavailable());
  if (run.engine_id != owner->engine_id) co_return refuse(image_changed());
  const std::optional<std::string> expected = run.expected_image_id;
  auto image = co_await check_minecraft_image(owner->client, expected, image_reference);
  if (!image) co_return refuse(minecraft_image_error(image.error()));

  // Journal admission.
  auto claim = helper_journal::claim_helper_journal(context->paths, helper_journal::kMinecraftHelperDir, run.nonce);
  if (!claim) co_return refuse(helper_failed_before_create());
  auto existing = helper_journal::load_helper_journal(claim->journal_path());
  if (!existing) co_return refuse(helper_failed_before_create());
  if (*existing) co_return refuse(helper_unknown());
  auto unfinished = helper_journal::scan_helper_journals(context->paths.state_dir, helper_journal::kMinecraftHelperDir);
  if (!unfinished) co_return refuse(helper_failed_before_create());
  if (*unfinished) co_return refuse(helper_unknown());

  Journal journal;
  journal.node = context->node_id;
  journal.task_id = run.task_id;
  journal.nonce = run.nonce;
  journal.minecraft = true;
  journal.engine_id = owner->engine_id;
  journal.image = *image;
  journal.phase = HelperPhase::Creating;
  auto labels = minecraft_helper::minecraft_helper_labels(context->node_id, run);

  struct stat state_dir {};
  if (::lstat(context->paths.state_dir.c_str(), &state_dir) != 0) co_return refuse(helper_failed_before_create());

  // Container definition.
  std::expected<Value, ombrel::BridgeError> body;
  std::shared_ptr<Publication> publication;
  if (std::holds_alternative<minecraft_helper::stage::PublishMod>(run.stage)) {
    auto prepared = co_await prepare_publication(context, run, *image, labels);
    if (!prepared) co_return refuse(std::move(prepared.error()));
    publication = std::move(*prepared);
    body = publication->body;
  } else {
    auto helper = minecraft_helper::create_minecraft_helper_container(run, context->paths.state_dir,
                                                                      context->engine_socket, std::move(labels),
                                                                      state_dir.st_uid, state_dir.st_gid);
    if (!helper) co_return refuse(helper_failed_before_create());
    body = std::move(*helper);
  }

  // The body as it will be sent; a body that cannot be encoded is refused
  // before anything is written.
  std::string body_text;
  try {
    body_text = body->dump();
  } catch (const std::exception&) {
    co_return refuse(helper_failed_before_create());
  }

  Helper h{context, std::move(run), std::move(caller), std::move(image_reference), owner->client, std::move(*claim),
           std::move(journal), std::move(publication)};
  auto admitted = co_await admit_journal(h);
  if (!admitted) co_return refuse(std::move(admitted.error()));

  // Create, with the image checked again on the same connection. Nothing
  // after this point is retried: an uncertain create is resolved by looking
  // for the container the journal names.
  const auto image_field = body->find("Image");
  const std::string full_image =
      image_field != body->end() && image_field->is_string() ? image_field->get<std::string>() : std::string();
  if (!minecraft_helper::is_full_image_id(full_image)) {
    // "需要完整镜像 ID": nothing was sent.
    co_return co_await verify_uncertain_create(h);
  }
  const std::string name = minecraft_helper::minecraft_helper_name(h.run.nonce);
  auto target = engine::versioned_path(h.client, "/containers/create?name=" + engine::percent_encode_query(name));
  if (!target) co_return co_await verify_uncertain_create(h);
  engine::ProjectCreateRequest request{std::move(*target), std::move(body_text)};
  std::optional<engine::ProjectCreateRequest> create(std::move(request));
  auto created = co_await engine::create_with_image_check(h.client, h.reference, h.run.expected_image_id,
                                                          std::move(create));
  // The re-check refused the create (the tag is gone or names another
  // image, or the Engine changed): nothing was sent.
  std::optional<std::string> refusal;
  if (created && !*created) refusal = std::string(kMinecraftImageChanged);
  if (!created && created.error().kind() == engine::DockerErrorKind::Connect) refusal = created.error().message();
  if (refusal) {
    h.journal.phase = HelperPhase::Cleaned;
    if (!save_helper_journal(h.claim, h.journal)) co_return refuse(helper_unknown());
    co_return refuse(minecraft_image_error(*refusal));
  }
  if (!created) co_return co_await verify_uncertain_create(h);
  auto id = created_id(**created);
  if (!id) co_return co_await verify_uncertain_create(h);
  h.journal.container = std::move(*id);
  h.journal.phase = HelperPhase::Created;

  auto finished = co_await run_created(h);
  if (!finished) co_return co_await verify_after_failure(h);
  // A wait that failed is never answered as a finished run, even though
  // the helper was stopped and removed: the caller must not take an
  // interrupted install for a complete one.
  if (finished->wait_failure) co_return refuse(helper_failed_after_create());
  co_return success_answer(h.run, *finished);
}

}  // namespace vantreel::minecraft_run
