// The terminal capture: copies the main terminal of a run generation (a TTY,
// one raw byte stream) into the run's journal and ends the journal with the
// run's exit status. Two writers, of which writer.lock admits one at a time:
//
//   start capture     spawned by a start whose confirm_start_for_capture
//                     gave a writer; appends what the start-up buffer holds,
//                     then follows the start's own read-only attach.
//   takeover capture  run by every attach session (attach_and_capture);
//                     waits for the writer lock, marks a gap and attaches by
//                     itself. This is how capture resumes after the start
//                     capture gave up or the worker restarted.
//
// Neither ever sends anything to the container but a read-only attach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/events.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/terminal/journal.hpp"
#include "vantreel/terminal/journal_work.hpp"
#include "vantreel/terminal/startup.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::terminal {

inline constexpr std::chrono::seconds kCaptureInspectPeriod{1};
inline constexpr std::chrono::seconds kCaptureInspectLimit{2};
inline constexpr std::chrono::seconds kCaptureEndGrace{3};
inline constexpr std::chrono::milliseconds kCaptureShortPause{125};
inline constexpr std::chrono::milliseconds kCaptureLongPause{450};
inline constexpr std::chrono::milliseconds kStartClockTolerance{100};

// The end status of a run from the Engine: its ExitCode when it fits an i32,
// else ended.
JournalStatus end_status_of(const engine::InspectedContainer& container);
// From a run record: exited with its exitCode, ended without one.
JournalStatus end_status_of(const Run& run);

// The RFC 3339 start time as nanoseconds since the epoch; none when it does
// not parse, lies before the epoch or beyond a signed 64-bit value.
std::optional<std::uint64_t> started_at_nanos(std::string_view started_at);

// ---- start capture ----------------------------------------------------------

// The events of the window (since, now] prove that this start produced the
// run: an attach at exactly `attach_time`, then a start, with
// attach_time < after <= start_time <= the start event's time; two events
// for a run still going, three (the last a die) for one that exited.
bool check_start_events(const std::vector<engine::ContainerEvent>& events, std::uint64_t attach_time,
                        std::uint64_t after, std::uint64_t start_time, bool exited);

// Confirms by clocks and events that the run followed the anchor and opens
// the run's journal writer on a blocking thread, which holds a duplicate of
// `lock` until it ends. The writer only for a journal nobody has written;
// none on any failure (no reason is given).
ombrel::Async<std::optional<JournalWriter>> confirm_start_for_capture(const StartAnchor& anchor, const Run& run,
                                                                      const std::filesystem::path& journal_dir,
                                                                      const engine::EngineClient& client,
                                                                      const OperationsLock& lock);

// append_journal_record through run_journal_work; on error the writer is gone.
// A published record wakes the generation's followers in this process.
ombrel::Async<JournalWorkResult<JournalWriter>> append_capture_chunk(JournalWriter writer, std::string bytes);
// end_journal through run_journal_work; wakes the followers too.
ombrel::Async<JournalWorkResult<void>> end_capture_journal(JournalWriter writer, JournalStatus status);

// The start capture's work: the buffered output first (after a gap marker
// when the buffer overflowed), then the attach, in records of at most 8,192
// bytes, the container inspected every second; ends the journal once the
// run is seen exited, or leaves it live with a gap marker when it gives up.
ombrel::Async<JournalWorkResult<void>> run_startup_capture(Run run, StartupBuffer buffer,
                                                          std::filesystem::path journal_dir, JournalWriter writer,
                                                          engine::EngineClient client);

// The task the start spawns into the context's capture set: run_startup_capture,
// and on error one line on standard error:
// "WARN vantreel 代次 {run id} 采集终止：{message}，请重新订阅核对缺口".
ombrel::Async<void> startup_capture_task(Run run, StartupBuffer buffer, std::filesystem::path journal_dir,
                                         JournalWriter writer, engine::EngineClient client);

// ---- takeover capture ---------------------------------------------------------

// The run a terminal stream addresses, as the ledger describes it, with the
// Engine client that verified the socket binding.
struct RunTerminalState {
  std::string container_id;
  std::string started_at;
  std::optional<std::int32_t> exit_code;
  engine::EngineClient client;
  bool running = false;
};

inline constexpr std::string_view kGenerationUnverified = "尚未核实当前容器代次";
inline constexpr std::string_view kUnknownRun = "未知的运行代次";
inline constexpr std::string_view kRunStateUnconfirmed = "无法确认目标运行的终端状态";
inline constexpr std::string_view kRunGoneForCapture = "原运行代次已不存在，不再创建日志";

// Under the caller's lock: reloads the ledger, refuses while retiring,
// checks the socket binding, reconciles the instance and describes the run
// (current or in history).
ombrel::Async<ActionResult<RunTerminalState>> check_run_terminal_state(const core::Uuid& instance_id,
                                                                       const core::Uuid& run_id,
                                                                       const DockerContext& context,
                                                                       LedgerTransaction& ledger);

struct CaptureVerdict {
  enum class Kind { Attachable, Transient, Unconfirmed, Exited, Settled };
  Kind kind = Kind::Unconfirmed;
  JournalStatus end;  // Exited and Settled
};

// The operations lock (never waiting) while the ledger still knows the run.
ombrel::Async<ActionResult<OperationsLock>> check_capture_allowed(const StatePaths& paths, core::Uuid instance_id,
                                                                  core::Uuid run_id);

// When the container is gone or replaced: what the ledger says of the run.
ombrel::Async<ActionResult<CaptureVerdict>> check_capture_generation(const DockerContext& context,
                                                                     const core::Uuid& instance_id,
                                                                     const core::Uuid& run_id,
                                                                     const RunTerminalState& target);

// Whether the run's container can be attached to now.
ombrel::Async<ActionResult<CaptureVerdict>> check_capture_target(const RunTerminalState& target,
                                                                 const engine::EngineClient& client,
                                                                 const core::Uuid& instance_id,
                                                                 const core::Uuid& run_id,
                                                                 const DockerContext& context);

// One activity of an attach session: takes over the journal once no writer
// holds it, marks a gap and captures until the run ends; then (or on an
// ended journal) waits for ever. Completes only with an error.
ombrel::Async<ombrel::StreamError> attach_and_capture(core::Uuid instance_id, core::Uuid run_id,
                                                     const DockerContext& context, RunTerminalState target,
                                                     std::filesystem::path journal_dir);

}  // namespace vantreel::terminal
