// Frame I/O on a blocking stream descriptor.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include <fmt/format.h>

#include "core/big_endian.hpp"
#include "core/files.hpp"

#include "quillet/protocol.hpp"

namespace quillet {
namespace {

// A stream that ends early makes the count fall short of `length`, and this reports it as
// UnexpectedEof, so a caller never gets a partly filled buffer as success.
Status read_exact(int fd, char* out, std::size_t length) {
  auto n = core::read_exact(fd, std::span<char>(out, length));
  if (!n) return std::unexpected(Error::os(n.error().code));
  if (*n != length) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
  return {};
}

Status write_all(int fd, const char* data, std::size_t length) {
  // The descriptor kind is looked up once, before the loop. When fstat fails the descriptor is
  // treated as a non-socket and plain write() is used.
  struct stat st{};
  bool is_socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  while (length > 0) {
    // A socket write never raises SIGPIPE; a closed peer is EPIPE.
    ssize_t n = is_socket ? ::send(fd, data, length, MSG_NOSIGNAL) : ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    // A call may take only part of the data. With 10 bytes to send and 4 accepted, the next round
    // starts at byte 4 with 6 left.
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> read_frame_body(int fd) {
  unsigned char header[4];
  if (auto s = read_exact(fd, reinterpret_cast<char*>(header), sizeof header); !s) {
    return std::unexpected(s.error());
  }
  // The length comes from the peer, so its range is checked before the body buffer is allocated.
  // Header bytes 00 00 01 00 announce a body of 256 bytes.
  std::uint32_t length = core::read_be32(header);
  if (length == 0 || length > kMaxFrameBody) return fail(ErrorKind::InvalidInput, "invalid IPC frame size");
  std::string body(length, '\0');
  if (auto s = read_exact(fd, body.data(), body.size()); !s) return std::unexpected(s.error());
  return body;
}

Status write_frame_body(int fd, std::string_view body) {
  // This is the same upper limit that read_frame_body enforces. It is tested before the header
  // goes out, so a refused body leaves the stream untouched.
  if (body.size() > kMaxFrameBody) return fail(ErrorKind::InvalidInput, "oversized IPC frame");
  std::string header;
  core::append_be32(header, static_cast<std::uint32_t>(body.size()));
  if (auto s = write_all(fd, header.data(), header.size()); !s) return s;
  return write_all(fd, body.data(), body.size());
}

Result<Call> read_call_frame(int fd) {
  auto body = read_frame_body(fd);
  if (!body) return std::unexpected(body.error());
  return decode_call(*body);
}

Status write_response_frame(int fd, const Response& response) {
  auto body = encode_response(response);
  if (!body) return std::unexpected(body.error());
  return write_frame_body(fd, *body);
}

std::string identity_text(std::uint64_t dev, std::uint64_t ino) { return fmt::format("{}:{}", dev, ino); }

std::string revision_text(std::uint64_t dev, std::uint64_t ino, std::uint64_t size, std::int64_t mtime_sec,
                          std::int64_t mtime_nsec, std::int64_t ctime_sec, std::int64_t ctime_nsec) {
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", dev, ino, size, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec);
}

// Nanoseconds are padded to nine digits, so 5 s and 42 ns give "5.000000042". Seconds below zero
// give no text, which callers treat as an unknown birth time.
std::optional<std::string> birth_text(std::int64_t sec, std::uint32_t nsec) {
  if (sec < 0) return std::nullopt;
  return fmt::format("{}.{:09}", sec, nsec);
}

}  // namespace quillet
