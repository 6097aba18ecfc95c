// Cooperative tasks: task requests to the host, task progress, and the
// cancellation of calls by the host.
//
// Call tasks reach the run loop only through two bounded queues, and never
// wait for room: a full request queue is an immediate refusal, a full
// progress queue drops the report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ombrel/async.hpp"
#include "ombrel/frames.hpp"

namespace ombrel {

struct TaskRequestMessage {
  TaskRequest request;
  OneshotSender<TaskResult> reply;
};
using TaskRequestQueue = BoundedQueue<TaskRequestMessage>;
using TaskProgressQueue = BoundedQueue<plugin::TaskProgressFrame>;

inline constexpr std::size_t kTaskRequestQueueCapacity = 64;
inline constexpr std::size_t kMaxPendingTaskRequests = 64;
inline constexpr std::size_t kTaskProgressQueueCapacity = 8;

// What a call task holds to talk to the host about tasks.
struct TaskHandle {
  std::shared_ptr<TaskRequestQueue> requests;
  // Present for a call with a task id while task progress is enabled.
  std::shared_ptr<TaskProgressQueue> progress;
  std::string progress_task_id;
};

TaskError task_request_limit_error();
TaskError task_channel_closed_error();

// Sends any task request and awaits the host's answer (or the kit's refusal).
Async<TaskResult> send_task_request(TaskHandle handle, TaskRequest request);
// Sends get {taskId}.
Async<TaskResult> request_host_task(const TaskHandle& handle, std::string task_id);

bool validate_task_progress(const TaskProgress& progress);
std::expected<void, TaskError> report_task_progress(const TaskHandle& handle, const std::string& task_id,
                                                    TaskProgress progress);

// Whether the host asked to cancel the call's task; false without a flag.
bool is_cancellation_requested(const std::optional<CancelFlagReader>& flag);

// The run loop's tables: pending task requests and cancellable calls. Used by
// the run loop alone.
class TaskTables {
 public:
  // The encoded "taskRequest" frame to write, or none.
  std::optional<std::string> submit_task_request(TaskRequestMessage message);
  void deliver_task_reply(std::uint64_t sequence, TaskResult result);
  std::expected<CancelFlagReader, Error> register_task_call(std::uint64_t sequence, std::string task_id,
                                                            std::uint64_t generation);
  void handle_task_cancel(std::uint64_t sequence, const std::string& task_id, std::uint64_t generation);
  void release_task_call(std::uint64_t sequence);
  // Drops every pending request: their requesters get the closed-channel error.
  void drop_pending() { pending_.clear(); }
  void drop_calls() { calls_.clear(); }

  std::size_t pending() const { return pending_.size(); }
  std::uint64_t last_sequence() const { return last_sequence_; }

 private:
  struct CancellableCall {
    std::string task_id;
    std::uint64_t generation;
    CancelFlagWriter flag;
  };
  std::map<std::uint64_t, OneshotSender<TaskResult>> pending_;
  std::uint64_t last_sequence_ = 0;
  std::map<std::uint64_t, CancellableCall> calls_;
};

}  // namespace ombrel
