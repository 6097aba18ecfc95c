// TEMPORARY stand-ins of the terminal area's calls (see terminal_seam.hpp).
#include "terminal_seam.hpp"

#include <cerrno>
#include <array>
#include <chrono>
#include <limits>

#include "ombrel/async.hpp"

namespace vantreel {

std::optional<std::uint64_t> epoch_nanos_fit() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (nanos < 0) return std::nullopt;
  return static_cast<std::uint64_t>(nanos);
}

boost::asio::awaitable<void> read_attach_startup_chunk(StartupBuffer& buffer) {
  if (!buffer.attach) {
    ombrel::Notify never;
    co_await never.wait(never.epoch());
  }
  std::array<char, kStartupChunkBytes> chunk{};
  auto got = co_await buffer.attach->read_some(chunk);
  if (!got) {
    // A read cancelled by a race that ended keeps the attach for the next owner.
    if (got.error().value() == ECANCELED) co_return;
    buffer.attach.reset();
    buffer.read_failed = true;
    co_return;
  }
  if (*got == 0) {
    buffer.attach.reset();
    co_return;
  }
  buffer.bytes.insert(buffer.bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  while (buffer.bytes.size() > kStartupBufferBytes) {
    buffer.bytes.pop_front();
    buffer.overflowed = true;
  }
}

boost::asio::awaitable<std::optional<JournalWriter>> confirm_start_for_capture(const StartAnchor&, const Run&,
                                                                                const std::filesystem::path&,
                                                                                const engine::EngineClient&,
                                                                                const OperationsLock&) {
  co_return JournalWriter{};
}

boost::asio::awaitable<void> startup_capture_task(engine::EngineClient, Run, StartupBuffer buffer,
                                                  std::filesystem::path, JournalWriter) {
  // Reads the attach to its end so that the container never waits on it.
  buffer.bytes.clear();
  for (;;) {
    if (!buffer.attach) co_return;
    co_await read_attach_startup_chunk(buffer);
    buffer.bytes.clear();
  }
}

}  // namespace vantreel
