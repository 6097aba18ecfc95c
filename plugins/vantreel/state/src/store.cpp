#include "vantreel/state/store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "ledger_memory.hpp"

namespace vantreel {

FileResult<StatePaths> prepare_private_dirs(const std::filesystem::path& state_dir) {
  auto made = make_state_dirs(state_dir);
  if (!made) return std::unexpected(std::move(made.error()));
  if (auto r = flush_parents(made->second); !r) return std::unexpected(std::move(r.error()));
  return std::move(made->first);
}

FileResult<std::pair<StatePaths, std::vector<std::filesystem::path>>> make_state_dirs(
    const std::filesystem::path& state_dir) {
  StatePaths paths;
  paths.state_dir = state_dir;
  paths.data_dir = state_dir / "vantreel-data";
  paths.terminal_dir = paths.data_dir / "terminal";
  const std::filesystem::path dirs[] = {paths.data_dir, paths.terminal_dir};
  auto made_now = make_private_dirs(dirs);
  if (!made_now) return std::unexpected(std::move(made_now.error()));
  return std::pair{std::move(paths), std::move(*made_now)};
}

ActionResult<OperationsLock> acquire_operations_lock(const StatePaths& paths) {
  auto file = open_private_file(paths.data_dir / "operations.lock", true);
  if (!file) return std::unexpected(ActionError::internal(file.error().description_with_code()));
  for (;;) {
    if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EWOULDBLOCK) return std::unexpected(ActionError::unavailable(std::string(kLockBusy)));
    return std::unexpected(ActionError::internal(core::sys_error(code).description_with_code()));
  }
  return OperationsLock(std::move(*file), paths.data_dir);
}

std::optional<OperationsLock> OperationsLock::duplicate() const {
  core::UniqueFd copy(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::nullopt;
  return OperationsLock(std::move(copy), data_dir_);
}

ActionResult<Data> load_state(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "state.json";
  auto bytes = read_private_file_bounded(path, kStateReadLimit);
  if (!bytes) return std::unexpected(ActionError::internal(std::move(bytes.error().message)));
  if (!*bytes) return Data{};
  const LedgerRead reading((*bytes)->size());
  auto data = read_ledger_text(**bytes);
  if (!data) return std::unexpected(ActionError::internal("无法解析 " + display_path(path)));
  if (data->version != kLedgerVersion) {
    return std::unexpected(ActionError::unavailable("Docker 插件持久状态版本不兼容"));
  }
  return std::move(*data);
}

ActionResult<std::string> serialize_state(const Data& data) {
  auto text = write_ledger_text(data);
  if (!text) return std::unexpected(ActionError::internal(std::move(text.error())));
  return std::move(*text);
}

ActionResult<void> save_state(const OperationsLock& lock, const Data& data) {
  auto text = serialize_state(data);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > kStateWriteLimit) return std::unexpected(ActionError::internal("Docker 持久状态超过容量上限"));
  const auto& dir = lock.data_dir();
  if (auto r = write_private_file_atomic(dir, dir / "state.json", *text); !r) {
    return std::unexpected(ActionError::internal(std::move(r.error().message)));
  }
  return {};
}

ActionResult<bool> state_fits_admission_limit(const Data& data) {
  auto text = serialize_state(data);
  if (!text) return std::unexpected(std::move(text.error()));
  return text->size() <= kAdmissionLimit;
}

}  // namespace vantreel
