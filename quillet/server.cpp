#include "quillet/server.hpp"

#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "quillet/dispatch.hpp"
#include "quillet/protocol.hpp"

namespace quillet {

std::atomic<bool> stop_requested{false};

static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(10);
// After running out of descriptors or memory for a new connection.
constexpr auto kExhaustedPause = std::chrono::milliseconds(100);
constexpr int kSendTimeoutSeconds = 3;

const char* const kStaleGeneration = "invalid or stale authorization generation";

void on_sigterm(int) { stop_requested.store(true); }

struct ConnectionSlot {
  std::mutex mutex;
  UniqueFd socket;  // a duplicate of the accepted socket while the connection runs
};

struct Connection {
  std::shared_ptr<ConnectionSlot> slot;
  std::shared_ptr<std::atomic<bool>> finished;
  std::thread thread;
};

// Errors of a process that ran out of descriptors, buffers or memory: the
// connection at hand is given up and the loop goes on after a pause, so a
// peer cannot end the service by holding resources.
bool is_exhaustion(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

bool is_lock_free_request(const Request& request) {
  return std::holds_alternative<req::Read>(request.value) || std::holds_alternative<req::Write>(request.value);
}

// Peer credentials: the user id, or an error when they are not usable.
Result<std::uint32_t> peer_uid_of(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return fail_errno();
  if (length != 12 || credentials.pid <= 0) return fail(ErrorKind::PermissionDenied, "unavailable peer identity");
  return credentials.uid;
}

void connection_thread_main(std::shared_ptr<const RootContext> authorization,
                            std::shared_ptr<const std::string> generation, std::shared_ptr<OperationLock> lock,
                            std::shared_ptr<ConnectionSlot> slot, UniqueFd socket, std::uint32_t peer_uid,
                            std::shared_ptr<std::atomic<bool>> finished) {
  try {
    (void)serve_connection(std::move(socket), *authorization, *generation, *lock, peer_uid);
  } catch (...) {
    // An abnormal end of the connection is not reported to anyone.
  }
  {
    std::lock_guard guard(slot->mutex);
    slot->socket.reset();
  }
  finished->store(true);
}

void reap(std::vector<Connection>& connections) {
  for (std::size_t i = 0; i < connections.size();) {
    if (!connections[i].finished->load()) {
      ++i;
      continue;
    }
    Connection done = std::move(connections[i]);
    if (i + 1 != connections.size()) connections[i] = std::move(connections.back());
    connections.pop_back();
    done.thread.join();
  }
}

Response dispatch_locked(ConnectionState& state, const Request& request, const RootContext& authorization,
                         OperationLock& operation_lock, std::uint32_t peer_uid, bool& end_connection) {
  std::unique_lock guard(operation_lock.mutex);
  if (operation_lock.poisoned.load()) {
    end_connection = true;
    return std::unexpected(Error(ErrorKind::Other, "operation lock poisoned"));
  }
  if (stop_requested.load()) {
    return std::unexpected(Error(ErrorKind::PermissionDenied, "authorization is stopping"));
  }
  try {
    return dispatch_session_request(state, request, authorization, peer_uid);
  } catch (...) {
    operation_lock.poisoned.store(true);
    throw;
  }
}

}  // namespace

Status install_stop_handler() {
  struct sigaction action{};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return fail_errno();
  return {};
}

Status serve_connection(UniqueFd socket, const RootContext& authorization, const std::string& generation,
                        OperationLock& operation_lock, std::uint32_t peer_uid) {
  ConnectionState state;
  if (stop_requested.load()) return {};
  for (;;) {
    auto call = read_call_frame(socket.get());
    if (!call) return std::unexpected(call.error());

    Response response;
    bool is_bare = !call->generation.has_value();
    if (is_bare) {
      if (std::holds_alternative<req::Generation>(call->request.value)) {
        response = ResponseValue{generation};
      } else {
        response = std::unexpected(Error(ErrorKind::PermissionDenied, kStaleGeneration));
      }
    } else if (*call->generation != generation) {
      response = std::unexpected(Error(ErrorKind::PermissionDenied, kStaleGeneration));
    } else if (is_lock_free_request(call->request)) {
      response = dispatch_session_request(state, call->request, authorization, peer_uid);
    } else {
      bool end_connection = false;
      response = dispatch_locked(state, call->request, authorization, operation_lock, peer_uid, end_connection);
      if (end_connection) return std::unexpected(response.error());
    }

    if (auto written = write_response_frame(socket.get(), response); !written) return written;
    if (stop_requested.load()) return {};
  }
}

Status run_accept_loop(UniqueFd listener, std::shared_ptr<const RootContext> authorization,
                       const std::string& generation_text, std::uint32_t peer_uid) {
  auto generation = std::make_shared<const std::string>(generation_text);
  auto operation_lock = std::make_shared<OperationLock>();
  std::vector<Connection> connections;

  auto fatal = [&](Error error) -> Status {
    // Running connection threads are left to run; the process ends.
    for (auto& connection : connections) connection.thread.detach();
    connections.clear();
    listener.reset();
    return std::unexpected(std::move(error));
  };

  // Never grows after this, so appending a started thread cannot fail.
  connections.reserve(kMaxConnections);

  while (!stop_requested.load()) {
    reap(connections);

    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        std::this_thread::sleep_for(kAcceptPause);
      } else if (is_exhaustion(error)) {
        std::this_thread::sleep_for(kExhaustedPause);
      } else if (error != EINTR) {
        return fatal(Error::os(error));
      }
    } else if (connections.size() < kMaxConnections) {
      auto uid = peer_uid_of(accepted.get());
      if (uid && *uid == peer_uid) {
        timeval timeout{kSendTimeoutSeconds, 0};
        if (::setsockopt(accepted.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
          return fatal(Error::last_os());
        }
        UniqueFd duplicate(::fcntl(accepted.get(), F_DUPFD_CLOEXEC, 3));
        if (!duplicate) {
          int error = errno;
          if (!is_exhaustion(error)) return fatal(Error::os(error));
          accepted.reset();
          std::this_thread::sleep_for(kExhaustedPause);
          continue;
        }
        int start_error = 0;
        try {
          auto slot = std::make_shared<ConnectionSlot>();
          slot->socket = std::move(duplicate);
          auto finished = std::make_shared<std::atomic<bool>>(false);
          std::thread thread(connection_thread_main, authorization, generation, operation_lock, slot,
                             std::move(accepted), peer_uid, finished);
          connections.push_back(Connection{std::move(slot), std::move(finished), std::move(thread)});
        } catch (const std::system_error& error) {
          start_error = error.code().value();
        } catch (const std::bad_alloc&) {
          start_error = ENOMEM;
        }
        // A thread that cannot be started for want of resources (EAGAIN
        // from the thread library) is the same exhaustion.
        if (start_error != 0) {
          if (!is_exhaustion(start_error) && start_error != EAGAIN) return fatal(Error::os(start_error));
          // The duplicate went with the slot; the socket goes with the
          // thread's arguments, or here when it was not moved yet.
          accepted.reset();
          std::this_thread::sleep_for(kExhaustedPause);
        }
      }
    }
    // Otherwise (full, or not the peer) the socket is closed without a byte.
  }

  listener.reset();
  for (auto& connection : connections) {
    std::lock_guard guard(connection.slot->mutex);
    if (connection.slot->socket) ::shutdown(connection.slot->socket.get(), SHUT_RD);
  }
  for (auto& connection : connections) connection.thread.join();
  return {};
}

}  // namespace quillet
