// Stop, kill, force stop, command stop and the deletes against the real
// Engine with the busybox test image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/strand.hpp>

#include "fixture.hpp"
#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/lifecycle/stop_control.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/terminal/journal_delete.hpp"

namespace vantreel::lifecycle {

using terminal::journal_generation_dir;

using operations::ExecutorCall;
using operations::instance_deleted_result;
using operations::run_lifecycle_task;

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls run on a strand, as the worker's tasks do.
template <class T>
std::future<T> spawn(boost::asio::awaitable<T> task) {
  // The future carries the task's result, or rethrows from get() what the coroutine threw. The
  // strand runs the task's handlers one at a time even though the pool may have several threads.
  return boost::asio::co_spawn(boost::asio::make_strand(runtime().workers()), std::move(task),
                               boost::asio::use_future);
}

// Wraps the result so that the spawned task's type can be default-constructed even when T itself
// cannot. The caller unwraps one extra level after get().
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// The stop-control slot of this process, as a worker has one.
std::shared_ptr<StopControlSlot> stops() {
  // One slot for the whole process, created on first use and shared by the tests. The executor and
  // request_force_stop must be given the same slot, or a force request would find no waiting stop.
  static const auto slot = std::make_shared<StopControlSlot>();
  return slot;
}

// Blocks until the task has its answer. The task string is the key in the ledger, so a second call
// with the same string in one state directory repeats a task rather than starting a new one.
ActionResult<Value> lifecycle(EngineStateDir& dir, std::string task, OperationKind kind, LifecycleRequest request) {
  return spawn(run_lifecycle_task(dir.context(), std::move(task), kind, std::move(request), {},
                                  lifecycle_executor(stops())))
      .get();
}

// For tests that must act while the stop is still waiting. This future does not wait for the task
// when it is destroyed, so call get() before reading what the task saved.
std::future<ActionResult<Value>> lifecycle_async(EngineStateDir& dir, std::string task, OperationKind kind,
                                                 LifecycleRequest request) {
  return spawn(run_lifecycle_task(dir.context(), std::move(task), kind, std::move(request), {},
                                  lifecycle_executor(stops())));
}

// Gives text for either outcome, because it is also streamed when a call succeeds that should have
// failed.
std::string error_of(const ActionResult<Value>& r) { return r ? r->dump() : r.error().message; }

// Engine events of one kind for the container since `since`.
int events_of(const std::string& id, long since, const std::string& event) {
  // The upper bound lies a second ahead, so docker keeps listening until then and ends by itself.
  // An event that arrives just after the call is still counted, at the price of a wait of about a
  // second.
  const std::string text = capture(docker() + "events --since " + std::to_string(since) + " --until " +
                                   std::to_string(::time(nullptr) + 1) + " --filter container=" + id +
                                   " --filter event=" + event + " --format '{{.Action}}'");
  int n = 0;
  // The format prints nothing but the action, so counting occurrences counts events:
  // "kill\nkill\n" gives 2 and empty output gives 0.
  for (std::size_t i = text.find(event); i != std::string::npos; i = text.find(event, i + 1)) ++n;
  return n;
}

// An instance of the busybox image, started; its container and run id.
struct Started {
  core::Uuid id = core::Uuid::v4();
  // Stays empty when the start failed or bound no container. A caller that needs the container
  // should check this before going on.
  std::string container;
  core::Uuid run_id;
};

// Writes the entry straight into the saved state, then starts it through the real lifecycle task.
// A failed start is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value.
Started start_instance(EngineStateDir& dir, std::vector<std::string> args) {
  Started s;
  Data data = dir.load();
  data.instances[s.id] = busybox_entry(s.id, std::move(args));
  dir.save(data);
  LifecycleRequest request{s.id, std::nullopt, {}};
  auto started = lifecycle(dir, "start-" + s.id.str(), OperationKind::Start, request);
  EXPECT_TRUE(started) << error_of(started);
  // Loaded again because the start wrote the binding and the run to the saved state; the copy
  // above was taken before it.
  Data after = dir.load();
  const Entry& entry = after.instances.at(s.id);
  if (entry.binding && entry.binding->container_id) s.container = *entry.binding->container_id;
  if (entry.instance.run) s.run_id = entry.instance.run->run_id;
  return s;
}

// Returns once a stop or restart has put its control in the slot, which is when a force request
// can find it. After 10 seconds it records a failure and returns, so the test still goes on.
void wait_for_open_control(StopControlSlot& slot) {
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    {
      // The stop sets the control from a worker thread. The lock ends with this block, before the
      // sleep, so polling does not keep the stop from taking the mutex.
      std::lock_guard lock(slot.mutex);
      if (slot.control) return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the stop never opened its control";
}

bool running(const std::string& id) { return inspect_json(id)["State"]["Running"] == true; }

// Gives up without a failure after 200 polls of 50 ms, about 10 seconds plus the inspect calls. A
// container that is still up then shows in the checks that follow.
void wait_exited(const std::string& id) {
  for (int i = 0; i < 200 && running(id); ++i) std::this_thread::sleep_for(50ms);
}

// An empty trap makes the shell ignore both signals, and the sleep it starts inherits that, so
// SIGKILL is what ends the run. The loop never reads its input either, so it also ignores a typed
// stop command.
constexpr const char* kIgnoresTerm = "trap '' TERM INT; while true; do sleep 1; done";

TEST(StopOnEngine, AForceRequestKillsAShellThatIgnoresTermWithinTheGrace) {
  EngineStateDir dir;
  const Started s = start_instance(dir, {"sh", "-c", kIgnoresTerm});
  ASSERT_FALSE(s.container.empty());
  const auto begun = Clock::now();
  // Runs in the background because the force request has to arrive while this stop is waiting out
  // the grace.
  auto stop = lifecycle_async(dir, "stop-1", OperationKind::Stop, LifecycleRequest{s.id, s.run_id, {}});
  wait_for_open_control(*stops());

  // Another run of the same instance is not the one waiting.
  auto other = spawn(request_force_stop(*stops(), s.id, core::Uuid::v4())).get();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ActionError::missing(std::string(kNoWaitingStop)));
  auto forced = spawn(request_force_stop(*stops(), s.id, s.run_id)).get();
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ(*forced, Value::parse(R"({"accepted":true})"));

  auto stopped = stop.get();
  ASSERT_TRUE(stopped) << error_of(stopped);
  // The unforced stop of the same shell takes at least 9 seconds, so ending sooner shows that the
  // force request cut the grace short.
  EXPECT_LT(Clock::now() - begun, 9s);
  EXPECT_EQ(stopped->value("stopMode", ""), "forced");
  EXPECT_EQ(stopped->value("state", ""), "exited");
  EXPECT_FALSE(running(s.container));
  Data after = dir.load();
  // An empty phase means the operation is settled. The ledger must then hold the very answer the
  // caller got; std::get would throw if it held an error instead.
  EXPECT_FALSE(after.operations.at("stop-1").phase);
  EXPECT_EQ(std::get<Value>(*after.operations.at("stop-1").result), *stopped);
  EXPECT_EQ(after.instances.at(s.id).manual_stop_run_id, s.run_id);
  // The stop has ended: nothing waits any more.
  auto late = spawn(request_force_stop(*stops(), s.id, s.run_id)).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ActionError::missing(std::string(kNoWaitingStop)));
  // The same task again is answered from the ledger.
  auto again = lifecycle(dir, "stop-1", OperationKind::Stop, LifecycleRequest{s.id, s.run_id, {}});
  EXPECT_EQ(again, stopped);
}

TEST(StopOnEngine, WithoutForceTheShellEndsAfterTheGraceAsExited) {
  EngineStateDir dir;
  const Started s = start_instance(dir, {"sh", "-c", kIgnoresTerm});
  const auto begun = Clock::now();
  auto stopped = lifecycle(dir, "stop-1", OperationKind::Stop, LifecycleRequest{s.id, s.run_id, {}});
  ASSERT_TRUE(stopped) << error_of(stopped);
  // The shell ignores SIGTERM, so the run cannot end before the grace is over. The mode is still
  // "exited": "forced" is the answer to a force request or a kill, not to a grace that ran out.
  EXPECT_GE(Clock::now() - begun, 9s);
  EXPECT_EQ(stopped->value("stopMode", ""), "exited");
  EXPECT_FALSE(running(s.container));
  // A stop of the ended run sends nothing and answers at once.
  const auto again_begun = Clock::now();
  auto again = lifecycle(dir, "stop-2", OperationKind::Stop, LifecycleRequest{s.id, s.run_id, {}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(again->value("stopMode", ""), "exited");
  // Well below the grace, so a second stop that waited it out again would fail here.
  EXPECT_LT(Clock::now() - again_begun, 5s);
}

TEST(StopOnEngine, ARestartStartsANewGenerationAndAForcedOneDoesNot) {
  EngineStateDir dir;
  // With exec, sleep replaces the shell as process 1 of the container. The kernel does not apply a
  // signal's default action to process 1, so SIGTERM without a handler does nothing and the
  // restart has to wait.
  const Started s = start_instance(dir, {"sh", "-c", "exec sleep 120"});
  // sleep as the main process ends on SIGTERM only by the grace; force it.
  auto restart = lifecycle_async(dir, "restart-1", OperationKind::Restart, LifecycleRequest{s.id, s.run_id, {}});
  wait_for_open_control(*stops());
  auto forced = spawn(request_force_stop(*stops(), s.id, s.run_id)).get();
  ASSERT_TRUE(forced) << forced.error().message;
  auto restarted = restart.get();
  // A forced restart answers with an error although the stop worked: the old run was ended and no
  // new one was started, and the message says so.
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), ActionError::unavailable("原代次已立即终止，未自动启动；请按需重新启动"));
  EXPECT_FALSE(running(s.container));

  // Restarting the ended run starts it again without a stop request.
  auto again = lifecycle(dir, "restart-2", OperationKind::Restart, LifecycleRequest{s.id, s.run_id, {}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(again->value("state", ""), "running");
  // A new run id in the same container: the restart reuses the container that the first start
  // made, and only the run changes.
  EXPECT_NE((*again)["run"]["runId"], s.run_id.str());
  EXPECT_TRUE(running(s.container));
}

TEST(KillOnEngine, AKillIsSentOnceAndItsRepeatIsAnsweredFromTheLedger) {
  EngineStateDir dir;
  // Event times are compared in whole seconds here, so the window opens a second early to be sure
  // it covers the start.
  const long since = ::time(nullptr) - 1;
  const Started s = start_instance(dir, {"sh", "-c", "exec sleep 120"});
  const LifecycleRequest request{s.id, s.run_id, {}};
  auto killed = lifecycle(dir, "kill-1", OperationKind::Kill, request);
  ASSERT_TRUE(killed) << error_of(killed);
  EXPECT_EQ(killed->value("stopMode", ""), "forced");
  EXPECT_EQ(killed->value("state", ""), "exited");
  Data after = dir.load();
  EXPECT_FALSE(after.operations.at("kill-1").phase);
  EXPECT_EQ(after.instances.at(s.id).manual_stop_run_id, s.run_id);

  auto again = lifecycle(dir, "kill-1", OperationKind::Kill, request);
  EXPECT_EQ(again, killed);
  // A new kill of the ended run is refused before anything is written.
  auto other = lifecycle(dir, "kill-2", OperationKind::Kill, request);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ActionError::missing("原运行已退出或切换代次，未发送控制"));
  // Leaves time for a kill sent by the repeat or by the refused request to show up. The single
  // event counted below has to cover all three calls.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(events_of(s.container, since, "kill"), 1);
}

TEST(CommandStopOnEngine, ExitTypedIntoTheShellEndsTheRunAsExited) {
  EngineStateDir dir;
  const long since = ::time(nullptr) - 1;
  // A bare shell stays up reading its terminal. The newline in the stop input matters, because the
  // shell acts on the line only once it is complete.
  const Started s = start_instance(dir, {"sh"});
  ASSERT_TRUE(running(s.container));
  auto stopped = lifecycle(dir, "stop-1", OperationKind::Stop, LifecycleRequest{s.id, s.run_id, "exit\n"});
  ASSERT_TRUE(stopped) << error_of(stopped);
  EXPECT_EQ(stopped->value("stopMode", ""), "exited");
  EXPECT_EQ((*stopped)["run"]["exitCode"], 0);
  Data after = dir.load();
  EXPECT_FALSE(after.operations.at("stop-1").phase);
  // Docker also reports a kill event for the signal an ordinary stop sends, so zero shows that the
  // typed command alone ended the run.
  EXPECT_EQ(events_of(s.container, since, "kill"), 0);
}

TEST(CommandStopOnEngine, AnIgnoredCommandTimesOutAfterThirtySecondsWithoutAKill) {
  EngineStateDir dir;
  const long since = ::time(nullptr) - 1;
  const Started s = start_instance(dir, {"sh", "-c", kIgnoresTerm});
  const auto begun = Clock::now();
  auto stopped = lifecycle(dir, "stop-1", OperationKind::Stop, LifecycleRequest{s.id, s.run_id, "exit\n"});
  ASSERT_FALSE(stopped);
  // One second under the thirty-second wait, to leave room for timing. The shell never reads the
  // command, so only the timeout can end this task.
  EXPECT_GE(Clock::now() - begun, 29s);
  EXPECT_EQ(stopped.error(), ActionError::unavailable(
                                 "等待原 Docker 运行代次退出超时；未重发停止命令或自动强停，请核对原任务及实例状态"));
  EXPECT_TRUE(running(s.container));
  Data after = dir.load();
  const Operation& op = after.operations.at("stop-1");
  // A timeout settles the task as well: the phase is cleared and the error becomes its recorded
  // result, while the container keeps running.
  EXPECT_FALSE(op.phase);
  ASSERT_TRUE(op.result);
  EXPECT_EQ(std::get<ActionError>(*op.result), stopped.error());
  EXPECT_EQ(events_of(s.container, since, "kill"), 0);
}

TEST(CommandStopOnEngine, AForceRequestDuringTheWaitKillsOnceAndAnswersForced) {
  EngineStateDir dir;
  const long since = ::time(nullptr) - 1;
  const Started s = start_instance(dir, {"sh", "-c", kIgnoresTerm});
  const auto begun = Clock::now();
  auto stop = lifecycle_async(dir, "stop-1", OperationKind::Stop, LifecycleRequest{s.id, s.run_id, "q"});
  wait_for_open_control(*stops());
  // Wait until the intent is saved: the force request then meets the wait.
  for (int i = 0; i < 200 && dir.load().operations.at("stop-1").phase == std::nullopt; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto forced = spawn(request_force_stop(*stops(), s.id, s.run_id)).get();
  ASSERT_TRUE(forced) << forced.error().message;
  auto stopped = stop.get();
  ASSERT_TRUE(stopped) << error_of(stopped);
  EXPECT_EQ(stopped->value("stopMode", ""), "forced");
  // Below the thirty-second timeout of a command stop, so it was the force request that ended the
  // wait.
  EXPECT_LT(Clock::now() - begun, 20s);
  EXPECT_EQ(events_of(s.container, since, "kill"), 1);
}

TEST(CommandStopOnEngine, APausedRunIsRefusedBeforeAnythingIsSaved) {
  EngineStateDir dir;
  const Started s = start_instance(dir, {"sh", "-c", "exec sleep 120"});
  capture(docker() + "pause " + s.container);
  auto stopped = lifecycle(dir, "stop-1", OperationKind::Stop, LifecycleRequest{s.id, s.run_id, "exit\n"});
  // Unpaused before the first assertion, so that a failed check cannot leave the container paused.
  capture(docker() + "unpause " + s.container);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            ActionError::unavailable("Docker 主终端当前不可写（容器未运行或已暂停），未发送停止命令"));
  // The task is in the ledger, or at() would throw, but no open phase remains that a later task
  // would have to wait for.
  EXPECT_FALSE(dir.load().operations.at("stop-1").phase);
}

// A journal generation as the terminal writes it (ended head, ring, lock file).
void write_generation(const fs::path& dir) {
  ::mkdir(dir.c_str(), 0700);
  // The mode is set after the file is written, so it is exactly 0600 whatever the umask of the
  // process is.
  auto file = [&](const char* name, const std::string& content) {
    { std::ofstream(dir / name, std::ios::binary) << content; }
    ::chmod((dir / name).c_str(), 0600);
  };
  file("ring", "");
  file("writer.lock", "");
  std::string head("ZTJ1", 4);
  // The length is passed because the bytes contain zeros; without it the string would end after
  // the first byte. The finished head has 4 + 8 + 4 + 4 = 20 bytes.
  head += std::string("\x01\0\0\0\0\0\0\0", 8);
  head += std::string("\x01\0\0\0", 4);
  head += std::string(4, '\0');
  file("head", head);
}

TEST(DeleteOnEngine, DeleteOwnedRemovesTheJournalsTheContainerAndTheEntry) {
  EngineStateDir dir;
  const Started s = start_instance(dir, {"sh", "-c", "exit 0"});
  wait_exited(s.container);
  // The path is built from the recorded run id, so this journal belongs to a known run. The stray
  // one below gets a random id that no run has.
  const fs::path journal = journal_generation_dir(dir.context()->paths.terminal_dir, s.id, s.run_id);
  write_generation(journal);

  // A stray directory of this instance: refused, nothing removed.
  const fs::path stray = journal_generation_dir(dir.context()->paths.terminal_dir, s.id, core::Uuid::v4());
  write_generation(stray);
  auto refused = lifecycle(dir, "owned-1", OperationKind::DeleteOwned, LifecycleRequest{s.id, std::nullopt, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ActionError::unknown("发现没有原运行记录的终端目录，已保留"));
  // One unknown directory stops the whole delete: even the journal of the recorded run is kept,
  // along with the container and the entry.
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(dir.containers().size(), 1u);
  EXPECT_TRUE(dir.load().instances.contains(s.id));
  fs::remove_all(stray);

  // A fresh task id, since a repeated one can be answered from the ledger instead of being tried
  // again.
  auto deleted = lifecycle(dir, "owned-2", OperationKind::DeleteOwned, LifecycleRequest{s.id, std::nullopt, {}});
  ASSERT_TRUE(deleted) << error_of(deleted);
  EXPECT_EQ(*deleted, Value::parse(R"({"containerRemoved":true,"deleted":true,"instanceId":")" + s.id.str() +
                                   R"(","journalDirectoriesRemoved":1})"));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(dir.containers().empty());
  Data after = dir.load();
  EXPECT_FALSE(after.instances.contains(s.id));
  EXPECT_EQ(std::get<Value>(*after.operations.at("owned-2").result), *deleted);
}

TEST(DeleteOnEngine, DeleteRemovesAStoppedContainerAndKeepsTheJournals) {
  EngineStateDir dir;
  const Started s = start_instance(dir, {"sh", "-c", "exit 0"});
  wait_exited(s.container);
  const fs::path journal = journal_generation_dir(dir.context()->paths.terminal_dir, s.id, s.run_id);
  write_generation(journal);
  auto deleted = lifecycle(dir, "delete-1", OperationKind::Delete, LifecycleRequest{s.id, std::nullopt, {}});
  ASSERT_TRUE(deleted) << error_of(deleted);
  EXPECT_EQ(*deleted, instance_deleted_result(s.id));
  EXPECT_TRUE(dir.containers().empty());
  // This is where the plain delete differs from DeleteOwned, which removes the journal of the
  // recorded run too.
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_FALSE(dir.load().instances.contains(s.id));
}

TEST(DeleteOnEngine, ARunningContainerIsKeptByEveryDelete) {
  EngineStateDir dir;
  const Started s = start_instance(dir, {"sh", "-c", "exec sleep 120"});
  struct Case {
    OperationKind kind;
    ActionError error;
  };
  const Case cases[] = {
      {OperationKind::Delete, ActionError::invalid("只能删除已确认停止的自有容器")},
      {OperationKind::DeleteOwned, ActionError::invalid("只允许清理已确认停止的 Docker 实例")},
      {OperationKind::DeleteKeepData,
       ActionError::unavailable("此实例已有容器或未决容器归属，无法保证保留可写层；未删除实例、容器或数据")},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives the tasks separate ids, delete-1 to delete-3, so a refusal cannot come
    // from the ledger entry of the case before.
    auto deleted = lifecycle(dir, "delete-" + std::to_string(++n), c.kind, LifecycleRequest{s.id, std::nullopt, {}});
    ASSERT_FALSE(deleted) << error_of(deleted);
    EXPECT_EQ(deleted.error(), c.error);
  }
  EXPECT_TRUE(running(s.container));
  Data after = dir.load();
  EXPECT_TRUE(after.instances.contains(s.id));
  // A refusal must leave no operation open, because an open one would block later tasks of this
  // instance.
  for (const auto& item : after.operations) EXPECT_FALSE(item.second.phase) << item.first;
}

// The mount checks read the container as admission inspected it; the recipe
// never mounts volumes, so the Engine's inspection of the stopped container
// is given one (and, in the other case, loses its mount list).
TEST(DeleteOnEngine, DeleteOwnedRefusesMountsItCannotVouchFor) {
  EngineStateDir dir;
  const Started s = start_instance(dir, {"sh", "-c", "exit 0"});
  wait_exited(s.container);
  const fs::path journal = journal_generation_dir(dir.context()->paths.terminal_dir, s.id, s.run_id);
  write_generation(journal);

  const Data bound = dir.load();
  auto checked = *spawn(as_optional(check_owner_socket_binding(*dir.context(), bound.engine))).get();
  ASSERT_TRUE(checked) << checked.error().message;
  // Refers into checked, which therefore has to outlive the loop below.
  const engine::EngineClient& frozen = checked->client;
  auto inspected = spawn(engine::inspect_container(frozen, s.container)).get();
  ASSERT_TRUE(inspected);
  // Both cases are copies of the real inspection, so the mount list is the only thing that differs
  // from a container that may be deleted.
  engine::InspectedContainer foreign = *inspected;
  engine::InspectMount volume;
  volume.type = "volume";
  volume.source = "/var/lib/docker/volumes/zelk-data/_data";
  volume.destination = "/data";
  foreign.mounts = std::vector<engine::InspectMount>{volume};
  engine::InspectedContainer unlisted = *inspected;
  // A missing list is not an empty one: empty says there are no mounts, missing says nothing, so
  // the delete has to refuse.
  unlisted.mounts.reset();
  struct Case {
    engine::InspectedContainer container;
    ActionError error;
  };
  const Case cases[] = {
      {foreign, ActionError::unavailable(
                    "容器挂载 /var/lib/docker/volumes/zelk-data/_data 的数据归属无法核实；未删除容器或实例")},
      {unlisted, ActionError::unknown("Engine 未提供挂载清单，不能确认全部 Docker 数据的归属")},
  };
  for (const Case& c : cases) {
    // The executor is called directly here so that it can be handed an altered inspection. The
    // test therefore takes the operations lock and loads the state itself; the lock is released at
    // the end of each pass.
    auto lock = acquire_operations_lock(dir.context()->paths);
    ASSERT_TRUE(lock);
    Data data = dir.load();
    const std::string task = "owned";
    const std::string engine_id;
    const LifecycleRequest request{s.id, std::nullopt, {}};
    const std::optional<engine::InspectedContainer> admitted = c.container;
    ExecutorCall call{*dir.context(), *lock, data, frozen, engine_id, task, request, OperationKind::DeleteOwned,
                      admitted};
    auto deleted = spawn(execute_lifecycle_operation(call, stops())).get();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), c.error);
    // Checks the copy handed to the executor, which would show a removal even if it had not been
    // saved.
    EXPECT_TRUE(data.instances.contains(s.id));
  }
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(dir.containers().size(), 1u);
}

}  // namespace
}  // namespace vantreel::lifecycle
