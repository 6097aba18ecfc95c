/*
 * Turns the condition of the local Engine into one status object. A bare connect to the configured
 * socket comes first, so that a missing, dead or forbidden socket gets a status of its own. Only
 * then is the ledger's binding read and checked against that socket, and the client this yields is
 * used for the platform check that gives the final answer. Errors after the connect travel up as
 * results, and the outer call folds them and the deadline into not-ready objects.
 */
#include "vantreel/probe/engine_probe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>


#include "core/files.hpp"
#include "ombrel/async.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/private_files.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::probe {

namespace asio = boost::asio;
using core::json::Value;

namespace {

Value not_ready(std::string_view status, std::string reason) {
  Value v = Value::object();
  v["ready"] = false;
  v["status"] = std::string(status);
  v["reason"] = std::move(reason);
  return v;
}

// Connects a Unix stream socket to `path` without blocking and closes it at
// once; nothing is sent.
core::SysResult<void> try_connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL: with Linux's 108-byte `sun_path`, 107 bytes fit
  // and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(core::sys_refusal("path must be shorter than SUN_LEN"));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // The coroutine calls this without awaiting, so a blocking connect to a full backlog would hold
  // its thread where the deadline cannot step in. Non-blocking, it fails with EAGAIN instead,
  // which ends as "unavailable".
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(core::last_sys_error());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return {};
    if (errno != EINTR) return std::unexpected(core::last_sys_error());
  }
}

// Tells a stopped Engine from an absent one when the socket file is missing. `stat` follows
// symbolic links, so a link to a regular file counts.
bool dockerd_installed() {
  for (const char* program : {"/usr/bin/dockerd", "/usr/local/bin/dockerd", "/usr/sbin/dockerd"}) {
    struct stat st {};
    if (::stat(program, &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::string_view connect_status(const core::SysError& error) {
  switch (error.code) {
    case ENOENT:
      return dockerd_installed() ? "notRunning" : "notDetected";
    case EACCES:
      return "permissionDenied";
    case ECONNREFUSED:
      return "notRunning";
    default:
      return "unavailable";
  }
}

}  // namespace

asio::awaitable<ActionResult<Value>> probe_local_engine(const DockerContext& context) {
  if (auto connected = try_connect(context.engine_socket); !connected) {
    co_return not_ready(connect_status(connected.error()),
                        "未连接到本机 Docker 套接字：" + connected.error().description_with_code() + "；请在统一安装入口检查后刷新");
  }
  std::optional<EngineBinding> binding;
  {
    // The binding is copied out so that the snapshot is released at the end of this block, before
    // the slower Engine calls. No binding at all is passed on as an empty optional.
    auto data = co_await read_state_snapshot(context.paths.data_dir);
    if (!data) co_return std::unexpected(std::move(data.error()));
    binding = (*data)->engine;
  }
  auto checked = co_await check_owner_socket_binding(context, binding);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto status = co_await engine::check_engine_platform(checked->client);
  if (!status) co_return std::unexpected(engine::wrap_engine_error(std::move(status.error())));
  co_return std::move(*status);
}

namespace {

// The body owns the context, so that it may outlive the call when abandoned.
asio::awaitable<ActionResult<Value>> probe_owning(std::shared_ptr<const DockerContext> context) {
  co_return co_await probe_local_engine(*context);
}

}  // namespace

asio::awaitable<Value> run_engine_probe(std::shared_ptr<const DockerContext> context,
                                        std::chrono::nanoseconds deadline) {
  auto body = probe_owning(std::move(context));
  auto ended = co_await ombrel::with_deadline(std::move(body), deadline);
  // Two layers are unwrapped: an empty outer one means the deadline passed, while an error in the
  // inner one is the body's own and lends its message to `reason`.
  if (!ended) co_return not_ready("timeout", std::string(kEngineProbeTimeout));
  if (!*ended) co_return not_ready("unavailable", std::move(ended->error().message));
  co_return std::move(**ended);
}

}  // namespace vantreel::probe
