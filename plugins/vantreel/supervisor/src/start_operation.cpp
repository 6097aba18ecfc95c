/*
 * Lets the supervisor start an instance by building the terms of a start operation and passing
 * them to run_admission. The shorter overload supplies the usual lifecycle executor, while the
 * longer one accepts another. Callers pass a returned error to is_lock_busy to tell a start worth
 * repeating from one that failed.
 */
#include "vantreel/supervisor/start_operation.hpp"

#include <string>

#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/state/store.hpp"

namespace vantreel::supervisor {

using operations::AdmissionTerms;
using operations::LifecycleExecutor;
using operations::run_admission;
using operations::SettledRecord;

using lifecycle::execute_lifecycle_start;

namespace asio = boost::asio;
using core::json::Value;

// The message is part of the test: an Unavailable error with another text counts as a real failure
// and is not retried.
bool is_lock_busy(const ActionError& error) {
  return error.kind == ActionErrorKind::Unavailable && error.message == kLockBusy;
}

asio::awaitable<ActionResult<Value>> run_start_operation(std::shared_ptr<DockerContext> context,
                                                         core::Uuid instance_id, bool record_intent,
                                                         LifecycleExecutor executor) {
  // A fresh key each time: no request digest, the key stands for it.
  std::string key = std::string(kEventStartPrefix) + core::Uuid::v4().str();
  AdmissionTerms terms{.key = key,
                       .digest = key,
                       .kind = OperationKind::Start,
                       .request = LifecycleRequest{instance_id, std::nullopt, std::string()},
                       .record_intent = record_intent,
                       .unfinished_refusal = kEventStartEarlierOpen,
                       .once_settled = SettledRecord::Remove,
                       .settle_not_saved = kEventStartCleanupFailed};
  co_return co_await run_admission(std::move(context), std::move(terms), executor);
}

asio::awaitable<ActionResult<Value>> run_start_operation(std::shared_ptr<DockerContext> context,
                                                         core::Uuid instance_id, bool record_intent) {
  // Hands back the inner awaitable directly, so this overload needs no coroutine of its own.
  return run_start_operation(std::move(context), instance_id, record_intent, execute_lifecycle_start);
}

}  // namespace vantreel::supervisor
