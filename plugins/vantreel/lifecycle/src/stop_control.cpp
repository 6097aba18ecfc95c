/*
 * Lets a second caller turn a waiting stop into a forced one. Opening a control puts the channel's
 * single sender into the slot and gives the stopping side a guard on the same channel.
 * request_force_stop takes that sender, leaves a request in the channel, wakes the guard's side
 * and awaits the reply. The slot's mutex and the channel's mutex are locked one after the other
 * here, not nested, and requests are answered outside both.
 */
#include "vantreel/lifecycle/stop_control.hpp"

#include <string>
#include <utility>

namespace vantreel::lifecycle {

namespace asio = boost::asio;

std::shared_ptr<StopControlSlot> stop_control_slot(const ActionEnv& env) {
  return env.parts ? env.parts->find<StopControlSlot>() : nullptr;
}

StopWaitGuard::StopWaitGuard(StopControlSlot& slot, std::shared_ptr<ForceChannel> channel)
    : slot_(&slot), channel_(std::move(channel)) {}

// The moved-from guard keeps a null slot, which makes its destructor do nothing; the slot is
// cleared once, by the last owner.
StopWaitGuard::StopWaitGuard(StopWaitGuard&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), channel_(std::move(other.channel_)) {}

StopWaitGuard::~StopWaitGuard() {
  if (slot_ == nullptr) return;
  std::shared_ptr<StopControl> old;
  {
    std::lock_guard lock(slot_->mutex);
    old = std::move(slot_->control);
    slot_->control.reset();
  }
  // The sender is gone if a force request has already taken it; then there is no dropped sender to
  // report.
  if (old && old->sender) {
    {
      std::lock_guard lock(old->sender->mutex);
      old->sender->sender_dropped = true;
    }
    old->sender->notify->notify();
  }
  // The receiving end goes; a request still held is dropped with it, and its
  // requester sees the reply channel close without an answer.
  std::optional<ForceRequest> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    // A requester that took the sender but has not delivered yet finds this flag and answers
    // kStopTaskEnded.
    channel_->receiver_closed = true;
    dropped = std::move(channel_->delivered);
    channel_->delivered.reset();
  }
}

std::optional<ForceRequest> StopWaitGuard::take_request() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->receiver_closed || !channel_->delivered) return std::nullopt;
  std::optional<ForceRequest> out = std::move(channel_->delivered);
  channel_->delivered.reset();
  return out;
}

bool StopWaitGuard::closed_without_request() const {
  std::lock_guard lock(channel_->mutex);
  // A request delivered before the sender went still counts, so it is taken first.
  return channel_->sender_dropped && !channel_->delivered;
}

// Ends the receiving side with an answer for a late request, while the control stays in the slot
// until the guard is destroyed. A second call returns at once.
void StopWaitGuard::release() {
  std::optional<ForceRequest> late;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_closed) return;
    channel_->receiver_closed = true;
    late = std::move(channel_->delivered);
    channel_->delivered.reset();
  }
  if (late) late->send(std::unexpected(ActionError::missing(std::string(kStopWaitEnded))));
}

ActionResult<StopWaitGuard> open_force_stop_control(StopControlSlot& slot, const core::Uuid& instance_id,
                                                    const core::Uuid& run_id) {
  auto channel = std::make_shared<ForceChannel>();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.control) return std::unexpected(ActionError::internal(std::string(kControlStillOpen)));
    slot.control = std::make_shared<StopControl>(StopControl{instance_id, run_id, channel});
  }
  return StopWaitGuard(slot, std::move(channel));
}

void release_stop_wait_guard(StopWaitGuard& guard) { guard.release(); }

asio::awaitable<ActionResult<core::json::Value>> request_force_stop(StopControlSlot& slot, core::Uuid instance_id,
                                                                    core::Uuid run_id) {
  std::shared_ptr<ForceChannel> channel;
  {
    std::lock_guard lock(slot.mutex);
    const auto& open = slot.control;
    if (!open || open->instance_id != instance_id || open->run_id != run_id) {
      co_return std::unexpected(ActionError::missing(std::string(kNoWaitingStop)));
    }
    if (!open->sender) co_return std::unexpected(ActionError::unavailable(std::string(kForceAlreadyRequested)));
    // The control stays without its sender, so a second request for the same run gets
    // kForceAlreadyRequested instead of kNoWaitingStop.
    channel = std::move(open->sender);
    open->sender.reset();
  }
  auto reply = ombrel::make_oneshot<ActionResult<void>>();
  {
    std::lock_guard lock(channel->mutex);
    if (channel->receiver_closed) co_return std::unexpected(ActionError::missing(std::string(kStopTaskEnded)));
    channel->delivered.emplace(std::move(reply.first));
  }
  channel->notify->notify();
  std::optional<ActionResult<void>> answer = co_await reply.second.wait();
  // The reply channel closed unanswered, so whether the kill happened is unknown.
  if (!answer) co_return std::unexpected(ActionError::unknown(std::string(kForceUnconfirmed)));
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  core::json::Value out = core::json::Value::object();
  out["accepted"] = true;
  co_return out;
}

}  // namespace vantreel::lifecycle
