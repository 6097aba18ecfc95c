// The claim of a Minecraft helper request: the name of the file in which the
// node agent staged the request itself for its task,
//
//   S/minecraft-deployment-data/staging/<taskId>/<claim>
//
// The request runs only when that file holds exactly the request's params
// (without `claim`). A publication always uses the claim
// "mc-helper-publish".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_events.hpp"
#include "core/uuid.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::minecraft_helper {

inline constexpr std::string_view kClaimRefused = "Minecraft helper 目录及镜像不对应原部署任务";
inline constexpr std::string_view kClaimPrefix = "mc-helper-";
inline constexpr std::string_view kPublishClaim = "mc-helper-publish";
inline constexpr std::size_t kClaimFileLimit = 8192;

inline constexpr std::string_view kDeploymentDataDir = "minecraft-deployment-data";
inline constexpr std::string_view kStagingDir = "staging";

// S/minecraft-deployment-data/staging/<taskId>.
std::filesystem::path staging_dir(const std::filesystem::path& state_dir, const core::Uuid& task_id);

// "mc-helper-" and 1 to 24 ASCII letters or digits.
bool is_valid_claim_name(std::string_view claim);

// Two JSON values are the same request value: the same type, equal scalars,
// equal arrays element by element and objects with the same keys and equal
// values. Numbers are equal only when both are integers of one value or
// both floating point of one value: 120 and 120.0 differ.
bool same_json_value(const core::json::Value& a, const core::json::Value& b);

// Checks the claim of `run` (`params`: the request without `claim`). The
// error is the reason, for logs; callers answer kClaimRefused.
std::expected<void, std::string> check_minecraft_run_claim(const StatePaths& paths, const Run& run,
                                                           const core::json::Value& params,
                                                           const std::optional<core::json::Value>& claim);

}  // namespace vantreel::minecraft_helper
