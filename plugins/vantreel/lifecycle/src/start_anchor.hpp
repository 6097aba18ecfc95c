// The read-only attach and the event anchor of a start, and the races that
// keep reading the attach while a request is in flight.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "terminal_seam.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"

namespace vantreel {

// Attaches read-only to the stopped container, waits until the Engine
// reports exactly that one attach, and checks the container unchanged since
// `before`; none when any step fails.
boost::asio::awaitable<std::optional<StartAnchor>> open_start_anchors(const engine::InspectedContainer& before,
                                                                      const engine::EngineClient& client);

// open_start_anchors within 2 seconds.
boost::asio::awaitable<std::optional<StartAnchor>> open_start_anchors_within(
    const engine::InspectedContainer& before, const engine::EngineClient& client);

// Reads the buffer chunk by chunk for ever (returns only when cancelled).
boost::asio::awaitable<void> keep_reading_startup(std::optional<StartupBuffer>& buffer);

}  // namespace vantreel
