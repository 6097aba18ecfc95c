/*
 * Holds the operations lock around a load, change and save of the ledger. Opening takes the lock
 * first and reads state.json only then; saving turns the ledger into text and writes it under the
 * same lock. File reads and writes run on the blocking pool, with failures passed back as
 * ActionError. The checks and the save dereference data_, so they need a successful load first.
 */
#include "vantreel/state/ledger_transaction.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vantreel {

ombrel::Async<ActionResult<LedgerTransaction>> LedgerTransaction::open(const StatePaths& paths) {
  auto ledger = take_lock(paths);
  if (!ledger) co_return ledger;
  auto read = co_await ledger->load();
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return ledger;
}

LedgerTransaction::~LedgerTransaction() = default;

ActionResult<LedgerTransaction> LedgerTransaction::take_lock(const StatePaths& paths) {
  auto lock = acquire_operations_lock(paths);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return LedgerTransaction(std::move(*lock));
}

ombrel::Async<ActionResult<void>> LedgerTransaction::load() {
  // The old ledger goes before the read starts, so a failed load leaves data_ empty instead of
  // stale.
  data_.reset();
  auto job = [dir = lock_.data_dir()] { return load_state(dir); };
  ActionResult<Data> read = co_await ombrel::run_blocking(std::move(job));
  if (!read) co_return std::unexpected(std::move(read.error()));
  data_.emplace(std::move(*read));
  co_return ActionResult<void>{};
}

ombrel::Async<ActionResult<LedgerHead>> LedgerTransaction::load_head() const {
  auto job = [dir = lock_.data_dir()] { return load_state_head(dir); };
  co_return co_await ombrel::run_blocking(std::move(job));
}

ActionResult<void> LedgerTransaction::refuse_while_retiring() const {
  if (data_->retiring) return std::unexpected(ActionError::unavailable(std::string(kRetiringRefusal)));
  return {};
}

// The returned task refers to lock_ and *data_, so the transaction must stay alive until it has
// been awaited.
ombrel::Async<ActionResult<void>> LedgerTransaction::save() const { return save_under_lock(lock_, *data_); }

ombrel::Async<ActionResult<void>> save_under_lock(const OperationsLock& lock, const Data& data) {
  auto text = state_text_to_save(data);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The job gets its own guard and text, so the write depends on neither the caller's lock object
  // nor data.
  std::optional<OperationsLock> held = lock.duplicate();
  if (!held) {
    co_return std::unexpected(
        ActionError::internal("无法保存 Docker 持久状态 " + display_path(lock.data_dir() / "state.json")));
  }
  // The job is held in a std::function, which copies: the second guard is shared.
  auto guard = std::make_shared<OperationsLock>(std::move(*held));
  auto job = [guard, text = std::move(*text)] { return write_state_text(*guard, text); };
  co_return co_await ombrel::run_blocking(std::move(job));
}

}  // namespace vantreel
