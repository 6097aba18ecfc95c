#include "vantreel/state/ledger_transaction.hpp"

#include <string>
#include <utility>

#include "ledger_cache.hpp"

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

LedgerTransaction::LedgerTransaction(LedgerTransaction&& other) noexcept
    : lock_(std::move(other.lock_)),
      copy_(std::move(other.copy_)),
      read_(std::move(other.read_)),
      view_(std::exchange(other.view_, nullptr)),
      own_(std::exchange(other.own_, nullptr)) {}

LedgerTransaction& LedgerTransaction::operator=(LedgerTransaction&& other) noexcept {
  lock_ = std::move(other.lock_);
  copy_ = std::move(other.copy_);
  read_ = std::move(other.read_);
  view_ = std::exchange(other.view_, nullptr);
  own_ = std::exchange(other.own_, nullptr);
  return *this;
}

LedgerTransaction::~LedgerTransaction() = default;

ActionResult<void> LedgerTransaction::load() {
  view_ = nullptr;
  own_ = nullptr;
  copy_.reset();
  read_.reset();
  auto read = acquire_ledger_copy(lock_.data_dir(), true);
  if (!read) return std::unexpected(std::move(read.error()));
  copy_ = std::move(*read);
  view_ = &copy_->data;
  return {};
}

void LedgerTransaction::make_own() {
  // A copy of no file was never in the cache.
  if (!copy_->file || withdraw_ledger_copy(lock_.data_dir(), copy_)) {
    own_ = &copy_->data;
    return;
  }
  // Another call still reads it: change a copy. The shared one is held on
  // for the references taken before.
  read_ = std::move(copy_);
  copy_ = new_ledger_copy(core::UniqueFd(), read_->data);
  own_ = &copy_->data;
  view_ = own_;
}

ActionResult<void> LedgerTransaction::refuse_while_retiring() const {
  if (view_->retiring) return std::unexpected(ActionError::unavailable(std::string(kRetiringRefusal)));
  return {};
}

ActionResult<void> LedgerTransaction::save() const { return save_state(lock_, *view_); }

}  // namespace vantreel
