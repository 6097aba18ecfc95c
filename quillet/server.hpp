// The accept loop on the activated socket and the service of one connection.
//
// The main thread polls the non-blocking listening socket; every admitted
// connection (peer uid checked, at most 64 live) gets a thread of its own.
// Requests other than Read and Write are serialised through one process-wide
// operation lock. SIGTERM sets the stop flag: the loop stops admitting,
// releases idle readers by shutting down their receiving side and joins every
// connection thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quillet/error.hpp"
#include "quillet/fd.hpp"
#include "quillet/linux/root.hpp"

namespace quillet {

constexpr std::size_t kMaxConnections = 64;

// Set by the SIGTERM handler, never cleared.
extern std::atomic<bool> stop_requested;

// Installs the SIGTERM handler that sets stop_requested.
Status install_stop_handler();

// A mutual-exclusion lock that stays marked once a holder ended abnormally.
struct OperationLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

Status run_accept_loop(UniqueFd listener, std::shared_ptr<const RootContext> authorization,
                       const std::string& generation, std::uint32_t peer_uid);

Status serve_connection(UniqueFd socket, const RootContext& authorization, const std::string& generation,
                        OperationLock& operation_lock, std::uint32_t peer_uid);

}  // namespace quillet
