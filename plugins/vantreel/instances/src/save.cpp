/*
 * Creates or changes stored instance definitions, with an extra verified path for creations that
 * carry the expected Engine and image ids. run_instance_save picks the path: without the ids,
 * save_instance_locked opens the ledger and calls save_instance; with both,
 * save_minecraft_creation checks the request, the image and the Engine first, then moves its open
 * ledger into the same save_instance. The definition rules and the write therefore live in one
 * place, under one ledger lock. Edits are made to the loaded Data in memory and reach the disk
 * only through ledger.save().
 */
#include "vantreel/instances/save.hpp"

#include <limits>
#include <utility>

#include "core/utf8.hpp"
#include "sorvane/leases.hpp"
#include "vantreel/engine/image_reference.hpp"
#include "vantreel/records/data_mounts.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/recipe/limits.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel/lease_check/lease_check.hpp"

namespace vantreel::instances {

using minecraft_image::check_minecraft_image;
using minecraft_image::check_minecraft_project_image_reference;
using minecraft_image::kMinecraftImageChanged;
using minecraft_image::kMinecraftImageUnavailable;
using minecraft_image::kMinecraftProjectImage;

using recipe::validate_running_limits;

using reconcile::find_instance;
using reconcile::instance_json_result;

namespace {

// The limit is spelled out in the text, so it has to follow kInstanceNameLimit.
constexpr std::string_view kNameFault = "实例名称不能为空且不能超过 512 字节";
constexpr std::string_view kNilCreateId = "createId 不能是全零 UUID";
constexpr std::string_view kCreateIdTaken = "createId 对应的实例已存在，未修改定义；请查询原实例";
constexpr std::string_view kRevisionExhausted = "实例配置版本耗尽";
constexpr std::string_view kExpectedIdsUnpaired = "预期 Engine 和镜像 ID 须成对提交";

ActionResult<Value> fail(ActionError error) { return std::unexpected(std::move(error)); }

// A lease naming the instance, or covering a mount source of the new or the
// old definition, refuses the save.
sorvane::Result<void> check_definition_leases(const sorvane::HeldLeases& held,
                                              const std::optional<core::Uuid>& instance_id, const Config& config,
                                              const Config* existing) {
  // With no leases the mount sources are not resolved at all, so a source that cannot be resolved
  // refuses the save only when the lease set is non-empty.
  if (held.leases().empty()) return {};
  if (instance_id) {
    if (auto named = sorvane::find_conflicting_lease(held.leases(), instance_id, {}); !named) return named;
  }
  // The old definition counts too, so a change that moves a mount away from a leased directory is
  // refused as well. `existing` is null for a creation and for an instance that was not found.
  for (const Config* definition : {&config, existing}) {
    if (definition == nullptr) continue;
    for (const Mount& mount : definition->mounts) {
      // A source without a leading slash, such as a volume name, is no host path and has no scope
      // to compare.
      if (!mount.source.starts_with('/')) continue;
      auto scope = sorvane::resolve_maintenance_scope(mount.source);
      if (!scope) return std::unexpected(std::move(scope.error()));
      // No instance id is passed here, since the naming leases were dealt with above; this call
      // compares the one path.
      auto clear = sorvane::find_conflicting_lease(held.leases(), std::nullopt, std::span(&*scope, 1));
      if (!clear) return clear;
    }
  }
  return {};
}

}  // namespace

boost::asio::awaitable<ActionResult<Value>> save_instance(DockerContext& context, Save save,
                                                          LedgerTransaction ledger) {
  Data& data = ledger.edit();
  // Either id sets the flag, and it changes only how a failed write is reported at the end.
  const bool minecraft = save.expected_engine_id || save.expected_image_id;
  if (auto limits = validate_running_limits(save.config.limits); !limits) co_return fail(std::move(limits.error()));
  // size() counts bytes, not characters: 170 characters of three UTF-8 bytes make 510 and fit, 171
  // make 513 and are refused.
  if (core::is_blank(save.name) || save.name.size() > kInstanceNameLimit) {
    co_return fail(ActionError::invalid(std::string(kNameFault)));
  }
  if (auto open = ledger.refuse_while_retiring(); !open) co_return fail(std::move(open.error()));
  if (save.create_id) {
    if (save.create_id->is_nil()) co_return fail(ActionError::invalid(std::string(kNilCreateId)));
    // A repeated creation never changes the instance it made the first time.
    if (data.instances.contains(*save.create_id)) co_return fail(ActionError::invalid(std::string(kCreateIdTaken)));
  }
  // The entry changed; a missing one is refused after the configuration checks.
  ActionResult<Entry*> existing = nullptr;
  // From here `existing` has three states: a null pointer for a creation, an entry for a change,
  // and an error for an unknown id. The test `existing && *existing != nullptr` singles out the
  // change.
  if (save.instance_id) existing = find_instance(data, *save.instance_id);
  // Merging comes before the validation so that the configuration checked is the one that will be
  // stored.
  merge_config_for_save(save.config, existing && *existing != nullptr ? &(*existing)->instance.config : nullptr);
  if (auto checked = validate_instance_config(save.config); !checked) co_return fail(std::move(checked.error()));
  // The lease set stays locked until the save has ended.
  auto leases = co_await lease_check::lock_leases(context.paths.state_dir);
  if (!leases) co_return fail(lease_check::maintenance_refusal(leases.error()));
  // Points at the stored configuration, so the lease check has to run before the assignment below
  // overwrites it.
  const Config* old_config = existing && *existing != nullptr ? &(*existing)->instance.config : nullptr;
  if (auto clear = check_definition_leases(*leases, save.instance_id, save.config, old_config); !clear) {
    co_return fail(lease_check::maintenance_refusal(clear.error()));
  }

  core::Uuid id;
  if (save.instance_id) {
    // The lookup error kept from above is returned only now, so an unknown id with an invalid
    // configuration reports the configuration.
    if (!existing) co_return fail(std::move(existing.error()));
    Instance& instance = (*existing)->instance;
    // Checked before a field is touched; incrementing the maximum would wrap the revision to 0.
    if (instance.revision == std::numeric_limits<std::uint64_t>::max()) {
      co_return fail(ActionError::internal(std::string(kRevisionExhausted)));
    }
    // Name, configuration and revision are replaced; the rest of the entry, such as its state and
    // event policy, stays.
    instance.name = std::move(save.name);
    instance.config = std::move(save.config);
    ++instance.revision;
    id = *save.instance_id;
  } else {
    id = save.create_id ? *save.create_id : core::Uuid::v4();
    // Members not set here, the event policy and event state among them, keep their defaults.
    Entry entry;
    entry.instance.instance_id = id;
    entry.instance.name = std::move(save.name);
    entry.instance.revision = 1;
    entry.instance.state = InstanceState::Stopped;
    entry.instance.config = std::move(save.config);
    // emplace leaves an existing key alone, but a createId was already found free under this same
    // ledger lock, so the entry goes in.
    data.instances.emplace(id, std::move(entry));
  }
  auto saved = co_await ledger.save();
  if (!saved) {
    // Only the write itself gets the unknown outcome; the refusals above are definite, because
    // nothing had been written yet.
    if (minecraft) co_return fail(ActionError::unknown(std::string(kMinecraftSaveUnknown)));
    co_return fail(std::move(saved.error()));
  }
  // Both branches set `id`, and the created entry was moved into the map, so the result is read
  // back from there.
  co_return instance_json_result(data.instances.at(id).instance);
}

boost::asio::awaitable<ActionResult<Value>> save_instance_locked(DockerContext& context, Save save) {
  auto ledger = co_await LedgerTransaction::open(context.paths);
  if (!ledger) co_return fail(std::move(ledger.error()));
  co_return co_await save_instance(context, std::move(save), std::move(*ledger));
}

namespace {

bool minecraft_creation_shaped(const Save& save, std::string_view project_image) {
  // The order of the tests matters: create_id is dereferenced only once it is known to be set.
  if (save.instance_id || !save.create_id || save.create_id->is_nil()) return false;
  const Config& config = save.config;
  if (config.image != project_image) return false;
  // Comparing with a filled optional makes an unset workingDir fail as well.
  if (config.working_dir != std::optional<std::string>("/data")) return false;
  const auto deployment = collect_data_mounts(config.mounts);
  // front() is reached only when exactly one mount was collected, so an empty list is refused
  // without touching it.
  if (deployment.size() != 1 || deployment.front().get().read_only) return false;
  if (path_under_data(config.mounts)) return false;
  return save.expected_engine_id && engine::is_plain_token(*save.expected_engine_id) && save.expected_image_id &&
         engine::is_sha256_digest(*save.expected_image_id);
}

}  // namespace

boost::asio::awaitable<ActionResult<Value>> save_minecraft_creation(DockerContext& context, Save save,
                                                                    std::string_view project_image) {
  // Past this check create_id and both expected ids are known to be set, and the code below
  // dereferences them without asking again.
  if (!minecraft_creation_shaped(save, project_image)) {
    co_return fail(ActionError::invalid(std::string(kMinecraftCreationShape)));
  }
  // Held until the action ends, after the ledger lock is gone.
  auto image_lock = check_minecraft_project_image_reference(context, project_image);
  if (!image_lock) co_return fail(ActionError::invalid(std::move(image_lock.error())));
  // Opened after the image lock and later moved into save_instance, whose return releases it
  // first.
  auto ledger = co_await LedgerTransaction::open(context.paths);
  if (!ledger) co_return fail(std::move(ledger.error()));
  const Data& data = ledger->data();
  // save_instance would refuse a taken id too, but with another text and after the Engine calls.
  // Checked here, a repeated creation gets its own answer even when the Engine cannot be reached.
  if (data.instances.contains(*save.create_id)) {
    co_return fail(ActionError::invalid(std::string(kMinecraftCreateIdExists)));
  }
  // The cause is dropped: whichever way the binding check fails, the caller sees the one
  // unavailable text.
  auto engine = co_await check_owner_socket_binding(context, data.engine);
  if (!engine) co_return fail(ActionError::invalid(std::string(kMinecraftImageUnavailable)));
  if (engine->engine_id != *save.expected_engine_id) {
    co_return fail(ActionError::invalid(std::string(kMinecraftImageChanged)));
  }
  const std::optional<std::string> expected = save.expected_image_id;
  auto image = co_await check_minecraft_image(engine->client, expected, project_image);
  if (!image) co_return fail(ActionError::invalid(std::move(image.error())));
  // The ledger lock has been held since the createId check, so no other save can take the id in
  // between. Limits, name, retiring and configuration are judged only now, after the image checks.
  co_return co_await save_instance(context, std::move(save), std::move(*ledger));
}

boost::asio::awaitable<ActionResult<Value>> run_instance_save(DockerContext& context, Save save) {
  const bool engine = save.expected_engine_id.has_value();
  const bool image = save.expected_image_id.has_value();
  // True when exactly one id is given. After it both flags are equal, so testing `engine` alone
  // picks the path.
  if (engine != image) co_return fail(ActionError::invalid(std::string(kExpectedIdsUnpaired)));
  if (engine) co_return co_await save_minecraft_creation(context, std::move(save), kMinecraftProjectImage);
  co_return co_await save_instance_locked(context, std::move(save));
}

}  // namespace vantreel::instances
