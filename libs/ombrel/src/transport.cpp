/*
 * Moves length-prefixed frames between file descriptors and the rest of the program.
 * read_host_frames, run on a thread of its own by start_host_frame_reader, reads a big-endian
 * length and then that many body bytes, parses them and pushes the result into the queue; a
 * failure is the last item before the queue closes. FrameWriter goes the other way, putting the
 * prefix before an encoded body and writing both together. encode_call_reply prepares a reply body
 * and swaps one that cannot be encoded for a short error.
 */
#include "ombrel/transport.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/big_endian.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"

namespace ombrel {

namespace {

// "{what}: {strerror}" of the errno.
Error io_error(const char* what, int code) { return Error(core::sys_error(code, what).text()); }

// Standard input through a buffer.
class BufferedInput {
 public:
  explicit BufferedInput(int fd) : fd_(fd) {}

  // Up to one byte: 1, 0 at the end of input, or -1 with errno.
  int read_one(std::uint8_t& out) {
    // end_ tells the two failures of fill() apart; on -1 errno is still the one read() left.
    if (pos_ == len_ && !fill()) return end_ ? 0 : -1;
    out = buf_[pos_++];
    return 1;
  }

  // Exactly `n` bytes; an end of input inside is an error.
  Status read_exact(std::uint8_t* out, std::size_t n) {
    // Buffered bytes are used up before any direct read, which keeps the input in order. For 70000
    // bytes with 5000 buffered, those 5000 are copied first; the 65000 left are fewer than the
    // buffer holds and go through fill().
    while (n > 0) {
      if (pos_ == len_) {
        // Large reads go straight into the destination.
        if (n >= sizeof(buf_)) {
          auto got = core::read_exact(fd_, {reinterpret_cast<char*>(out), n});
          if (!got) return std::unexpected(io_error("failed to read standard input", got.error().code));
          // A short count without an error means that the input ended.
          if (*got < n) return std::unexpected(Error("unexpected end of input"));
          return {};
        }
        if (!fill()) {
          if (end_) return std::unexpected(Error("unexpected end of input"));
          return std::unexpected(io_error("failed to read standard input", errno));
        }
      }
      const std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

 private:
  // Overwrites the buffer from its start, so it may be called only when pos_ has reached len_.
  bool fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buf_, sizeof(buf_));
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) {
        end_ = true;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_;
  std::uint8_t buf_[65536];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool end_ = false;
};

}  // namespace

void read_host_frames(int fd, std::shared_ptr<HostFrameQueue> queue) {
  // Kept on the heap because the object contains a 64 KiB buffer.
  auto input = std::make_unique<BufferedInput>(fd);
  for (;;) {
    std::uint8_t prefix[core::kBe32Size];
    // The first byte is read alone to tell an end between frames, which closes the queue without
    // an error, from an end inside a frame, which is reported.
    const int first = input->read_one(prefix[0]);
    if (first == 0) break;
    if (first < 0) {
      queue->send_blocking(std::unexpected(io_error("failed to read standard input", errno)));
      break;
    }
    if (auto s = input->read_exact(prefix + 1, 3); !s) {
      queue->send_blocking(std::unexpected(std::move(s.error())));
      break;
    }
    const std::uint32_t length = core::read_be32(prefix);
    // Checked before the body is allocated, so that a bad prefix cannot demand gigabytes. The
    // prefix 00 00 01 00 announces 256 bytes.
    if (length == 0 || length > kMaxFrameBody) {
      queue->send_blocking(std::unexpected(Error("IPC frame length outside bounds")));
      break;
    }
    HostFrameItem item = [&]() -> HostFrameItem {
      std::string body(length, '\0');
      if (auto s = input->read_exact(reinterpret_cast<std::uint8_t*>(body.data()), length); !s) {
        return std::unexpected(std::move(s.error()));
      }
      return parse_host_frame(body);
    }();
    // Must be read before the item is moved away. A body that does not parse ends the loop just as
    // a failed read does.
    const bool failed = !item.has_value();
    if (!queue->send_blocking(std::move(item)) || failed) break;
  }
  queue->close();
}

// Nobody joins this thread. Its shared pointer keeps the queue alive, but the descriptor must stay
// open for as long as it reads.
void start_host_frame_reader(int fd, std::shared_ptr<HostFrameQueue> queue) {
  std::thread(read_host_frames, fd, std::move(queue)).detach();
}

// The length counts the body alone: a body of 5 bytes gets the prefix 00 00 00 05.
void append_frame(std::string& out, std::string_view body) {
  core::append_be32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
}

Status FrameWriter::write_frame(std::string_view body) {
  // One buffer for prefix and body, so that a frame is one write in the
  // common case.
  std::string frame;
  frame.reserve(core::kBe32Size + body.size());
  append_frame(frame, body);
  return write_bytes(frame);
}

// The bytes must already carry their prefixes, so several frames built with append_frame can go
// out in one call.
Status FrameWriter::write_bytes(std::string_view frames) {
  if (auto put = core::write_all(fd_, frames); !put) {
    return std::unexpected(io_error("failed to write standard output", put.error().code));
  }
  return {};
}

Status FrameWriter::send_plugin_frame(const PluginFrame& frame) {
  auto body = encode_plugin_frame(frame);
  // Nothing has been written yet, so the output still ends on a frame boundary.
  if (!body) return std::unexpected(std::move(body.error()));
  return write_frame(*body);
}

// Returns a body without its prefix. The replacement keeps the sequence and request_id of the
// failed Result or CallError, so the host can still match it to the call; for other frames the
// encoding error is returned.
std::expected<std::string, Error> encode_call_reply(const PluginFrame& frame) {
  auto body = encode_plugin_frame(frame);
  if (body) return body;
  plugin::CallError replacement;
  if (const auto* r = std::get_if<plugin::Result>(&frame)) {
    replacement.sequence = r->sequence;
    replacement.request_id = r->request_id;
  } else if (const auto* e = std::get_if<plugin::CallError>(&frame)) {
    replacement.sequence = e->sequence;
    replacement.request_id = e->request_id;
  } else {
    return body;
  }
  replacement.code = ErrorCode::ResourceExhausted;
  replacement.message = "response exceeds IPC frame limit; action was already dispatched";
  return encode_plugin_frame(replacement);
}

}  // namespace ombrel
