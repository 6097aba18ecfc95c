#include "vantreel/probe/engine_probe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/files.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/private_files.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel {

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
IoResult<void> try_connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected(IoError{0, "path must be shorter than SUN_LEN"});
  std::memcpy(address.sun_path, path.data(), path.size());
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_os_error());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

bool dockerd_installed() {
  for (const char* program : {"/usr/bin/dockerd", "/usr/local/bin/dockerd", "/usr/sbin/dockerd"}) {
    struct stat st {};
    if (::stat(program, &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::string_view connect_status(const IoError& error) {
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
                        "未连接到本机 Docker 套接字：" + connected.error().text() + "；请在统一安装入口检查后刷新");
  }
  auto data = load_state(context.paths.data_dir);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto checked = co_await check_owner_socket_binding(context, data->engine);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto status = co_await engine::check_engine_platform(checked->client);
  if (!status) co_return std::unexpected(engine::wrap_engine_error(std::move(status.error())));
  co_return std::move(*status);
}

namespace {

struct BodyEnd {
  std::exception_ptr failure;
  ActionResult<Value> result;
};
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, BodyEnd)>;

}  // namespace

asio::awaitable<Value> run_engine_probe(std::shared_ptr<const DockerContext> context,
                                        std::chrono::nanoseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // The body runs as a task of its own, so that passing the deadline never
  // waits for it: it is cancelled and left to end by itself.
  auto strand = asio::make_strand(executor);
  auto ended = std::make_shared<EndChannel>(executor, 1);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto body = [](std::shared_ptr<const DockerContext> context) -> asio::awaitable<ActionResult<Value>> {
    co_return co_await probe_local_engine(*context);
  };
  asio::co_spawn(strand, body(context),
                 asio::bind_cancellation_slot(cancel->slot(), [ended, cancel](std::exception_ptr e,
                                                                               ActionResult<Value> result) {
                   ended->try_send(boost::system::error_code{}, BodyEnd{e, std::move(result)});
                 }));
  const auto abandon = [&] { asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); }); };
  std::variant<BodyEnd, std::monostate> first;
  try {
    first = co_await (ended->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  } catch (...) {
    // The call itself was aborted: the body goes with it.
    abandon();
    throw;
  }
  if (first.index() == 1) {
    abandon();
    co_return not_ready("timeout", std::string(kEngineProbeTimeout));
  }
  BodyEnd end = std::get<0>(std::move(first));
  if (end.failure) std::rethrow_exception(end.failure);
  if (!end.result) co_return not_ready("unavailable", std::move(end.result.error().message));
  co_return std::move(*end.result);
}

}  // namespace vantreel
