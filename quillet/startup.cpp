#include <fcntl.h>

#include "quillet/linux/root.hpp"
#include "quillet/linux/sandbox.hpp"
#include "quillet/linux/staging.hpp"
#include "quillet/server.hpp"
#include "quillet/startup.hpp"

namespace quillet {

Status run_file_executor(std::span<const std::string_view> argv) {
  auto args = read_startup_arguments(argv);
  if (!args) return std::unexpected(args.error());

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
