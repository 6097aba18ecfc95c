// The request of a Minecraft helper run, as the bridge method `minecraftRun`
// carries it in its params (beside the `claim` key), and the recovery form
// of an earlier mod publication.
//
// `Run` is read from a JSON object with exactly its keys: an unknown,
// repeated or missing key refuses it. Its stage is an object tagged by
// "kind"; a fabric stage has exactly its two version keys, the other kinds
// ignore any key beside "kind". The node agent stores the same object in the
// claim file of the request (claim.hpp), which is read with the same record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_record.hpp"
#include "core/uuid.hpp"

namespace vantreel::minecraft_helper {

inline constexpr std::string_view kRunRequestInvalid = "Minecraft helper 请求格式无效";
inline constexpr std::string_view kPublicationInvalid = "原模组任务标识无效";

// The Java majors the project image provides, in ascending order.
inline constexpr std::array<std::uint32_t, 6> kJavaMajors{8, 11, 16, 17, 21, 25};

inline constexpr std::uint64_t kMaxTimeoutSeconds = 14'400;
inline constexpr std::uint64_t kPublishTimeoutSeconds = 120;

namespace stage {
// Checks the project image's Java runtime only.
struct Probe {
  bool operator==(const Probe&) const = default;
};
// Publishes a staged mod file into the instance directory (the mod writer).
struct PublishMod {
  bool operator==(const PublishMod&) const = default;
};
// Runs the Fabric installer for one game and loader version.
struct Fabric {
  std::string minecraft_version;
  std::string loader;
  bool operator==(const Fabric&) const = default;
};
// Runs the Forge installer.
struct Forge {
  bool operator==(const Forge&) const = default;
};
}  // namespace stage

using Stage = std::variant<stage::Probe, stage::PublishMod, stage::Fabric, stage::Forge>;

struct Run {
  core::Uuid task_id;
  core::Uuid nonce;
  std::string engine_id;
  std::string expected_image_id;
  std::string directory;
  std::uint32_t java_major = 0;
  Stage stage;
  std::uint64_t timeout_seconds = 0;
  bool operator==(const Run&) const = default;
};

// The value of `recoverPublication`.
struct Publication {
  core::Uuid task_id;
  core::Uuid nonce;
  bool operator==(const Publication&) const = default;
};

core::json::ReadResult<Run> read_minecraft_run(const core::json::Value& value);
core::json::ReadResult<Run> read_minecraft_run_text(std::string_view text);
core::json::ReadResult<Publication> read_publication(const core::json::Value& value);

// 1 to 32 bytes, an ASCII digit first, then ASCII letters, digits, '+', '-',
// '.' and '_'.
bool is_valid_version_text(std::string_view text);

// "sha256:" and 64 lower-case hexadecimal digits.
bool is_full_image_id(std::string_view id);

// Non-nil task and nonce that differ, a plain Engine id, a full image id,
// an absolute directory, a supported Java major, valid fabric versions, and
// 1 to 14400 seconds (exactly 120 for a publication).
bool is_valid_minecraft_run(const Run& run);

}  // namespace vantreel::minecraft_helper

template <>
struct core::json::Record<vantreel::minecraft_helper::stage::Probe> {
  static constexpr std::string_view expecting = "struct variant Stage::Probe";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple();
};
template <>
struct core::json::Record<vantreel::minecraft_helper::stage::PublishMod> {
  static constexpr std::string_view expecting = "struct variant Stage::PublishMod";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple();
};
template <>
struct core::json::Record<vantreel::minecraft_helper::stage::Fabric> {
  using T = vantreel::minecraft_helper::stage::Fabric;
  static constexpr std::string_view expecting = "struct variant Stage::Fabric";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields =
      std::make_tuple(field<&T::minecraft_version>("minecraftVersion"), field<&T::loader>("loader"));
};
template <>
struct core::json::Record<vantreel::minecraft_helper::stage::Forge> {
  static constexpr std::string_view expecting = "struct variant Stage::Forge";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple();
};
template <>
struct core::json::Tagged<vantreel::minecraft_helper::Stage> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum Stage";
  static constexpr std::array<std::string_view, 4> names{"probe", "publishMod", "fabric", "forge"};
};
template <>
struct core::json::Record<vantreel::minecraft_helper::Run> {
  using T = vantreel::minecraft_helper::Run;
  static constexpr std::string_view expecting = "struct Run";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(
      field<&T::task_id>("taskId"), field<&T::nonce>("nonce"), field<&T::engine_id>("engineId"),
      field<&T::expected_image_id>("expectedImageId"), field<&T::directory>("directory"),
      field<&T::java_major>("javaMajor"), field<&T::stage>("stage"), field<&T::timeout_seconds>("timeoutSeconds"));
};
template <>
struct core::json::Record<vantreel::minecraft_helper::Publication> {
  using T = vantreel::minecraft_helper::Publication;
  static constexpr std::string_view expecting = "struct Publication";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(field<&T::task_id>("taskId"), field<&T::nonce>("nonce"));
};
