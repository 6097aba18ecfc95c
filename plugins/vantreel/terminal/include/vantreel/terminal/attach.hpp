// The terminalAttach session: one stream names one run generation, replays
// its journal from a cursor and follows it, and carries console input and
// resizes to that same run while it is running.
//
// Opening (before anything is sent): the first frame, the operations lock,
// the run check (ledger, Engine binding, reconciliation, the run), then the
// first journal read. Then three activities race, and the first to finish
// ends the stream:
//
//   forwarding  sends opened, then journal entries, and the control results
//               the control activity hands over through a one-place
//               channel; the only one that sends. Ends after ended.
//   control     reads the host's frames: a Resize is answered by a control
//               event, an Input is written to the run's console over one
//               stdin attach kept for the stream (written event). Ends only
//               with an error.
//   capture     the takeover capture (attach_and_capture), so that an
//               attached run's journal keeps filling.
//
// The console input connection is drained while the control activity waits
// so that a container echoing input is never held up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/terminal/capture.hpp"
#include "vantreel/terminal/journal_work.hpp"
#include "vantreel/terminal/messages.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::terminal {

// The longest pause of an idle follower between journal reads; a publish by
// the capture in this process (journal_publish_signal) ends it early.
inline constexpr std::chrono::milliseconds kFollowPause{125};
inline constexpr std::chrono::milliseconds kCaptureProbePause{125};
inline constexpr std::chrono::seconds kCaptureReadyWait{5};
inline constexpr std::chrono::seconds kConsoleWriteLimit{2};
inline constexpr std::size_t kMaxConsoleInput = 32'768;
inline constexpr std::size_t kConsoleDrainBytes = 8'192;
inline constexpr std::uint32_t kMaxTerminalSide = 4'096;

inline constexpr std::string_view kControlIdOrder = "Docker 终端控制 ID 必须非零且在同一流内递增；未重复派发";
inline constexpr std::string_view kControlRunChanged = "原 Docker 运行已结束或启动身份已变化，未向新代次派发控制";
inline constexpr std::string_view kSecondOpen = "Docker 终端不能重复 Open 或切换运行";
inline constexpr std::string_view kOutputClosed = "Docker 终端输出已关闭";
inline constexpr std::string_view kCaptureNotReady = "Docker 终端采集尚未就绪；未发送输入";
inline constexpr std::string_view kInputSize = "Docker 终端输入字节数超出支持范围";
inline constexpr std::string_view kInputAttachFailed = "打开 Docker 终端输入失败：{}";
inline constexpr std::string_view kInputUnconfirmed = "无法确认输入已完整写入原 Docker 终端；不会重新发送";
inline constexpr std::string_view kResizeBounds = "Docker 终端尺寸超出支持范围";
inline constexpr std::string_view kResizeUnconfirmed = "无法确认原 Docker 终端的尺寸调整结果；不会重新发送";
inline constexpr std::string_view kResizeRefused = "Docker Engine 未确认尺寸调整成功：{}";

// The stream code of an action error: invalid argument → invalidArgument,
// not found → notFound, unavailable and outcome unknown → unavailable,
// internal → internal.
ombrel::StreamError stream_error_of_action(const ActionError& error);

// Both running, the same container and the same start record.
bool same_running_run(const RunTerminalState& a, const RunTerminalState& b);

// The new last control id (`id`) when last < id.
std::expected<std::uint64_t, ombrel::StreamError> check_control_id_order(std::uint64_t last, std::uint64_t id);
// unavailable kControlRunChanged unless same_running_run.
std::expected<void, ombrel::StreamError> check_control_run_identity(const RunTerminalState& session,
                                                                    const RunTerminalState& current);

// Encodes the event and sends it against the host's credit.
ombrel::Async<ombrel::StreamOutcome> send_terminal_event(const TerminalEvent& event, const ombrel::StreamContext& stream);

// ---- console input and resize ----------------------------------------------------

enum class ConsoleWrite {
  Written,      // the whole byte string was written
  WriteFailed,  // the write finished with an I/O error
  TimedOut,
  DrainEnded,   // the read side ended before the write finished
};

// Writes `bytes` to the attach within `limit` while reading what the
// container sends back into `drain` and discarding it.
ombrel::Async<ConsoleWrite> console_write(engine::RawStream& stream, std::string_view bytes,
                                          std::chrono::steady_clock::duration limit, std::span<char> drain);

// Waits until a capture holds the journal's live.lock: true once held,
// false when `deadline` passed first. Probes at once, then every 125 ms.
ombrel::Async<JournalWorkResult<bool>> wait_for_capture_live(std::filesystem::path generation_dir,
                                                             std::chrono::steady_clock::time_point deadline);

// Resizes the run's TTY once, under the operations lock and only while the
// run is still the session's running generation; every failure is a
// ControlResult with ok false.
ombrel::Async<ControlResult> resize_terminal(TerminalResize resize, const RunTerminalState& session,
                                             const core::Uuid& instance_id, const core::Uuid& run_id,
                                             const DockerContext& context);

// ---- the session -----------------------------------------------------------------

// The body of one terminalAttach stream; `payload` is the streamOpen
// payload (the Subscription). Completes when the session ends.
ombrel::Async<ombrel::StreamOutcome> run_terminal_attach(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                                        ombrel::StreamContext stream);

}  // namespace vantreel::terminal
