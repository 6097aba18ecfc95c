// Fuzz target for the host frame reader. The input is what a host writes to
// the plugin's standard input. Any input must give frames and at most one
// error, as the last item, never a crash or a hang; the input read as one
// frame body must give a frame or a fault text, and a frame that reads must
// read back the same after it is written out again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ombrel/frames.hpp"
#include "ombrel/transport.hpp"

namespace {

void check_body(std::string_view body) {
  auto frame = ombrel::parse_host_frame(body);
  if (!frame) {
    if (frame.error().message().empty()) std::abort();
    return;
  }
  const std::string once = core::json::write_text(*frame);
  auto again = ombrel::parse_host_frame(once);
  if (!again || core::json::write_text(*again) != once) std::abort();
}

void check_stream(std::string_view input) {
  const int fd = ::memfd_create("host-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::string_view rest = input; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) std::abort();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  // Every frame takes at least five bytes, so the reader never waits for room.
  auto queue = std::make_shared<ombrel::HostFrameQueue>(input.size() / 5 + 2);
  ombrel::read_host_frames(fd, queue);
  ::close(fd);
  bool failed = false;
  for (auto item = queue->try_recv(); item; item = queue->try_recv()) {
    if (failed) std::abort();  // nothing after an error
    if (!*item) {
      failed = true;
      if (item->error().message().empty()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_body(input);
  check_stream(input);
  return 0;
}
