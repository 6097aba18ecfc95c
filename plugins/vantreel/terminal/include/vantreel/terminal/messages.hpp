// The messages of a terminalAttach stream as plain values, and their
// protocol buffers codec (package zelk.agent.v1, proto/zelk/agent/v1/
// terminal.proto). The host sends one TerminalRequest per stream payload,
// the provider answers with TerminalEvent payloads.
//
// libprotobuf keeps a known field with the wrong wire type as an unknown
// field; the decoder here refuses it, checking the wire format before the
// library parses. The library's own log output is discarded for the whole
// process (the provider writes nothing unasked to standard error).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/uuid.hpp"
#include "ombrel/frames.hpp"

namespace vantreel::terminal {

inline constexpr std::size_t kMaxTerminalRequest = 65'536;

inline constexpr std::string_view kTerminalFrameTooLarge = "Docker 终端输入帧超出大小上限";
inline constexpr std::string_view kTerminalFrameInvalid = "Docker 终端输入帧不是有效的 Protobuf";
inline constexpr std::string_view kTerminalFirstNotOpen = "Docker 终端首帧必须是 Open";
inline constexpr std::string_view kTerminalRunMissing = "Docker 终端缺少运行标识";
inline constexpr std::string_view kTerminalRunForeign = "运行标识不属于 Docker 插件";
inline constexpr std::string_view kTerminalRunNotUuid = "Docker 终端运行标识不是有效的 UUID";

struct RunRef {
  std::string instance_id;  // "vantreel:" and the instance UUID
  std::string run_id;
  bool operator==(const RunRef&) const = default;
};

// ---- requests

struct TerminalSubscription {
  std::optional<RunRef> run;
  std::optional<std::uint64_t> after_seq;
  bool operator==(const TerminalSubscription&) const = default;
};
struct TerminalInput {
  std::uint64_t id = 0;
  std::string data;
  bool operator==(const TerminalInput&) const = default;
};
struct TerminalResize {
  std::uint64_t id = 0;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  bool operator==(const TerminalResize&) const = default;
};
using TerminalRequest = std::variant<TerminalSubscription, TerminalInput, TerminalResize>;

// An accepted first request.
struct TerminalOpen {
  RunRef run;  // as received
  core::Uuid instance_id;
  core::Uuid run_id;
  std::uint64_t after_seq = 0;
};

// ---- events

struct TerminalOpened {
  RunRef run;
  bool operator==(const TerminalOpened&) const = default;
};
struct TerminalOutput {
  std::uint64_t seq = 0;
  std::string data;
  bool operator==(const TerminalOutput&) const = default;
};
// An Input's bytes were written completely; its control id.
struct TerminalWritten {
  std::uint64_t id = 0;
  bool operator==(const TerminalWritten&) const = default;
};
struct ControlResult {
  std::uint64_t id = 0;
  bool ok = false;
  std::uint32_t cols = 0;  // set on success only
  std::uint32_t rows = 0;
  std::string message;     // set on failure only
  bool operator==(const ControlResult&) const = default;
};
struct TerminalGap {
  std::uint64_t after_seq = 0;
  bool operator==(const TerminalGap&) const = default;
};
struct TerminalEnded {
  std::optional<std::int32_t> exit_code;
  bool operator==(const TerminalEnded&) const = default;
};
using TerminalEvent =
    std::variant<TerminalOpened, TerminalOutput, TerminalWritten, ControlResult, TerminalGap, TerminalEnded>;

// ---- codec

// One request payload; every refusal is invalidArgument.
std::expected<TerminalRequest, ombrel::StreamError> decode_terminal_request(std::string_view payload);
// The first request of a stream: a Subscription naming a run of this
// provider by two non-nil UUIDs.
std::expected<TerminalOpen, ombrel::StreamError> check_terminal_open_frame(std::string_view payload);
// The canonical encoding.
std::string encode_terminal_event(const TerminalEvent& event);
// Decodes an event (for the host side of tests and benchmarks); none when
// the bytes are no TerminalEvent.
std::optional<TerminalEvent> decode_terminal_event(std::string_view payload);
// Encodes a request (for the host side of tests and benchmarks).
std::string encode_terminal_request(const TerminalRequest& request);

}  // namespace vantreel::terminal
