// The request records of the Steam bridge services, read from the params
// object of a bridge call, and the SteamCMD stage a run request carries.
//
// Every reader takes one JSON value: an object with exactly the record's
// keys (case matters; any other key refuses it), or an array of the fields
// in record order; null stands for an absent optional value. UUIDs are read
// from any of their text forms. A refusal carries the reader's text, which
// the dispatcher replaces by the method's own message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::steam_helper {

inline constexpr std::string_view kLayoutInvalid = "Steam 目录布局无效";

namespace stage {
struct Probe {
  bool operator==(const Probe&) const = default;
};
struct Login {
  bool operator==(const Login&) const = default;
};
struct VerifyLogin {
  bool operator==(const VerifyLogin&) const = default;
};
struct InspectAppInfo {
  std::uint32_t app_id = 0;  // never 0
  bool operator==(const InspectAppInfo&) const = default;
};
struct Download {
  std::uint32_t app_id = 0;  // never 0
  bool validate = false;
  bool prefetch_app_info = false;
  std::optional<std::string> branch;
  // directoryLayout "root": the game files live in the instance directory
  // itself, not in its `server` child.
  bool root_layout = false;
  bool operator==(const Download&) const = default;
};
}  // namespace stage

// What SteamCMD is to do, tagged by the key "stage".
using Stage = std::variant<stage::Probe, stage::Login, stage::VerifyLogin, stage::InspectAppInfo, stage::Download>;

// steam.deployment.helper `run`.
struct RunRequest {
  core::Uuid task_id;
  core::Uuid nonce;
  std::optional<core::Uuid> account_id;
  std::optional<std::string> login_name;
  Stage stage;
  bool operator==(const RunRequest&) const = default;
};

// steam.deployment.helper `reconcile`.
struct Reconcile {
  core::Uuid nonce;
  bool operator==(const Reconcile&) const = default;
};

// steam.deployment.helper `taskReconcile`.
struct OriginalTask {
  core::Uuid task_id;
  bool operator==(const OriginalTask&) const = default;
};

// steam.deployment.helper `accountIdle`.
struct AccountRef {
  core::Uuid account_id;
  bool operator==(const AccountRef&) const = default;
};

core::json::ReadResult<Stage> read_steam_stage(const core::json::Value& value);
core::json::ReadResult<RunRequest> read_run_request(const core::json::Value& value);
core::json::ReadResult<Reconcile> read_reconcile(const core::json::Value& value);
core::json::ReadResult<OriginalTask> read_original_task(const core::json::Value& value);
core::json::ReadResult<AccountRef> read_account_ref(const core::json::Value& value);

// 1 to 64 bytes of ASCII letters, digits and '_', and not "anonymous" in
// any case.
bool is_valid_login_name(std::string_view name);

// 1 to 64 bytes of ASCII letters, digits, '.', '-' and '_', not starting
// with '-'.
bool is_valid_branch(std::string_view branch);

// Non-nil task and nonce; with an account (non-nil, with a valid login
// name) only login, verifyLogin and download; without one (and without a
// login name) only probe, inspectAppInfo and download; a download's branch
// must be valid.
bool validate_run_request(const RunRequest& request);

// The SteamCMD argument list of a stage, or none when the login name, the
// branch or the install directory (required by login, verifyLogin and
// download) is not acceptable.
std::optional<std::vector<std::string>> build_steamcmd_arguments(const Stage& stage,
                                                                 const std::optional<std::string>& install_dir,
                                                                 const std::optional<std::string>& login_name);

}  // namespace vantreel::steam_helper
