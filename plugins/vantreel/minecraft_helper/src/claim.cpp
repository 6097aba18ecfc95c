/*
 * Decides whether a run request may proceed by comparing its params with the JSON file that its
 * claim names under the task's staging directory. The name is checked before it becomes part of a
 * path, then the file is loaded and compared member by member. The run supplies only the task id
 * and the stage.
 */
#include "vantreel/minecraft_helper/claim.hpp"

#include <algorithm>

#include "vantreel/state/private_files.hpp"

namespace vantreel::minecraft_helper {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::unexpected<std::string> refused(std::string reason) { return std::unexpected(std::move(reason)); }

}  // namespace

std::filesystem::path staging_dir(const std::filesystem::path& state_dir, const core::Uuid& task_id) {
  return state_dir / kDeploymentDataDir / kStagingDir / task_id.str();
}

bool is_valid_claim_name(std::string_view claim) {
  // At least one and at most 24 characters follow the prefix, so the substr below starts inside
  // the text.
  if (claim.size() < kClaimPrefix.size() + 1 || claim.size() > kClaimPrefix.size() + 24) return false;
  if (!claim.starts_with(kClaimPrefix)) return false;
  return std::ranges::all_of(claim.substr(kClaimPrefix.size()), is_ascii_alnum);
}

bool same_json_value(const core::json::Value& a, const core::json::Value& b) {
  using core::json::Value;
  if (a.is_number_integer() && b.is_number_integer()) {
    // Signed and unsigned storage of one integer value are the same number.
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Value& u = a.is_number_unsigned() ? a : b;
      const Value& s = a.is_number_unsigned() ? b : a;
      const auto sv = s.get<std::int64_t>();
      // The sign is tested before the cast, since -1 cast to 64 unsigned bits is
      // 18446744073709551615 and would equal that number.
      return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  // Integers are settled above, so an integer against a float ends here: 120 and 120.0 differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        // With equal sizes, finding each key of a in b proves the key sets equal, whatever their
        // order.
        const auto other = b.find(it.key());
        if (other == b.end() || !same_json_value(it.value(), *other)) return false;
      }
      return true;
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json_value(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::expected<void, std::string> check_minecraft_run_claim(const StatePaths& paths, const Run& run,
                                                           const core::json::Value& params,
                                                           const std::optional<core::json::Value>& claim) {
  if (!claim) return refused("no claim");
  if (!claim->is_string()) return refused("claim is not a string");
  const auto& name = claim->get_ref<const std::string&>();
  if (!is_valid_claim_name(name)) return refused("malformed claim");
  // A valid name has only letters and digits after the prefix, so it cannot lead out of the
  // staging directory.
  const auto path = staging_dir(paths.state_dir, run.task_id) / name;
  auto stored = load_private_json_list(path, kClaimFileLimit);
  if (!stored) return refused(stored.error().full_text());
  // Loading can succeed without a value, which means there is no file.
  if (!*stored) return refused("claim file absent");
  // The raw params are compared, not the parsed run, so a key that the stage reader ignores still
  // counts.
  if (!same_json_value(**stored, params)) return refused("claim file differs from the request");
  if (std::holds_alternative<stage::PublishMod>(run.stage) && name != kPublishClaim) {
    return refused("a publication claims mc-helper-publish");
  }
  return {};
}

}  // namespace vantreel::minecraft_helper
