// The stop control: the worker's single slot through which instance.forceStop
// reaches a stop that is waiting for its run to end (an Engine stop with its
// grace, or a console stop with its deadline). The worker makes the one
// StopControlSlot and hands it to every call among its parts (WorkerParts):
// empty while no stop waits (Closed), holding the run's ids and the sending
// end of a one-shot force channel while a stop accepts a force request
// (Open), and the ids alone once a request has taken the sending end
// (Requested).
//
// A force request reaches exactly the stop of the run it names or is refused
// at once; each waiting stop serves at most one; every request gets exactly
// one answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "core/uuid.hpp"
#include "ombrel/async.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/state/action_row.hpp"

namespace vantreel::lifecycle {

inline constexpr std::string_view kControlStillOpen = "原停止任务的强停控制尚未关闭";
inline constexpr std::string_view kNoWaitingStop = "指定运行代次没有正在等待的停止任务";
inline constexpr std::string_view kForceAlreadyRequested = "该运行代次已有强停请求，请查询原停止任务";
inline constexpr std::string_view kStopTaskEnded = "原停止任务已结束，未执行强停";
inline constexpr std::string_view kStopWaitEnded = "原正常停止等待已结束，未派发强停";
inline constexpr std::string_view kForceUnconfirmed = "强停结果未确认，请查询原停止任务，不要重新提交";

// What a force request carries: the requester's reply channel.
using ForceRequest = ombrel::OneshotSender<ActionResult<void>>;

// The one-shot force channel between the slot and the waiting stop. Its
// Notify wakes the stop when a request is delivered or the sending end goes;
// the stop may share it for its own events.
struct ForceChannel {
  std::mutex mutex;
  std::optional<ForceRequest> delivered;
  bool receiver_closed = false;
  bool sender_dropped = false;
  std::shared_ptr<ombrel::Notify> notify = std::make_shared<ombrel::Notify>();
};

// The slot's contents while a stop waits; `sender` is none once a request
// took it.
struct StopControl {
  core::Uuid instance_id;
  core::Uuid run_id;
  std::shared_ptr<ForceChannel> sender;
};

// The slot: at most one open force-stop control.
struct StopControlSlot {
  std::mutex mutex;
  std::shared_ptr<StopControl> control;
};

inline constexpr std::string_view kNoStopControlSlot = "stop control slot";

// The worker's slot among the call's parts; null when the worker handed
// none (a stop or a force request is then Internal kNoStopControlSlot).
std::shared_ptr<StopControlSlot> stop_control_slot(const ActionEnv& env);

// What the waiting stop holds. Dropping it closes the control (the slot
// becomes empty) and then drops the receiving end.
class StopWaitGuard {
 public:
  StopWaitGuard(StopControlSlot& slot, std::shared_ptr<ForceChannel> channel);
  StopWaitGuard(StopWaitGuard&& other) noexcept;
  StopWaitGuard& operator=(StopWaitGuard&&) = delete;
  ~StopWaitGuard();

  // The Notify of the force channel.
  ombrel::Notify& notify() const { return *channel_->notify; }
  // A delivered request, taken out; none while nothing was delivered.
  std::optional<ForceRequest> take_request();
  // Whether the sending end went without a request (nothing can come).
  bool closed_without_request() const;
  // No more requests are taken: the receiving end is closed, and a request
  // delivered too late is answered kStopWaitEnded.
  void release();

 private:
  StopControlSlot* slot_;
  std::shared_ptr<ForceChannel> channel_;
};

// Opens the control for the run; Internal kControlStillOpen when the slot
// is not empty.
ActionResult<StopWaitGuard> open_force_stop_control(StopControlSlot& slot, const core::Uuid& instance_id,
                                                    const core::Uuid& run_id);

// release() of the guard.
void release_stop_wait_guard(StopWaitGuard& guard);

// instance.forceStop: hands a request to the stop waiting for the run and
// waits for its answer, {"accepted": true} on success.
boost::asio::awaitable<ActionResult<core::json::Value>> request_force_stop(StopControlSlot& slot,
                                                                           core::Uuid instance_id,
                                                                           core::Uuid run_id);

}  // namespace vantreel::lifecycle
