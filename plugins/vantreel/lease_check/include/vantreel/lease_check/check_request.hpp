// The request of a maintenance check of an instance directory against the
// lease of a task: what steam.deployment.maintenance `check` reads from its
// params and what a mod publication asks before it writes.
//
// The reader takes one JSON value: an object with exactly the record's keys
// (case matters; any other key refuses it), or an array of the fields in
// record order; null stands for an absent optional value. UUIDs are read
// from any of their text forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_codecs.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"

namespace vantreel::lease_check {

// The Minecraft target of a maintenance check.
struct MinecraftCheck {
  std::string mode;
  std::string program;
  std::vector<std::string> args;
  std::optional<core::Uuid> environment_id;
  std::optional<std::string> engine_id;
  bool operator==(const MinecraftCheck&) const = default;
};

// steam.deployment.maintenance `check`, after the dispatcher took
// `directoryLayout` out of the params.
struct CheckRequest {
  core::Uuid task_id;
  std::optional<core::Uuid> instance_id;
  std::optional<std::string> revision;
  std::optional<MinecraftCheck> minecraft;
  bool operator==(const CheckRequest&) const = default;
};

core::json::ReadResult<CheckRequest> read_check_request(const core::json::Value& value);
core::json::ReadResult<MinecraftCheck> read_minecraft_check(const core::json::Value& value);

}  // namespace vantreel::lease_check
