/*
 * Takes over the listening Unix socket that systemd passes to the process. The environment must
 * announce exactly one descriptor for this very process before the descriptor is touched. It must
 * then prove to be listening and is marked close-on-exec before a UniqueFd owns it. The address
 * check and the switch to non-blocking mode come last, so a failure there closes the socket.
 */
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quillet/linux/sandbox.hpp"
#include "quillet/startup.hpp"

namespace quillet {
namespace {

bool activation_environment_matches() {
  const char* fds = std::getenv("LISTEN_FDS");
  if (fds == nullptr || std::string_view(fds) != "1") return false;
  const char* pid = std::getenv("LISTEN_PID");
  if (pid == nullptr) return false;
  auto value = parse_unsigned_decimal(pid);
  // The bound keeps out values that cannot be a process id before the comparison with getpid().
  if (!value || *value > 0xffffffffULL) return false;
  return *value == static_cast<std::uint64_t>(::getpid());
}

}  // namespace

Result<UniqueFd> take_activation_socket() {
  if (!activation_environment_matches()) {
    return fail(ErrorKind::PermissionDenied, "systemd socket activation FD is required");
  }
  int accepting = 0;
  socklen_t length = sizeof accepting;
  if (::getsockopt(kActivationFd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0) {
    return fail_errno();
  }
  if (accepting != 1) return fail(ErrorKind::PermissionDenied, "invalid systemd listening socket");
  if (::fcntl(kActivationFd, F_SETFD, FD_CLOEXEC) < 0) {
    return fail(ErrorKind::PermissionDenied, "invalid systemd listening socket");
  }
  UniqueFd fd(kActivationFd);

  sockaddr_storage address{};
  socklen_t address_length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
    return fail_errno();
  }
  if (address.ss_family != AF_UNIX) {
    return fail(ErrorKind::InvalidInput, "file descriptor did not correspond to a Unix socket");
  }
  const auto* unix_address = reinterpret_cast<const sockaddr_un*>(&address);
  // An unnamed socket reports no path bytes at all, and an abstract one starts its path with NUL.
  // Both are refused, since neither has a name in the file system.
  if (address_length <= offsetof(sockaddr_un, sun_path) || unix_address->sun_path[0] == '\0') {
    return fail(ErrorKind::PermissionDenied, "systemd must use a named Unix socket");
  }
  int on = 1;
  // From here on accept() returns at once with EAGAIN when no connection is waiting.
  if (::ioctl(fd.get(), FIONBIO, &on) != 0) return fail_errno();
  return fd;
}

}  // namespace quillet
