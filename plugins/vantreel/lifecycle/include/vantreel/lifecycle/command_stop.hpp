// The command stop: the caller's stop input typed once into the run's main
// terminal, then a wait of at most 30 seconds for that run generation to
// exit by itself. The intent, with its wall-clock deadline, is saved in the
// operation's Stopping phase before a single byte is written; the stop never
// kills by itself (only a force request through the stop control does, at
// most once), and after a provider restart the reconciliation judges the
// saved intent with command_stop_verdict without writing anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantreel/engine/containers.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::lifecycle {

inline constexpr std::uint64_t kCommandStopSeconds = 30;

inline constexpr std::string_view kCommandStopNotVerified = "未能核实原运行真实退出；未发送停止命令";
inline constexpr std::string_view kConsoleNotWritable =
    "Docker 主终端当前不可写（容器未运行或已暂停），未发送停止命令";
inline constexpr std::string_view kConsoleNotOpened = "未打开原 Docker 主终端，未发送停止命令：{}";
inline constexpr std::string_view kConsoleNotChecked = "未核实原 Docker 主终端，未发送停止命令：{}";
inline constexpr std::string_view kConsoleWriteUnconfirmed = "未确认停止命令完整写入原 Docker 主终端";
inline constexpr std::string_view kConsoleWriteTimedOut = "向原 Docker 主终端派发停止命令超时";
inline constexpr std::string_view kExitWaitTimedOut =
    "等待原 Docker 运行代次退出超时；未重发停止命令或自动强停，请核对原任务及实例状态";

// Milliseconds since the Unix epoch of now (UTC) plus the duration.
std::int64_t deadline_epoch_ms(std::uint64_t seconds, std::uint32_t nanos);

// Stopping {started_at, command: a copy of `command`, kill_run_id: none}.
PhaseStopping new_command_stop_record(std::string started_at, const CommandStop& command);

// Whether the container is the run: the same full id and the same normalised
// start time (none: false); an unparsable start time is its error.
ActionResult<bool> is_same_run_generation(const engine::InspectedContainer& container, std::string_view started_at,
                                          std::string_view container_id);

// The saved run has exited: the same generation, Status "exited" and none of
// Running, Restarting, Paused, Dead.
bool run_has_exited(const engine::InspectedContainer& container, std::string_view started_at,
                    std::string_view container_id);

}  // namespace vantreel::lifecycle
