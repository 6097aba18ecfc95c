/*
 * Reads run and publication requests through their JSON records and checks the values of a run.
 * Reading settles only the shape and types of the object; ranges, identifiers and versions are
 * left to is_valid_minecraft_run, which the readers do not call, so a caller needs both steps.
 */
#include "vantreel/minecraft_helper/run_request.hpp"

#include <algorithm>

#include "core/json_codecs.hpp"
#include "vantreel/engine/image_reference.hpp"

namespace vantreel::minecraft_helper {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// Stages other than fabric carry no version text and pass.
bool versions_hold(const Stage& stage) {
  const auto* fabric = std::get_if<stage::Fabric>(&stage);
  return fabric == nullptr || (is_valid_version_text(fabric->minecraft_version) && is_valid_version_text(fabric->loader));
}

}  // namespace

core::json::ReadResult<Run> read_minecraft_run(const core::json::Value& value) {
  return core::json::read_value<Run>(value);
}

core::json::ReadResult<Run> read_minecraft_run_text(std::string_view text) {
  return core::json::read_text<Run>(text);
}

core::json::ReadResult<Publication> read_publication(const core::json::Value& value) {
  return core::json::read_value<Publication>(value);
}

bool is_valid_version_text(std::string_view text) {
  // The empty test must come before front(). The leading digit also keeps a version such as "-dir"
  // from reading as an installer option.
  if (text.empty() || text.size() > 32 || !is_ascii_digit(text.front())) return false;
  return std::ranges::all_of(
      text, [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

bool is_full_image_id(std::string_view id) {
  constexpr std::string_view prefix = "sha256:";
  // The length must be 7 + 64 = 71 bytes, so substr never starts past the end.
  return id.size() == prefix.size() + 64 && id.starts_with(prefix) &&
         std::ranges::all_of(id.substr(prefix.size()), is_lower_hex);
}

bool is_valid_minecraft_run(const Run& run) {
  if (run.task_id.is_nil() || run.nonce.is_nil() || run.nonce == run.task_id) return false;
  if (!engine::is_plain_token(run.engine_id)) return false;
  if (!is_full_image_id(run.expected_image_id)) return false;
  if (!run.directory.starts_with('/')) return false;
  if (std::ranges::find(kJavaMajors, run.java_major) == kJavaMajors.end()) return false;
  if (!versions_hold(run.stage)) return false;
  // A publication takes no range: 119 and 121 seconds are both refused.
  if (std::holds_alternative<stage::PublishMod>(run.stage)) return run.timeout_seconds == kPublishTimeoutSeconds;
  return run.timeout_seconds >= 1 && run.timeout_seconds <= kMaxTimeoutSeconds;
}

}  // namespace vantreel::minecraft_helper
