// The life of a lifecycle operation in the ledger after its admission: the
// phases the executor announces, the settlement of definite failures, the
// stored outcome as an action result, the instance.operation query, and the
// pruning of settled receipts that the host's own task records duplicate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "ombrel/tasks.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::operations {

inline constexpr std::string_view kOutcomeUnconfirmed = "原任务结果尚未确认；没有重新派发";
inline constexpr std::string_view kNoOperationRecord = "该任务没有 Docker 操作记录";
inline constexpr std::string_view kNoHostReceipt = "宿主尚无可确认的操作回执";
inline constexpr std::string_view kEngineOutcomeOpen = "Engine 执行结果未确认：";
inline constexpr std::size_t kPruneCandidates = 64;
inline constexpr std::chrono::milliseconds kReceiptQueryDeadline{100};

// The stored outcome: the Ok value, the Err fault as an action error, or
// Unknown kOutcomeUnconfirmed without a result.
ActionResult<core::json::Value> recorded_operation_outcome(const Operation& operation);

// The host's record of a task as an outcome of this plugin: success with the
// output object, failure (Unavailable) with the error text, or none.
std::optional<ActionResult<core::json::Value>> host_task_outcome(const ombrel::TaskSnapshot& snapshot);

// Whether a settled operation's stored outcome equals the host's record.
bool host_receipt_matches(const Operation& operation, const ombrel::TaskSnapshot& snapshot);

// Replaces the operation's phase (none included), stamped with the time it
// was entered, and saves; a failed save is Unknown with its text.
boost::asio::awaitable<ActionResult<void>> record_operation_phase(const OperationsLock& lock, Data& data,
                                                                  const std::string& task_id,
                                                                  const std::optional<Phase>& phase);

// The phase of an operation whose outcome is known (record_operation_phase
// clears it with this).
inline const std::optional<Phase> kNoPhase;

// Always an error: a definite failure is stored as the Unavailable fault
// "Docker Engine：…" and returned; any other leaves the operation pending and
// returns Unknown "Engine 执行结果未确认：…".
boost::asio::awaitable<ActionError> settle_failed_operation(const OperationsLock& lock, Data& data,
                                                            const std::string& task_id,
                                                            const engine::DockerError& error);

// Reconciles every 75 ms until the operation is settled; the caller bounds the wait.
boost::asio::awaitable<ActionResult<core::json::Value>> await_original_operation(
    const DockerContext& context, const engine::EngineClient& client, const OperationsLock& lock, Data& data,
    core::Uuid instance_id, std::string task_id);

// Asks the host about settled receipts (at most 64, in task id order, 100 ms
// each) and removes those it duplicates until the ledger fits the admission
// limit. `text_size` is the length of the ledger's compact text as it came
// in (state_text_size); each removal takes the receipt's own bytes off it,
// so that the ledger is measured after every removal without being
// serialised again. Saves nothing.
boost::asio::awaitable<ActionResult<void>> prune_settled_receipts(const ombrel::TaskHandle& tasks, Data& data,
                                                                  std::size_t& text_size);

// instance.operation.
boost::asio::awaitable<ActionResult<core::json::Value>> answer_task_query(const DockerContext& context,
                                                                          std::string task_id,
                                                                          ombrel::TaskHandle tasks);

}  // namespace vantreel::operations
