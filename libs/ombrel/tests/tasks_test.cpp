// The run loop's task tables and the call side of task requests and progress.
#include <gtest/gtest.h>

#include "ombrel/tasks.hpp"
#include "ombrel_testing/runtime.hpp"

namespace {

using namespace ombrel;
using namespace std::chrono_literals;

using ombrel::testing::run_async;

// Builds a Get message that carries the sending half of a oneshot and leaves the receiving half in
// `keep`. The caller's slot must outlive the request: once the receiver is destroyed, the tables
// treat the requester as gone.
TaskRequestMessage get(std::string id, std::optional<OneshotReceiver<TaskResult>>& keep) {
  auto pair = make_oneshot<TaskResult>();
      auto tx = std::move(pair.first);
      auto rx = std::move(pair.second);
  keep.emplace(std::move(rx));
  return TaskRequestMessage{task_request::Get{std::move(id)}, std::move(tx)};
}

TEST(TaskTables, SequencesLimitsAndReplies) {
  run_async([]() -> Async<void> {
    TaskTables tables;
    // Sized up front so that each request has its own slot, which keeps its receiver alive until
    // the test ends.
    std::vector<std::optional<OneshotReceiver<TaskResult>>> waiting(70);
    EXPECT_EQ(tables.submit_task_request(get("a", waiting[0])),
              R"({"type":"taskRequest","sequence":1,"request":{"type":"get","taskId":"a"}})");
    // A requester that gave up uses no sequence.
    {
      std::optional<OneshotReceiver<TaskResult>> dropped;
      auto message = get("gone", dropped);
      dropped.reset();
      EXPECT_FALSE(tables.submit_task_request(std::move(message)));
    }
    // Sequences 2 to 64. Together with request 1 they make 64 pending; had the dropped request
    // taken a number, the last sequence would read 65.
    for (int i = 1; i < 64; ++i) EXPECT_TRUE(tables.submit_task_request(get("b", waiting[i])));
    EXPECT_EQ(tables.last_sequence(), 64u);
    // The 65th pending request yields no frame, but its error still arrives through the reply
    // slot, so the requester isn't left waiting.
    EXPECT_FALSE(tables.submit_task_request(get("c", waiting[64])));
    auto refused = co_await waiting[64]->wait();
    EXPECT_EQ(std::get<TaskError>(*refused).message, "Worker 待处理任务请求已达上限");
    EXPECT_EQ(tables.last_sequence(), 64u);

    // No request has sequence 999, so this reply must change nothing. The reply to 1 then
    // completes the first request and brings the pending count from 64 to 63, making room for the
    // submissions below.
    tables.deliver_task_reply(999, TaskError{TaskErrorCode::NotFound, "x"});
    tables.deliver_task_reply(1, TaskError{TaskErrorCode::Conflict, "冲突"});
    auto answer = co_await waiting[0]->wait();
    EXPECT_EQ(std::get<TaskError>(*answer).code, TaskErrorCode::Conflict);
    // A request too large for a frame is refused and uses up its sequence.
    auto pair = make_oneshot<TaskResult>();
      auto tx = std::move(pair.first);
      auto rx = std::move(pair.second);
    // The string alone is 4 MiB before its quotes and the surrounding JSON are added.
    EXPECT_FALSE(tables.submit_task_request(
        TaskRequestMessage{task_request::Submit{"a", "r", Value(std::string(4'194'304, 'x'))}, std::move(tx)}));
    auto oversize = co_await rx.wait();
    EXPECT_EQ(std::get<TaskError>(*oversize).message, "任务请求超出 IPC 帧大小上限，未发送");
    EXPECT_EQ(tables.last_sequence(), 65u);
    // Accepted only because the oversized request left no pending entry: 63 were waiting, and this
    // one makes 64 again.
    EXPECT_TRUE(tables.submit_task_request(get("d", waiting[65])));

    // The end of the run: pending requesters learn the channel closed.
    tables.drop_pending();
    const TaskHandle no_queue;
    auto closed_now = co_await request_host_task(no_queue, "x");
    EXPECT_EQ(std::get<TaskError>(closed_now).message,
              "宿主任务通道已关闭；已发送请求的结果可能未知");
    // This request was sent as sequence 3 and never answered. Its wait ends with an empty
    // optional, not with a TaskError.
    auto closed = co_await waiting[2]->wait();
    EXPECT_FALSE(closed) << "the reply slot closes without a value";
  });
}

TEST(TaskTables, RequestQueueIsNeverWaitedOn) {
  run_async([]() -> Async<void> {
    TaskHandle handle{std::make_shared<TaskRequestQueue>(kTaskRequestQueueCapacity), nullptr, ""};
    std::vector<OneshotReceiver<TaskResult>> keep;
    // Nothing receives from this queue, so it stays full. Keeping the receivers means every queued
    // message still has a live requester.
    for (std::size_t i = 0; i < kTaskRequestQueueCapacity; ++i) {
      auto pair = make_oneshot<TaskResult>();
      auto tx = std::move(pair.first);
      auto rx = std::move(pair.second);
      keep.push_back(std::move(rx));
      EXPECT_TRUE(handle.requests->try_send(TaskRequestMessage{task_request::Get{"t"}, std::move(tx)}));
    }
    // If the call waited for space instead of failing at once, the test would hang here.
    auto full = co_await request_host_task(handle, "t");
    EXPECT_EQ(std::get<TaskError>(full).message, "Worker 待处理任务请求已达上限");
    handle.requests->close_receiver();
    auto closed = co_await request_host_task(handle, "t");
    EXPECT_EQ(std::get<TaskError>(closed).code, TaskErrorCode::Unavailable);
  });
}

TEST(TaskTables, CancellableCalls) {
  run_async([]() -> Async<void> {
    TaskTables tables;
    auto flag = tables.register_task_call(3, "T", 5);
    EXPECT_TRUE(flag.has_value());
    // EXPECT_TRUE doesn't stop the test, and the ASSERT macros use a plain return, which a
    // coroutine can't contain. This check protects the dereference below.
    if (!flag) co_return;
    EXPECT_EQ(tables.register_task_call(3, "T", 5).error().message(), "协作任务调用序号重复");
    std::optional<CancelFlagReader> reader = *flag;
    // Each of these three cancels differs from the registration in one value: the last number, the
    // case of the task id, then the sequence. All three values must match before the flag is set.
    tables.handle_task_cancel(3, "T", 6);
    tables.handle_task_cancel(3, "t", 5);
    tables.handle_task_cancel(4, "T", 5);
    EXPECT_FALSE(is_cancellation_requested(reader));
    tables.handle_task_cancel(3, "T", 5);
    EXPECT_TRUE(is_cancellation_requested(reader));
    // A repeated cancel is harmless and leaves the flag set.
    tables.handle_task_cancel(3, "T", 5);
    EXPECT_TRUE(is_cancellation_requested(reader));
    EXPECT_FALSE(is_cancellation_requested(std::nullopt));

    auto other = tables.register_task_call(8, "U", 1);
    tables.release_task_call(8);
    // The wait returns false when the flag closes without a request, so a waiting call can tell
    // release from cancellation.
    auto released = co_await other->wait_requested();
    EXPECT_FALSE(released) << "releasing the call closes its flag";
    EXPECT_TRUE(tables.register_task_call(8, "U", 1)) << "a released sequence may be registered again";
  });
}

TEST(TaskProgress, Validation) {
  // The cases sit on the limits: a phase of 96 ASCII characters passes and 97 fails, and 10 of 10
  // passes while 11 of 10 fails. Without a total, the count has nothing to exceed, so 99 passes.
  const std::pair<TaskProgress, bool> cases[] = {
      {{"下载", 5, 10, std::nullopt}, true},
      {{"x", 99, std::nullopt, std::nullopt}, true},
      {{std::string(96, 'p'), 0, std::nullopt, std::nullopt}, true},
      {{std::string(97, 'p'), 0, std::nullopt, std::nullopt}, false},
      {{"", 0, std::nullopt, std::nullopt}, false},
      {{" \t ", 0, std::nullopt, std::nullopt}, false},
      {{"\xE3\x80\x80", 0, std::nullopt, std::nullopt}, false},  // ideographic space only
      {{"a\nb", 0, std::nullopt, std::nullopt}, false},
      {{"a\x7f", 0, std::nullopt, std::nullopt}, false},
      {{"a\xC2\x85", 0, std::nullopt, std::nullopt}, false},  // U+0085
      {{"x", 11, 10, std::nullopt}, false},
      {{"x", 10, 10, 3}, true},
  };
  for (const auto& [progress, ok] : cases) EXPECT_EQ(validate_task_progress(progress), ok) << progress.phase;
}

TEST(TaskProgress, ReportsAreDroppedWhenTheQueueIsFull) {
  TaskHandle handle{nullptr, std::make_shared<TaskProgressQueue>(kTaskProgressQueueCapacity), "T"};
  const TaskProgress p{"p", 1, std::nullopt, std::nullopt};
  // The queue holds 8, yet the ninth report also returns success: a full queue discards progress
  // without telling the caller.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(report_task_progress(handle, "T", p)) << i;
  EXPECT_EQ(handle.progress->size(), 8u);
  // The queue is still full here, but a report for a task other than the handle's own is an error,
  // not a silent drop.
  EXPECT_EQ(report_task_progress(handle, "U", p).error().message, "任务进度格式或所属任务不匹配");
  handle.progress->close_receiver();
  // Unlike a full queue, a closed one is reported to the caller.
  EXPECT_EQ(report_task_progress(handle, "T", p).error().message, "宿主任务通道已关闭；已发送请求的结果可能未知");
  EXPECT_EQ(report_task_progress(TaskHandle{}, "T", p).error().message, "任务进度协议未协商或当前调用不拥有任务");
}

}  // namespace
