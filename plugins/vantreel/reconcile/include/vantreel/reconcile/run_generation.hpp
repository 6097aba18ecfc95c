// Run generations: one start of an instance's container, identified by the
// pair (full container id, normalised start time). Every comparison of start
// times in the provider goes through these functions, and every stored start
// time comes from parse_started_at, so byte equality is the comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantreel/engine/containers.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::reconcile {

inline constexpr std::string_view kBadStartTime = "Engine 返回无效的启动时间";
inline constexpr std::string_view kRunningWithoutStart = "运行中容器没有可核验的启动身份";
inline constexpr std::string_view kRunGoneError = "原容器已不存在或未运行，退出码不可核实";
inline constexpr std::string_view kRunSupersededError = "旧代次退出事实不可恢复";

// The Engine's State.StartedAt as UTC RFC 3339 with nine fraction digits and
// "Z"; none for the empty text and exactly "0001-01-01T00:00:00Z" (never
// started). Unknown kBadStartTime for anything else that does not parse.
ActionResult<std::optional<std::string>> parse_started_at(std::string_view text);

// Unix milliseconds of an RFC 3339 text; none when it does not parse or is
// not above zero.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// None of Running, Restarting, Paused, Dead, and status "exited" or "created".
bool is_container_settled_stopped(const engine::InspectedContainer& container);

// Refreshes the entry's state, run and history from the container as last
// inspected (none: gone or never created). Returns whether the visible state
// changed (instance state, presence of a run, its runId, state, exitCode or
// error). On error the entry is unchanged.
ActionResult<bool> derive_run_state(Entry& entry, const engine::InspectedContainer* container);

}  // namespace vantreel::reconcile
