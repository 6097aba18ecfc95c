// The relay between a running helper and its caller.
//
// The helper's attach stream (its TTY output, and its standard input in the
// login stage) meets the caller's bridge stream. Output goes to the caller
// unchanged, one data packet per read of at most kRelayChunk bytes; caller
// data packets are challenge answers for the helper's standard input (login
// stage only); caller events are control messages, of which cancel is the
// only one. The relay ends when the output ends, when the caller cancels, or
// at the first failure; a failure never stops the helper.
//
// Reads of both streams run as child tasks that are never abandoned once
// they completed, so no output chunk or caller packet is ever lost between
// two selects. The read buffer and every answer are zeroed after use.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/helper_control/failure.hpp"

namespace vantreel::helper_control {

inline constexpr std::size_t kRelayChunk = 8192;
inline constexpr std::size_t kMinAnswer = 2;
inline constexpr std::size_t kMaxAnswer = 1025;
inline constexpr std::chrono::seconds kAnswerWriteLimit{3};

inline constexpr std::string_view kOutputBroken = "Steam helper 输出中断";
inline constexpr std::string_view kBadAnswer = "Steam helper 拒绝无效的挑战应答数据";
inline constexpr std::string_view kAnswerTimeout = "Steam helper 输入超时；不能重发";
inline constexpr std::string_view kLostCaller = "Steam helper 收到错误阶段的事件或失去原调用方";
inline constexpr std::string_view kControlMismatch = "Steam helper 控制消息类型不符";
inline constexpr std::string_view kNoBranch = "Steam helper 中继没有可等待的数据源";

// The helper's side: its attach stream, or a stand-in in tests.
class HelperStreamIo {
 public:
  virtual ~HelperStreamIo() = default;
  // 0 at the end of the output.
  virtual ombrel::Async<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) = 0;
  virtual ombrel::Async<std::expected<void, std::error_code>> write_all(std::string_view bytes) = 0;
};

std::shared_ptr<HelperStreamIo> helper_stream_io(engine::RawStream stream);

// Bytes that are zeroed when they are dropped (a moved-from value holds
// nothing).
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(ombrel::Bytes bytes) : bytes_(std::move(bytes)) {}
  WipedBytes(WipedBytes&&) noexcept = default;
  WipedBytes& operator=(WipedBytes&& other) noexcept;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { wipe(); }

  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const { return bytes_.size(); }
  void wipe();

 private:
  ombrel::Bytes bytes_;
};

// Zeroes `bytes` in a way the compiler keeps.
void wipe_bytes(std::span<char> bytes);

// What one receive from the caller gives.
namespace caller_packet {
struct Data {
  WipedBytes bytes;
};
struct Event {
  core::json::Value value;
};
struct End {};     // the caller sent eof
struct Closed {};  // the caller closed the stream without error
}  // namespace caller_packet
using CallerPacket = std::variant<caller_packet::Data, caller_packet::Event, caller_packet::End, caller_packet::Closed>;

// The next packet of the caller. Undecodable data, a close with an error
// and a stream that ended without a close are failures (the bridge error,
// from_bridge). The kit credits every data or event packet it hands out.
ombrel::Async<HelperResult<CallerPacket>> read_bridge_stream(ombrel::BridgeStream caller);

// A challenge answer: 2 to 1025 bytes ending in a line feed, valid UTF-8, no
// control character before the line feed.
bool is_valid_challenge_answer(std::string_view answer);

// One select over the helper's output and the caller's packets.
namespace selected {
struct HelperRead {
  std::expected<std::size_t, std::error_code> read;  // 0: end of output; the bytes are in chunk()
};
struct CallerRead {
  HelperResult<CallerPacket> packet;
};
struct NoBranch {};  // both branches have ended (a program fault)
}  // namespace selected
using Selected = std::variant<selected::HelperRead, selected::CallerRead, selected::NoBranch>;

class HelperStreamSelect {
 public:
  HelperStreamSelect(ombrel::BridgeStream caller, std::shared_ptr<HelperStreamIo> helper);
  HelperStreamSelect(const HelperStreamSelect&) = delete;
  HelperStreamSelect& operator=(const HelperStreamSelect&) = delete;
  ~HelperStreamSelect();  // aborts the reads still in flight

  // Waits until a read of either stream has completed and hands it out;
  // when both have, either comes first at random. The helper branch ends
  // with the end of the output or a read error, the caller branch with an
  // end, a close or a failure.
  ombrel::Async<Selected> select();
  // The bytes of the last helper read, until wipe_chunk or the next select.
  std::span<const char> chunk() const;
  void wipe_chunk();
  // Aborts the reads in flight, waits for them and zeroes the buffer.
  ombrel::Async<void> close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

enum class RelayEnd { OutputEnded, CancelRequested };

// The relay loop; `interactive` (login stage) accepts challenge answers.
ombrel::Async<HelperResult<RelayEnd>> relay_helper_stream(ombrel::BridgeStream caller,
                                                          std::shared_ptr<HelperStreamIo> helper, bool interactive);
ombrel::Async<HelperResult<RelayEnd>> relay_helper_stream(ombrel::BridgeStream caller, engine::RawStream helper,
                                                          bool interactive);

}  // namespace vantreel::helper_control
