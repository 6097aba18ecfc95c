// The read-only attach and the event anchor of a start.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/terminal/startup.hpp"

namespace vantreel::lifecycle {

// Attaches read-only to the stopped container, waits until the Engine
// reports exactly that one attach, and checks the container unchanged since
// `before`; none when any step fails.
boost::asio::awaitable<std::optional<terminal::StartAnchor>> open_start_anchors(const engine::InspectedContainer& before,
                                                                      const engine::EngineClient& client);

// open_start_anchors within 2 seconds.
boost::asio::awaitable<std::optional<terminal::StartAnchor>> open_start_anchors_within(
    const engine::InspectedContainer& before, const engine::EngineClient& client);

}  // namespace vantreel::lifecycle
