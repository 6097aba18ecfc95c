/*
 * Creates the private data directories, guards them with an exclusive file lock, and turns a
 * ledger into the JSON text kept in state.json. Saving runs in one direction: serialize_state
 * makes the text, state_text_to_save checks its size, and write_state_text replaces the file
 * atomically. Both the writer and save_state take an OperationsLock, so the lock must be acquired
 * before anything is written.
 */
#include "vantreel/state/store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/json_write.hpp"


namespace vantreel {

// Only directories created by this call have their parents flushed. A failed flush is returned as
// an error even though the directories already exist.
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
  // The parent comes before the child nested in it.
  const std::filesystem::path dirs[] = {paths.data_dir, paths.terminal_dir};
  auto made_now = make_private_dirs(dirs);
  if (!made_now) return std::unexpected(std::move(made_now.error()));
  return std::pair{std::move(paths), std::move(*made_now)};
}

ActionResult<OperationsLock> acquire_operations_lock(const StatePaths& paths) {
  auto file = open_private_file(paths.data_dir / "operations.lock", true);
  if (!file) return std::unexpected(ActionError::internal(file.error().description_with_code()));
  // The request never blocks: a signal causes a retry, a lock held elsewhere becomes
  // "unavailable", and other errors are internal.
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
  // An flock belongs to the open file description, which the copy shares, so closing one
  // descriptor leaves the lock held through the other.
  core::UniqueFd copy(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::nullopt;
  return OperationsLock(std::move(copy), data_dir_);
}

ActionResult<std::string> serialize_state(const Data& data) {
  auto text = write_ledger_text(data);
  if (!text) return std::unexpected(ActionError::internal(std::move(text.error())));
  return std::move(*text);
}

ActionResult<std::string> state_text_to_save(const Data& data) {
  auto text = serialize_state(data);
  if (!text) return std::unexpected(std::move(text.error()));
  // The limit is inclusive: text of exactly kStateWriteLimit bytes is still accepted.
  if (text->size() > kStateWriteLimit) return std::unexpected(ActionError::internal("Docker 持久状态超过容量上限"));
  return std::move(*text);
}

// No size check happens here, so a direct caller should pass text from state_text_to_save.
ActionResult<void> write_state_text(const OperationsLock& lock, std::string_view text) {
  const auto& dir = lock.data_dir();
  if (auto r = write_private_file_atomic(dir, dir / "state.json", text); !r) {
    return std::unexpected(ActionError::internal(std::move(r.error().message)));
  }
  return {};
}

ActionResult<void> save_state(const OperationsLock& lock, const Data& data) {
  auto text = state_text_to_save(data);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_state_text(lock, *text);
}

// An oversized ledger gives false rather than an error, because the size comes from
// serialize_state, which applies no limit.
ActionResult<bool> state_fits_admission_limit(const Data& data) {
  auto size = state_text_size(data);
  if (!size) return std::unexpected(std::move(size.error()));
  return fits_admission_limit(*size);
}

ActionResult<std::size_t> state_text_size(const Data& data) {
  auto text = serialize_state(data);
  if (!text) return std::unexpected(std::move(text.error()));
  return text->size();
}

std::size_t operation_text_size(const Data& data, const std::string& task_id) {
  const auto found = data.operations.find(task_id);
  if (found == data.operations.end()) return 0;
  std::string key;
  core::json::append_escaped(key, task_id);
  const std::size_t separator = data.operations.size() > 1 ? 1 : 0;
  // Bytes the entry takes in the operations object: key, colon, value, and a comma if it has
  // neighbours. A 5-byte escaped key with a 40-byte value counts 47 among several entries, 46
  // alone.
  return key.size() + 1 + core::json::write_text(found->second).size() + separator;
}

}  // namespace vantreel
