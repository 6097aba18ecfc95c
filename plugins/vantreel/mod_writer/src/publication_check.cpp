// The proof that an interrupted publication never started its writer and
// never sent the commit line.
#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "core/json_codecs.hpp"
#include "core/json_read.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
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

constexpr std::string_view kNeverStarted = "0001-01-01T00:00:00Z";

bool never_started(const steam_helper::Journal& journal, const engine::InspectedContainer& container) {
  const auto& state = container.state;
  return journal.minecraft && journal.phase == steam_helper::HelperPhase::Starting && !journal.stop_attempted &&
         !journal.started_at && journal.container == container.id && state.status == "created" && !state.running &&
         !state.restarting && !state.paused && !state.dead && state.started_at == kNeverStarted;
}

bool is_plain_token(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t i = 0; i < text.size();) {
    auto scalar = core::decode_utf8(text, i);
    if (!scalar || core::is_unicode_space(scalar->value) || core::is_control(scalar->value)) return false;
    i += scalar->length;
  }
  return true;
}

bool is_image_id(std::string_view id) {
  if (id.size() != 71 || !id.starts_with("sha256:")) return false;
  return std::all_of(id.begin() + 7, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The claimed request as a publishMod helper request that passes the
// request rules: exactly the eight keys, well-formed and valid.
struct ClaimedRun {
  core::Uuid task_id;
  core::Uuid nonce;
  std::string engine_id;
  std::string expected_image_id;
  std::string directory;
};

std::optional<ClaimedRun> read_claimed_publish_run(const Value& claim) {
  static const std::set<std::string> keys{"taskId",    "nonce",    "engineId", "expectedImageId",
                                          "directory", "javaMajor", "stage",    "timeoutSeconds"};
  if (!claim.is_object() || claim.size() != keys.size()) return std::nullopt;
  for (auto it = claim.begin(); it != claim.end(); ++it) {
    if (!keys.contains(it.key())) return std::nullopt;
  }
  auto task = core::json::read_value<core::Uuid>(claim["taskId"]);
  auto nonce = core::json::read_value<core::Uuid>(claim["nonce"]);
  if (!task || !nonce || task->is_nil() || nonce->is_nil() || *task == *nonce) return std::nullopt;
  const Value& engine_id = claim["engineId"];
  const Value& image = claim["expectedImageId"];
  const Value& directory = claim["directory"];
  if (!engine_id.is_string() || !is_plain_token(engine_id.get_ref<const std::string&>())) return std::nullopt;
  if (!image.is_string() || !is_image_id(image.get_ref<const std::string&>())) return std::nullopt;
  if (!directory.is_string() || !directory.get_ref<const std::string&>().starts_with('/')) return std::nullopt;
  const Value& java = claim["javaMajor"];
  constexpr std::array<std::uint64_t, 6> majors{8, 11, 16, 17, 21, 25};
  if (!java.is_number_unsigned() || std::find(majors.begin(), majors.end(), java.get<std::uint64_t>()) == majors.end()) {
    return std::nullopt;
  }
  const Value& timeout = claim["timeoutSeconds"];
  if (!timeout.is_number_unsigned() || timeout.get<std::uint64_t>() != 120) return std::nullopt;
  if (!is_text(member(claim, {"stage", "kind"}), "publishMod")) return std::nullopt;
  return ClaimedRun{*task, *nonce, engine_id.get<std::string>(), image.get<std::string>(), directory.get<std::string>()};
}

bool consistent(const ClaimedRun& claimed, const steam_helper::Journal& journal, const sorvane::Lease& lease,
                const Value& install, const Value& record) {
  if (claimed.nonce != journal.nonce || claimed.task_id != journal.task_id || claimed.engine_id != journal.engine_id ||
      claimed.expected_image_id != journal.image) {
    return false;
  }
  if (core::path_components(claimed.directory) != core::path_components(lease.scope.path)) return false;
  if (!lease.instance) return false;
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
  const Value prepared = {{"identity", nullptr},
                          {"nonce", journal.nonce.str()},
                          {"status", "prepared"},
                          {"taskId", journal.task_id.str()}};
  return record == prepared;
}

}  // namespace

FileResult<void> verify_minecraft_publication_record(const fs::path& state_dir, const steam_helper::Journal& journal,
                                                     const engine::InspectedContainer& container) {
  if (!never_started(journal, container)) return std::unexpected(error_of(kNeverStartedUnproven));

  const fs::path staging = staging_dir(state_dir, journal.task_id);
  auto claim = load_private_json_value(staging / kPublicationClaimName, kClaimLimit);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (!*claim) return std::unexpected(error_of(kClaimMissing));
  auto record = load_private_json_value(staging / kPublicationRecordName, kPublicationRecordLimit);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(error_of(kRecordMissing));
  auto install = load_private_json_value(
      deployment_data_dir(state_dir) / "mods" / ("task-" + journal.task_id.str() + ".json"), kAgentRecordLimit);
  if (!install) return std::unexpected(std::move(install.error()));
  if (!*install) return std::unexpected(error_of(kInstallMissing));
  auto held = sorvane::lock_maintenance_leases(state_dir);
  if (!held) return std::unexpected(FileError{held.error().message, held.error().cause});
  const sorvane::Lease* lease = sorvane::find_lease_by_task(held->leases(), journal.task_id);
  if (!lease) return std::unexpected(error_of(kLeaseMissing));

  auto claimed = read_claimed_publish_run(**claim);
  if (!claimed || !consistent(*claimed, journal, *lease, **install, **record)) {
    return std::unexpected(error_of(kUncommittedUnproven));
  }
  return {};
}

}  // namespace vantreel::mod_writer
