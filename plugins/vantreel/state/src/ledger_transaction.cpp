#include "vantreel/state/ledger_transaction.hpp"

#include <string>
#include <utility>

namespace vantreel {

ActionResult<LedgerTransaction> LedgerTransaction::open(const StatePaths& paths) {
  auto ledger = take_lock(paths);
  if (!ledger) return ledger;
  if (auto read = ledger->load(); !read) return std::unexpected(std::move(read.error()));
  return ledger;
}

ActionResult<LedgerTransaction> LedgerTransaction::take_lock(const StatePaths& paths) {
  auto lock = acquire_operations_lock(paths);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return LedgerTransaction(std::move(*lock));
}

ActionResult<void> LedgerTransaction::load() {
  data_.reset();
  auto read = load_state(lock_.data_dir());
  if (!read) return std::unexpected(std::move(read.error()));
  data_.emplace(std::move(*read));
  return {};
}

ActionResult<void> LedgerTransaction::refuse_while_retiring() const {
  if (data_->retiring) return std::unexpected(ActionError::unavailable(std::string(kRetiringRefusal)));
  return {};
}

ActionResult<void> LedgerTransaction::save() const { return save_state(lock_, *data_); }

}  // namespace vantreel
