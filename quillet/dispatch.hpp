// The per-connection conversation state and the dispatch of one request.
#pragma once

#include <cstdint>

#include "quillet/linux/root.hpp"
#include "quillet/protocol.hpp"

namespace quillet {

// Owned by one connection's thread; dropping it releases what the
// conversation still holds.
struct ConnectionState {
  UniqueFd reader;
};

Result<ResponseValue> dispatch_session_request(ConnectionState& state, const Request& request,
                                               const RootContext& authorization, std::uint32_t caller);

}  // namespace quillet
