// The relay between a helper's attach stream and its caller's bridge stream.
#include "vantreel/helper_control/relay.hpp"

#include <string.h>

#include <array>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/utf8.hpp"
#include "ombrel/bridge.hpp"
#include "vantreel/helper_control/events.hpp"

namespace vantreel::helper_control {

namespace asio = boost::asio;

// explicit_bzero is used because a plain memset on memory that is not read again may be optimized
// away.
void wipe_bytes(std::span<char> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

void WipedBytes::wipe() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

// The old bytes are zeroed before the move replaces them, since the move could free or reuse their
// storage without clearing it. The self check keeps an object from wiping its own content.
WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

namespace {

// Adapts the engine's attach stream to HelperStreamIo, so the select and the relay loop work with
// any implementation of that interface.
class RawStreamIo final : public HelperStreamIo {
 public:
  explicit RawStreamIo(engine::RawStream stream) : stream_(std::move(stream)) {}
  ombrel::Async<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override {
    return stream_.read_some(buffer);
  }
  ombrel::Async<std::expected<void, std::error_code>> write_all(std::string_view bytes) override {
    return stream_.write_all(bytes);
  }

 private:
  engine::RawStream stream_;
};

}  // namespace

std::shared_ptr<HelperStreamIo> helper_stream_io(engine::RawStream stream) {
  return std::make_shared<RawStreamIo>(std::move(stream));
}

// Waits for one bridge message and turns it into a CallerPacket. Whatever is not data, an event or
// end of file is reported as Closed.
ombrel::Async<HelperResult<CallerPacket>> read_bridge_stream(ombrel::BridgeStream caller) {
  auto received = co_await ombrel::receive_bridge_packet(caller);
  if (!received) co_return std::unexpected(from_bridge(received.error()));
  ombrel::BridgeMessage message = std::move(*received);
  if (auto* data = std::get_if<ombrel::bridge_message::Data>(&message)) {
    co_return CallerPacket{caller_packet::Data{WipedBytes(std::move(data->bytes))}};
  }
  if (auto* event = std::get_if<ombrel::bridge_message::Event>(&message)) {
    co_return CallerPacket{caller_packet::Event{std::move(event->value)}};
  }
  if (std::holds_alternative<ombrel::bridge_message::EndOfFile>(message)) co_return CallerPacket{caller_packet::End{}};
  co_return CallerPacket{caller_packet::Closed{}};
}

// Accepts one line of valid UTF-8 without control characters, ended by a newline. The size limits
// count bytes and include that newline. kMinAnswer must be at least 1, because back() needs a
// non-empty view.
bool is_valid_challenge_answer(std::string_view answer) {
  if (answer.size() < kMinAnswer || answer.size() > kMaxAnswer || answer.back() != '\n') return false;
  const std::string_view text = answer.substr(0, answer.size() - 1);
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = core::decode_utf8(text, i);
    if (!scalar || core::is_control(scalar->value)) return false;
    // Steps by the encoded length: for "é\n" the answer is 3 bytes, the text is 2, and one step of
    // 2 ends the loop.
    i += scalar->length;
  }
  return true;
}

// ---- The select ------------------------------------------------------------------

namespace {

// What the read tasks use; it outlives a select whose reads were abandoned.
struct Streams {
  Streams(ombrel::BridgeStream c, std::shared_ptr<HelperStreamIo> h) : caller(std::move(c)), helper(std::move(h)) {}
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  // Runs when the last holder lets go, which may be a read task that outlived the select.
  ~Streams() { wipe_bytes(buffer); }
  ombrel::BridgeStream caller;
  std::shared_ptr<HelperStreamIo> helper;
  std::array<char, kRelayChunk> buffer{};
};

// The shared pointer is taken by value so that the coroutine frame keeps the stream and the buffer
// alive while the read is pending.
ombrel::Async<Selected> read_helper(std::shared_ptr<Streams> streams) {
  auto read = co_await streams->helper->read_some(std::span<char>(streams->buffer));
  co_return Selected{selected::HelperRead{std::move(read)}};
}

ombrel::Async<Selected> read_caller(std::shared_ptr<Streams> streams) {
  auto packet = co_await read_bridge_stream(streams->caller);
  co_return Selected{selected::CallerRead{std::move(packet)}};
}

}  // namespace

// Holds what must survive from one select() call to the next. A task id of 0 means that side has
// no read, so ids from spawn must be nonzero. With at most one read per side, ready holds two
// entries at most.
struct HelperStreamSelect::State {
  std::shared_ptr<Streams> streams;
  std::unique_ptr<ombrel::JoinSet<Selected>> reads;
  std::uint64_t helper_task = 0;  // the helper read in flight or not handed out yet
  std::uint64_t caller_task = 0;
  bool helper_ended = false;
  bool caller_ended = false;
  std::vector<std::pair<std::uint64_t, Selected>> ready;  // completed, in completion order
  // Bytes of the buffer that belong to the helper read last handed out; 0 when none is.
  std::size_t chunk = 0;
  std::minstd_rand random{std::random_device{}()};

  // Queues a finished read, or a made-up error in its place, so that select() sees one result for
  // each task that ended.
  void take(ombrel::Joined<Selected> joined) {
    if (joined.end == ombrel::TaskEnd::Finished && joined.value) {
      ready.emplace_back(joined.id, std::move(*joined.value));
      return;
    }
    // A read task that threw or was aborted from outside ends its branch.
    if (joined.id == helper_task) {
      std::expected<std::size_t, std::error_code> failed = std::unexpected(std::make_error_code(std::errc::io_error));
      ready.emplace_back(joined.id, Selected{selected::HelperRead{failed}});
    } else {
      HelperResult<CallerPacket> failed = std::unexpected(fail(ombrel::bridge_stream_unavailable_error().message));
      ready.emplace_back(joined.id, Selected{selected::CallerRead{std::move(failed)}});
    }
  }
};

HelperStreamSelect::HelperStreamSelect(ombrel::BridgeStream caller, std::shared_ptr<HelperStreamIo> helper)
    : state_(std::make_unique<State>()) {
  state_->streams = std::make_shared<Streams>(std::move(caller), std::move(helper));
}

// Aborts without waiting. Reads that are still unwinding own the streams through their shared
// pointer.
HelperStreamSelect::~HelperStreamSelect() {
  if (state_ && state_->reads) state_->reads->abort_all();
}

// The view is valid only until the next select() or wipe_chunk().
std::span<const char> HelperStreamSelect::chunk() const {
  return std::span<const char>(state_->streams->buffer.data(), state_->chunk);
}

void HelperStreamSelect::wipe_chunk() {
  wipe_bytes(std::span<char>(state_->streams->buffer.data(), state_->chunk));
  state_->chunk = 0;
}

// Returns the next result from either side. The read that did not win is neither cancelled nor
// lost: it stays in flight or in ready and is handed out by a later call.
ombrel::Async<Selected> HelperStreamSelect::select() {
  State& s = *state_;
  // The join set is made on first use because the executor is known only inside a running
  // coroutine.
  if (!s.reads) {
    const ombrel::Executor executor = co_await asio::this_coro::executor;
    s.reads = std::make_unique<ombrel::JoinSet<Selected>>(executor);
  }
  // Must come before the spawn, as a new read fills the same buffer. If a 5-byte helper read is
  // still queued behind a caller packet, chunk is 0, so nothing is wiped and those bytes stay
  // intact.
  wipe_chunk();
  // A side gets a new read only after its last result was handed out, and none once it has ended.
  if (s.helper_task == 0 && !s.helper_ended) s.helper_task = s.reads->spawn(read_helper(s.streams));
  if (s.caller_task == 0 && !s.caller_ended) s.caller_task = s.reads->spawn(read_caller(s.streams));
  if (s.ready.empty()) {
    if (s.helper_task == 0 && s.caller_task == 0) co_return Selected{selected::NoBranch{}};
    auto joined = co_await s.reads->join_next();
    if (!joined) co_return Selected{selected::NoBranch{}};
    s.take(std::move(*joined));
  }
  // Collects whatever else has finished without waiting, so that the choice below is between both
  // sides when both are ready.
  for (;;) {
    auto more = s.reads->try_join_next();
    if (!more) break;
    s.take(std::move(*more));
  }
  std::size_t pick = 0;
  // A random pick keeps a busy side from starving the other. With two entries, index 0 or 1 is
  // equally likely.
  if (s.ready.size() > 1) pick = std::uniform_int_distribution<std::size_t>(0, s.ready.size() - 1)(s.random);
  const std::uint64_t id = s.ready[pick].first;
  Selected out = std::move(s.ready[pick].second);
  s.ready.erase(s.ready.begin() + static_cast<std::ptrdiff_t>(pick));
  if (id == s.helper_task) {
    s.helper_task = 0;
    const auto& read = std::get<selected::HelperRead>(out).read;
    // An error or a read of 0 bytes ends the helper side for good; otherwise the count becomes the
    // length of chunk().
    if (!read || *read == 0) {
      s.helper_ended = true;
    } else {
      s.chunk = *read;
    }
  } else {
    s.caller_task = 0;
    const auto& packet = std::get<selected::CallerRead>(out).packet;
    if (!packet || std::holds_alternative<caller_packet::End>(*packet) ||
        std::holds_alternative<caller_packet::Closed>(*packet)) {
      s.caller_ended = true;
    }
  }
  co_return out;
}

// The reads are shut down first, since a late one could write into the buffer after the wipe. The
// whole buffer is wiped because a read that was never handed out is not covered by chunk.
ombrel::Async<void> HelperStreamSelect::close() {
  State& s = *state_;
  if (s.reads) co_await s.reads->shutdown();
  s.ready.clear();
  s.chunk = 0;
  wipe_bytes(std::span<char>(s.streams->buffer));
}

// ---- The relay loop ---------------------------------------------------------------------

namespace {

// Both pointers are held by value, so a write abandoned at its deadline still has its stream and
// bytes.
ombrel::Async<std::expected<void, std::error_code>> write_answer(std::shared_ptr<HelperStreamIo> helper,
                                                                 std::shared_ptr<WipedBytes> answer) {
  co_return co_await helper->write_all(answer->view());
}

// The answer is wiped when the last holder drops it: here, or the write
// abandoned at its deadline once it has ended.
ombrel::Async<HelperResult<>> forward_answer(const std::shared_ptr<HelperStreamIo>& helper, WipedBytes bytes) {
  auto answer = std::make_shared<WipedBytes>(std::move(bytes));
  if (!is_valid_challenge_answer(answer->view())) co_return std::unexpected(fail(kBadAnswer));
  const std::chrono::steady_clock::duration limit = kAnswerWriteLimit;
  auto write = write_answer(helper, answer);
  // Drops this function's hold, leaving the pending write as the only owner of the answer.
  answer.reset();
  // The result has two layers: the outer one tells whether the deadline was met, the inner one
  // whether the write succeeded.
  auto written = co_await ombrel::with_deadline(std::move(write), limit);
  if (!written) co_return std::unexpected(fail(kAnswerTimeout));
  if (!*written) co_return std::unexpected(fail(written->error().message()));
  co_return HelperResult<>{};
}

// Handles one result at a time until the relay ends: end of output and a valid control event are
// normal ends, everything else that stops the loop is a failure.
ombrel::Async<HelperResult<RelayEnd>> relay_loop(HelperStreamSelect& select, const ombrel::BridgeStream& caller,
                                                 const std::shared_ptr<HelperStreamIo>& helper, bool interactive) {
  for (;;) {
    Selected next = co_await select.select();
    if (auto* output = std::get_if<selected::HelperRead>(&next)) {
      if (!output->read) co_return std::unexpected(wrap(kOutputBroken, fail(output->read.error().message())));
      if (*output->read == 0) co_return RelayEnd::OutputEnded;
      const std::span<const char> chunk = select.chunk();
      auto packet = ombrel::make_bridge_data_packet(std::string_view(chunk.data(), chunk.size()));
      // The chunk is wiped as soon as the packet is built and before its error check, so the
      // output is cleared on both paths.
      select.wipe_chunk();
      if (!packet) co_return std::unexpected(from_bridge(packet.error()));
      // The next helper read starts only in the next select(), so waiting here lets a slow caller
      // hold back the output.
      auto sent = co_await ombrel::bridge_stream_wait(caller, std::move(*packet));
      if (!sent) co_return std::unexpected(from_bridge(sent.error()));
      continue;
    }
    if (std::holds_alternative<selected::NoBranch>(next)) co_return std::unexpected(fail(kNoBranch));
    auto& packet = std::get<selected::CallerRead>(next).packet;
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    if (auto* data = std::get_if<caller_packet::Data>(&*packet)) {
      WipedBytes answer = std::move(data->bytes);
      // Caller data is accepted only as an answer in an interactive run; otherwise it ends the
      // relay.
      if (!interactive) co_return std::unexpected(fail(kLostCaller));
      auto forwarded = co_await forward_answer(helper, std::move(answer));
      if (!forwarded) co_return std::unexpected(std::move(forwarded.error()));
      continue;
    }
    if (auto* event = std::get_if<caller_packet::Event>(&*packet)) {
      // The content of the control is not looked at: an event that reads as HelperControl is taken
      // as a cancel request.
      auto control = read_helper_control(event->value);
      if (!control) co_return std::unexpected(wrap(kControlMismatch, fail(control.error())));
      co_return RelayEnd::CancelRequested;
    }
    // Only End and Closed get here, so a caller that goes away ends the relay with an error.
    co_return std::unexpected(fail(kLostCaller));
  }
}

}  // namespace

ombrel::Async<HelperResult<RelayEnd>> relay_helper_stream(ombrel::BridgeStream caller,
                                                          std::shared_ptr<HelperStreamIo> helper, bool interactive) {
  HelperStreamSelect select(caller, helper);
  auto ended = co_await relay_loop(select, caller, helper, interactive);
  // Closing is awaited after success and failure alike, so no read is left using the streams when
  // the result is returned.
  co_await select.close();
  co_return ended;
}

ombrel::Async<HelperResult<RelayEnd>> relay_helper_stream(ombrel::BridgeStream caller, engine::RawStream helper,
                                                          bool interactive) {
  std::shared_ptr<HelperStreamIo> io = helper_stream_io(std::move(helper));
  co_return co_await relay_helper_stream(std::move(caller), std::move(io), interactive);
}

}  // namespace vantreel::helper_control
