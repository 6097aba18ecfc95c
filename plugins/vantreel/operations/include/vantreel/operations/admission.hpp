// Admission of lifecycle operations: the at-most-once rule. Under the
// exclusive operations lock an operation is refused, answered from the ledger
// (a host task id it already holds), or recorded before anything is sent to
// the Engine, handed to the lifecycle executor and settled: a host task's
// outcome is stored under its task id, a supervisor start's temporary record
// is removed again. run_admission is the one sequence both go through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "ombrel/tasks.hpp"
#include "vantreel/operations/executor_door.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel/records/lifecycle_request.hpp"

namespace vantreel::operations {

inline constexpr std::string_view kTaskParametersChanged = "同一任务不能更换操作参数";
inline constexpr std::string_view kLedgerFull = "Docker 持久状态没有足够回执空间，未派发任务";
inline constexpr std::string_view kKeepDataWithBinding =
    "此实例已有容器或未决容器归属，无法保证保留可写层；未删除实例、容器或数据";
inline constexpr std::string_view kEarlierOperationOpen = "原操作尚未核实；请查询原任务，不要重新提交";
inline constexpr std::string_view kIntentNotSaved = "无法持久化生命周期意图：";
inline constexpr std::string_view kOutcomeNotSaved = "无法持久化原任务结果：";

// The SHA-256 (lowercase hex) of the compact ["Kind",{stop target}] text.
std::string operation_request_digest(OperationKind kind, const LifecycleRequest& request);

// The SHA-256 (lowercase hex) of the compact configuration text.
std::string config_digest(const Config& config);

// {"instanceId", "deleted": true}.
core::json::Value instance_deleted_result(const core::Uuid& instance_id);

// Drops a scheduled crash restart, clears the crash circuit for a start,
// notes the run a stop or restart is meant for, advances the schedule epoch
// and saves.
boost::asio::awaitable<ActionResult<void>> persist_lifecycle_intent(DockerContext& context,
                                                                    const OperationsLock& lock, Data& data,
                                                                    OperationKind kind,
                                                                    const LifecycleRequest& request);

// The journal directories of an instance whose runs have all ended; the
// number removed.
boost::asio::awaitable<ActionResult<std::uint64_t>> cleanup_terminal_directory(const core::Uuid& instance_id,
                                                                               const StatePaths& paths,
                                                                               const Data& data);

// What becomes of an admitted operation's record once the executor is done.
enum class SettledRecord {
  // The executor's outcome is stored under the key when the executor left
  // neither a phase nor a result there (a host task's receipt).
  KeepOutcome,
  // The record is removed when no phase is left on it (a start that has no
  // host task to answer for); a pending one stays for reconciliation.
  Remove,
};

// Everything in which one admitted operation differs from another once the
// caller's own steps are done: the key it is recorded under, what it runs
// and the caller's texts.
struct AdmissionTerms {
  // The ledger key of the operation, handed to the executor as its task id.
  std::string key;
  // Stored as the operation's digest.
  std::string digest;
  OperationKind kind = OperationKind::Start;
  LifecycleRequest request;
  // Whether persist_lifecycle_intent runs before the executor.
  bool record_intent = true;
  // The Unknown refusal while another operation of the instance is still
  // pending after reconciliation.
  std::string_view unfinished_refusal;
  SettledRecord once_settled = SettledRecord::KeepOutcome;
  // Put before the save error's text when the save after the executor fails.
  std::string_view settle_not_saved;
};

// Steps a caller adds to the admission. Each runs inside the admission's
// ledger transaction and may answer the call itself (a value), before
// anything of the new operation is recorded; none answers by default.
class AdmissionSteps {
 public:
  using Answer = std::optional<ActionResult<core::json::Value>>;
  virtual ~AdmissionSteps() = default;
  // After the retiring refusal, before the instance is looked up.
  virtual boost::asio::awaitable<Answer> before_instance(DockerContext& context, LedgerTransaction& ledger) const;
  // After the instance's maintenance lease check, before the Engine is asked.
  virtual boost::asio::awaitable<Answer> before_engine(DockerContext& context, LedgerTransaction& ledger) const;
};

inline const AdmissionSteps kNoAdmissionSteps{};

// The at-most-once rule, for host tasks and the supervisor's starts alike.
// Takes the operations lock without waiting (released on every exit), loads
// the ledger, refuses while retiring, finds the instance and checks its
// maintenance leases, checks the socket and Engine binding, reconciles the
// instance, refuses while another of its operations is pending, writes the
// owner marker, binds the ledger to the Engine when it is not yet, records
// the operation and saves before anything is sent, records the intent when
// asked, runs `executor` and settles the record as `terms.once_settled`
// says. `steps` come in where their comments say. The executor's outcome.
boost::asio::awaitable<ActionResult<core::json::Value>> run_admission(
    std::shared_ptr<DockerContext> context, AdmissionTerms terms, LifecycleExecutor executor,
    const AdmissionSteps& steps = kNoAdmissionSteps);

// The whole lifecycle task from the digest on, with `executor` doing the
// Engine work: run_admission under the task id, with the repeated-task
// answer, the receipt room and the deletes without container as its steps.
// The request's shape and its stop input have been checked by the caller
// (check_lifecycle_request).
boost::asio::awaitable<ActionResult<core::json::Value>> run_lifecycle_task(
    std::shared_ptr<DockerContext> context, std::string task_id, OperationKind kind, LifecycleRequest request,
    ombrel::TaskHandle tasks, LifecycleExecutor executor = executor_not_available);

}  // namespace vantreel::operations
