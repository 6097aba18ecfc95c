#include <fcntl.h>
#include <sys/resource.h>

#include "quillet/linux/root.hpp"
#include "quillet/linux/sandbox.hpp"
#include "quillet/linux/staging.hpp"
#include "quillet/server.hpp"
#include "quillet/startup.hpp"

namespace quillet {
namespace {

// Every connection holds a few descriptors of its own; the service
// manager's default soft limit is far below what the hard limit allows.
Status raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail_errno();
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail_errno();
  return {};
}

}  // namespace

Status run_file_executor(std::span<const std::string_view> argv) {
  auto args = read_startup_arguments(argv);
  if (!args) return std::unexpected(args.error());
  if (auto s = raise_descriptor_limit(); !s) return s;

  auto listener = take_activation_socket();
  if (!listener) return std::unexpected(listener.error());
  if (auto s = isolate_mount_namespace(); !s) return s;
  auto identity = read_root_identity(*args);
  if (!identity) return std::unexpected(identity.error());
  auto data = verify_and_remount_data_root(identity->dev, identity->ino);
  if (!data) return std::unexpected(data.error());
  if (auto s = detach_system_views(); !s) return s;
  if (auto s = switch_to_executor_identity(args->run_uid, args->run_gid); !s) return s;

  // The kernel must support confined resolution before anything is served.
  if (auto probe = open_beneath(data->get(), ".", kPathFlags); !probe) return std::unexpected(probe.error());
  auto context = open_staging(std::move(*data), args->staging, args->run_uid);
  if (!context) return std::unexpected(context.error());

  if (auto s = install_stop_handler(); !s) return s;
  return run_accept_loop(std::move(*listener), std::move(*context), args->generation_text, args->peer_uid);
}

}  // namespace quillet
