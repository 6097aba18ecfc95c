// TEMPORARY: the start path's seam to the terminal area. These are the
// records and calls of the start anchor, the start-up buffer, the journal
// directory and the terminal capture that the terminal area provides; the
// bodies in terminal_seam.cpp are stand-ins that do the least a start needs
// (the capture reads the attach and discards it). When the terminal area's
// own definitions are merged, this header and its source go and the
// includes below name the terminal area's headers instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel {

inline constexpr std::size_t kStartupBufferBytes = 1'048'576;
inline constexpr std::size_t kStartupChunkBytes = 8'192;

// Ties a start to the Engine's event stream.
struct StartAnchor {
  engine::RawStream attach;      // read-only attach, opened before the start
  std::uint64_t since = 0;       // wall clock (ns since the epoch) before the attach
  std::uint64_t attach_time = 0; // timeNano of the one attach event
  std::uint64_t after = 0;       // wall clock once every anchor check passed
  std::chrono::steady_clock::time_point started;
};

// Output read from the read-only attach while the start is in flight.
struct StartupBuffer {
  std::deque<char> bytes;
  std::optional<engine::RawStream> attach;
  bool overflowed = false;
  bool read_failed = false;
};

// Stand-in of the terminal area's journal writer.
struct JournalWriter {};

// Nanoseconds since the Unix epoch; none before the epoch or beyond 64 bits.
std::optional<std::uint64_t> epoch_nanos_fit();

// One chunk of at most 8 KiB into the buffer; never completes without an attach.
boost::asio::awaitable<void> read_attach_startup_chunk(StartupBuffer& buffer);

// Confirms from the Engine's events that the run followed the anchor and
// opens the run's journal writer; none on any failure.
boost::asio::awaitable<std::optional<JournalWriter>> confirm_start_for_capture(const StartAnchor& anchor,
                                                                                const Run& run,
                                                                                const std::filesystem::path& dir,
                                                                                const engine::EngineClient& client,
                                                                                const OperationsLock& lock);

// The capture of a new run from its first byte; outlives the start.
boost::asio::awaitable<void> startup_capture_task(engine::EngineClient client, Run run, StartupBuffer buffer,
                                                  std::filesystem::path dir, JournalWriter writer);

}  // namespace vantreel
