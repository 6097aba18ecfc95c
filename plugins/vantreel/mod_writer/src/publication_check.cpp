// The proof that an interrupted publication never started its writer and
// never sent the commit line.
#include <algorithm>
#include <array>
#include <variant>
#include <string>

#include "core/json_codecs.hpp"
#include "core/json_read.hpp"
#include "core/paths.hpp"
#include "json_members.hpp"
#include "vantreel/mod_writer/publication.hpp"

namespace vantreel::mod_writer {

namespace fs = std::filesystem;
using core::json::Value;
using detail::error_of;
using detail::is_false;
using detail::is_text;
using detail::is_uuid;
using detail::member;

namespace {

// Compared as exact text, so another spelling of the same instant, such as one with fractional
// seconds, does not count.
constexpr std::string_view kNeverStarted = "0001-01-01T00:00:00Z";

// Both sides have to agree: the journal must still be in its starting phase with no start or stop
// noted, and the engine must report the same container as merely created. A container that ran
// briefly and exited fails on its status and on its start time.
bool never_started(const helper_journal::Journal& journal, const engine::InspectedContainer& container) {
  const auto& state = container.state;
  return journal.minecraft && journal.phase == helper_journal::HelperPhase::Starting && !journal.stop_attempted &&
         !journal.started_at && journal.container == container.id && state.status == "created" && !state.running &&
         !state.restarting && !state.paused && !state.dead && state.started_at == kNeverStarted;
}

// Cross-checks five sources that were stored separately: claim, journal, lease, install record and
// publication record. Any disagreement gives a plain false, and the caller reports them all as
// kUncommittedUnproven.
bool consistent(const minecraft_helper::Run& claimed, const helper_journal::Journal& journal, const sorvane::Lease& lease,
                const Value& install, const Value& record) {
  if (!minecraft_helper::is_valid_minecraft_run(claimed) ||
      !std::holds_alternative<minecraft_helper::stage::PublishMod>(claimed.stage)) {
    return false;
  }
  if (claimed.nonce != journal.nonce || claimed.task_id != journal.task_id || claimed.engine_id != journal.engine_id ||
      claimed.expected_image_id != journal.image) {
    return false;
  }
  // Claim and lease are compared by path components here, whereas the install record below must
  // hold the claim's directory as identical text.
  if (core::path_components(claimed.directory) != core::path_components(lease.scope.path)) return false;
  // The lease's instance is optional and is dereferenced in the install check below.
  if (!lease.instance) return false;
  // The scope is serialized and parsed again so that it can be compared with the install record's
  // "root" as a JSON value and not as text.
  auto lease_scope = sorvane::serialize_scope(lease.scope);
  if (!lease_scope) return false;
  auto lease_scope_value = core::json::parse_value(*lease_scope);
  if (!lease_scope_value) return false;
  const bool install_ok = is_text(member(install, {"target", "mode"}), "docker") &&
                          is_uuid(member(install, {"target", "instanceId"}), *lease.instance) &&
                          is_text(member(install, {"target", "directory"}), claimed.directory) &&
                          member(install, {"root"}) == *lease_scope_value &&
                          is_uuid(member(install, {"taskId"}), journal.task_id) &&
                          is_uuid(member(install, {"writer", "nonce"}), journal.nonce) &&
                          is_false(member(install, {"writer", "review"})) &&
                          is_uuid(member(install, {"writer", "candidate", "taskId"}), journal.task_id) &&
                          member(install, {"proof"}).is_null();
  if (!install_ok) return false;
  // This equality shows that the commit line was not sent: mod_commit_exchange stores "committing"
  // before it sends, so a record that still says "prepared" was left before that point. The whole
  // object is compared, so a set identity or an extra member fails too.
  const Value prepared = {{"identity", nullptr},
                          {"nonce", journal.nonce.str()},
                          {"status", "prepared"},
                          {"taskId", journal.task_id.str()}};
  return record == prepared;
}

}  // namespace

// Succeeds only when every source is present and agrees; a missing file or lease is an error and
// not taken as evidence that nothing happened. The journal and container are judged first, before
// any file is read.
FileResult<void> verify_minecraft_publication_record(const fs::path& state_dir, const helper_journal::Journal& journal,
                                                     const engine::InspectedContainer& container) {
  if (!never_started(journal, container)) return std::unexpected(error_of(kNeverStartedUnproven));

  const fs::path staging = minecraft_helper::staging_dir(state_dir, journal.task_id);
  auto claim = load_private_json<minecraft_helper::Run>(staging / kPublicationClaimName, kClaimLimit);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (!*claim) return std::unexpected(error_of(kClaimMissing));
  auto record = load_private_json_value(staging / kPublicationRecordName, kPublicationRecordLimit);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(error_of(kRecordMissing));
  auto install = load_private_json_value(
      deployment_data_dir(state_dir) / "mods" / ("task-" + journal.task_id.str() + ".json"), kAgentRecordLimit);
  if (!install) return std::unexpected(std::move(install.error()));
  if (!*install) return std::unexpected(error_of(kInstallMissing));
  // The result has to stay in scope until the comparison is done, because the lease pointer found
  // below refers to its contents.
  auto held = sorvane::lock_maintenance_leases(state_dir);
  if (!held) return std::unexpected(FileError{held.error().message, held.error().cause});
  const sorvane::Lease* lease = sorvane::find_lease_by_task(held->leases(), journal.task_id);
  if (!lease) return std::unexpected(error_of(kLeaseMissing));

  if (!consistent(**claim, journal, *lease, **install, **record)) {
    return std::unexpected(error_of(kUncommittedUnproven));
  }
  return {};
}

}  // namespace vantreel::mod_writer
