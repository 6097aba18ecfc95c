/*
 * Lets code ask the host about tasks, report progress and learn of cancellation. send_task_request
 * queues a request together with a one-shot reply slot and waits. TaskTables::submit_task_request
 * numbers and encodes such a message and parks its slot in pending_, where deliver_task_reply
 * finds it again by the number. Calls registered in calls_ hold a cancel flag that
 * handle_task_cancel can set until release_task_call removes the entry. Progress reports have no
 * slot and get no answer.
 */
#include "ombrel/tasks.hpp"

#include "core/utf8.hpp"

namespace ombrel {

TaskError task_request_limit_error() {
  return TaskError{TaskErrorCode::ResourceExhausted, "Worker 待处理任务请求已达上限"};
}

TaskError task_channel_closed_error() {
  return TaskError{TaskErrorCode::Unavailable, "宿主任务通道已关闭；已发送请求的结果可能未知"};
}

// A full queue is refused at once; only the answer is awaited. The handle is taken by value
// because the coroutine must not depend on the caller's reference, such as the one
// request_host_task receives, once it is suspended.
Async<TaskResult> send_task_request(TaskHandle handle, TaskRequest request) {
  if (!handle.requests) co_return task_channel_closed_error();
  // (No structured bindings here: GCC 12 destroys them twice in coroutines.)
  auto slot = make_oneshot<TaskResult>();
  OneshotReceiver<TaskResult> answer = std::move(slot.second);
  auto sent = handle.requests->try_send(TaskRequestMessage{std::move(request), std::move(slot.first)});
  if (!sent) {
    co_return sent.error() == SendError::Full ? task_request_limit_error() : task_channel_closed_error();
  }
  auto result = co_await answer.wait();
  if (!result) co_return task_channel_closed_error();
  co_return std::move(*result);
}

Async<TaskResult> request_host_task(const TaskHandle& handle, std::string task_id) {
  return send_task_request(handle, task_request::Get{std::move(task_id)});
}

// The limit of 96 counts bytes, not characters. An empty or all-space phase fails because nothing
// in it is visible. With a total of 4 bytes, 4 transferred passes and 5 fails; without a total the
// count is not checked.
bool validate_task_progress(const TaskProgress& progress) {
  const std::string& phase = progress.phase;
  if (phase.size() > 96) return false;
  bool any_visible = false;
  for (std::size_t i = 0; i < phase.size();) {
    // An ill-formed sequence counts as one visible U+FFFD.
    const auto scalar = core::decode_utf8(phase, i);
    const char32_t c = scalar ? scalar->value : char32_t{0xFFFD};
    i += scalar ? scalar->length : core::utf8_ill_formed_length(phase, i);
    if (core::is_control(c)) return false;
    if (!core::is_unicode_space(c)) any_visible = true;
  }
  if (!any_visible) return false;
  if (progress.total_bytes && progress.bytes_transferred > *progress.total_bytes) return false;
  return true;
}

std::expected<void, TaskError> report_task_progress(const TaskHandle& handle, const std::string& task_id,
                                                    TaskProgress progress) {
  if (!handle.progress) {
    return std::unexpected(TaskError{TaskErrorCode::FailedPrecondition, "任务进度协议未协商或当前调用不拥有任务"});
  }
  if (task_id != handle.progress_task_id || !validate_task_progress(progress)) {
    return std::unexpected(TaskError{TaskErrorCode::InvalidArgument, "任务进度格式或所属任务不匹配"});
  }
  auto sent = handle.progress->try_send(plugin::TaskProgressFrame{task_id, std::move(progress)});
  // A full queue still counts as success: that update is dropped, and only a closed queue is
  // reported.
  if (!sent && sent.error() == SendError::Closed) return std::unexpected(task_channel_closed_error());
  return {};
}

bool is_cancellation_requested(const std::optional<CancelFlagReader>& flag) { return flag && flag->requested(); }

std::optional<std::string> TaskTables::submit_task_request(TaskRequestMessage message) {
  // The requester no longer waits, so neither a number nor a place in pending_ is spent on it.
  if (message.reply.closed()) return std::nullopt;
  if (pending_.size() >= kMaxPendingTaskRequests) {
    message.reply.send(task_request_limit_error());
    return std::nullopt;
  }
  // A number is used up even if encoding fails: when 7 cannot be encoded, the next request gets 8.
  const std::uint64_t sequence = ++last_sequence_;
  auto body = encode_plugin_frame(plugin::TaskRequestFrame{sequence, std::move(message.request)});
  if (!body) {
    message.reply.send(TaskError{TaskErrorCode::ResourceExhausted, "任务请求超出 IPC 帧大小上限，未发送"});
    return std::nullopt;
  }
  pending_.insert_or_assign(sequence, std::move(message.reply));
  return std::move(*body);
}

void TaskTables::deliver_task_reply(std::uint64_t sequence, TaskResult result) {
  auto it = pending_.find(sequence);
  if (it == pending_.end()) return;
  auto reply = std::move(it->second);
  // The entry goes before the reply is sent, so a second reply with the same number finds nothing
  // and is ignored.
  pending_.erase(it);
  reply.send(std::move(result));
}

std::expected<CancelFlagReader, Error> TaskTables::register_task_call(std::uint64_t sequence, std::string task_id,
                                                                      std::uint64_t generation) {
  // A repeated number leaves the first call's entry and its flag untouched.
  if (calls_.contains(sequence)) return std::unexpected(Error("协作任务调用序号重复"));
  auto [it, inserted] = calls_.emplace(sequence, CancellableCall{std::move(task_id), generation, CancelFlagWriter()});
  return it->second.flag.reader();
}

void TaskTables::handle_task_cancel(std::uint64_t sequence, const std::string& task_id, std::uint64_t generation) {
  auto it = calls_.find(sequence);
  if (it == calls_.end()) return;
  // The sequence alone is not enough: a cancel meant for another task or generation must not stop
  // this call.
  if (it->second.task_id != task_id || it->second.generation != generation) return;
  it->second.flag.set();
}

void TaskTables::release_task_call(std::uint64_t sequence) { calls_.erase(sequence); }

}  // namespace ombrel
