// The per-connection conversation state and the dispatch of one request.
//
// A connection is fresh, reading (an opened file), writing (a staged file)
// or in a directory transaction; the state follows from which slots are
// set. An instance scope, once entered, confines the connection to one
// bound directory until it closes.
#pragma once

#include <cstdint>
#include <memory>

#include "quillet/linux/root.hpp"
#include "quillet/linux/staging.hpp"
#include "quillet/linux/transaction.hpp"
#include "quillet/protocol.hpp"

namespace quillet {

// Largest Read or Write payload.
constexpr std::uint64_t kMaxTransfer = 65536;

// Owned by one connection's thread; dropping it closes the reader and
// removes what a remaining writer staged.
struct ConnectionState {
  UniqueFd reader;
  std::unique_ptr<DirectoryTransaction> transaction;
  std::unique_ptr<Writer> writer;  // dropped before the transaction it may belong to
  std::shared_ptr<const RootContext> scope;
};

Result<ResponseValue> dispatch_session_request(ConnectionState& state, const Request& request,
                                               const RootContext& authorization, std::uint32_t caller);

}  // namespace quillet
