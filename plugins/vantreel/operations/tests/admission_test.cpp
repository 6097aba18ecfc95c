// Admission, task queries and pruning on roads that never reach the Engine:
// the context's socket is a path where no Engine listens, so any Engine
// request would fail the call.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>


#include "core/digest.hpp"
#include "core/time.hpp"
#include "fixture.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/operations/settlement.hpp"

namespace vantreel::operations {
namespace {

using core::json::Value;
using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kNoEngine = "/nonexistent/vantreel-test/docker.sock";

// Plays the host's side of task requests: a scripted answer (and delay) per task id.
struct ScriptedHost {
  struct Reply {
    ombrel::TaskResult result;
    std::chrono::milliseconds delay{0};
  };
  std::map<std::string, Reply> replies;
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  // Requests go into this queue and the server thread takes them out; a test passes the handle on
  // to the code under test.
  ombrel::TaskHandle handle{std::make_shared<ombrel::TaskRequestQueue>(64), nullptr, {}};

  // Atomic because the destructor sets it on the test's thread while the server thread reads it.
  std::atomic<bool> stop{false};
  std::thread server;

  // Answers on a thread of its own, one request at a time, as they come.
  void serve() {
    // The thread reads replies without a lock, so a test fills the map before it calls serve() and
    // leaves it alone afterwards.
    server = std::thread([this] {
      while (!stop) {
        std::optional<ombrel::TaskRequestMessage> next = handle.requests->try_recv();
        if (!next) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        ombrel::TaskRequestMessage& message = *next;
        // Counts each request taken from the queue, also those for ids without a script.
        ++*asked;
        const auto& get = std::get<ombrel::task_request::Get>(message.request);
        auto it = replies.find(get.task_id);
        // An id without a script gets NotFound, as from a host that has no such task.
        ombrel::TaskResult result = ombrel::TaskError{ombrel::TaskErrorCode::NotFound, "not found"};
        if (it != replies.end()) {
          // There is one thread, so a delay also holds up the requests queued behind this one.
          std::this_thread::sleep_for(it->second.delay);
          result = it->second.result;
        }
        message.reply.send(std::move(result));
      }
    });
  }
  ~ScriptedHost() {
    // The flag has to be set before the join, or the loop would not end. Without the join,
    // destroying a running std::thread would terminate the program.
    stop = true;
    if (server.joinable()) server.join();
  }
};

// The default plugin name is the one host_task_outcome accepts; tests pass another to play a
// foreign task.
ombrel::TaskSnapshot snapshot(ombrel::TaskState state, std::optional<Value> output = {},
                              std::optional<std::string> error = {}, std::string plugin = "vantreel") {
  ombrel::TaskSnapshot s;
  s.plugin_id = std::move(plugin);
  s.state = state;
  s.output = std::move(output);
  s.error = std::move(error);
  return s;
}

LifecycleRequest target(const core::Uuid& id, std::optional<core::Uuid> run = {}, std::string input = {}) {
  return LifecycleRequest{id, run, std::move(input)};
}

// Without a tasks argument the handle is empty, which suits tests that do not ask the host.
ActionResult<Value> lifecycle(StateDir& dir, std::string task, OperationKind kind, LifecycleRequest request,
                              ombrel::TaskHandle tasks = {}) {
  return run(run_lifecycle_task(dir.context(), std::move(task), kind, std::move(request), std::move(tasks)));
}

TEST(DigestTest, RequestDigestText) {
  // Pins the exact text behind the digest: a missing run is written as null, while an empty stop
  // input leaves its field out. Stored digests depend on this text.
  const auto id = core::Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  EXPECT_EQ(operation_request_digest(OperationKind::Start, target(id)),
            core::sha256_hex(R"(["Start",{"instanceId":"00000000-0000-4000-8000-000000000001","runId":null}])"));
  const auto run_id = core::Uuid::parse("00000000-0000-4000-8000-000000000002").value();
  EXPECT_EQ(operation_request_digest(OperationKind::Stop, target(id, run_id, "stop")),
            core::sha256_hex(R"(["Stop",{"instanceId":"00000000-0000-4000-8000-000000000001",)"
                             R"("runId":"00000000-0000-4000-8000-000000000002","stopInput":"stop"}])"));
}

TEST(AdmissionTest, KnownTaskIdsAreAnsweredFromTheLedgerWithoutTheEngine) {
  StateDir dir(kNoEngine);
  const core::Uuid id = core::Uuid::v4();
  Data data;
  data.instances[id] = entry_of(id);
  Value receipt = Value::object();
  receipt["instanceId"] = id.str();
  receipt["state"] = "running";
  const auto start = operation_request_digest(OperationKind::Start, target(id));
  // The three records cover the settled cases and the open one: a value, a fault, and neither
  // phase nor result, as left by a stop between the first save and the executor.
  data.operations["t-ok"] = Operation{id, start, std::nullopt, Outcome(receipt)};
  data.operations["t-err"] = Operation{id, start, std::nullopt, Outcome(ActionError{ActionErrorKind::Unavailable, "busy"})};
  data.operations["t-open"] = Operation{id, start, std::nullopt, std::nullopt};
  dir.save(data);
  // The file is compared byte for byte later, so even a save without a change in meaning would
  // show if it altered the text.
  const std::string before = slurp(dir.state_file());

  auto ok = lifecycle(dir, "t-ok", OperationKind::Start, target(id));
  ASSERT_TRUE(ok);
  EXPECT_EQ(core::json::dump_compact(*ok), core::json::dump_compact(receipt));
  EXPECT_EQ(lifecycle(dir, "t-err", OperationKind::Start, target(id)).error(), ActionError::unavailable("busy"));
  EXPECT_EQ(lifecycle(dir, "t-open", OperationKind::Start, target(id)).error(),
            ActionError::unknown("原任务结果尚未确认；没有重新派发"));

  // Other parameters under a known task id.
  const core::Uuid run_id = core::Uuid::v4();
  // Each case changes a part of the digest: kind and run, instance, or kind alone. The second
  // names an instance the ledger does not hold, yet the error is Invalid and not Missing, because
  // the task id is looked at first.
  struct Case {
    OperationKind kind;
    LifecycleRequest request;
  } conflicting[] = {
      {OperationKind::Stop, target(id, run_id)},
      {OperationKind::Start, target(core::Uuid::v4())},
      {OperationKind::Delete, target(id)},
  };
  for (const auto& c : conflicting) {
    EXPECT_EQ(lifecycle(dir, "t-ok", c.kind, c.request).error(), ActionError::invalid("同一任务不能更换操作参数"));
  }
  EXPECT_EQ(slurp(dir.state_file()), before);

  // The same answers through instance.operation.
  EXPECT_EQ(core::json::dump_compact(run(answer_task_query(*dir.context(), "t-ok", {})).value()),
            core::json::dump_compact(receipt));
  // The open record has no phase, so the query answers from the ledger and the empty host handle
  // is not used.
  EXPECT_EQ(run(answer_task_query(*dir.context(), "t-open", {})).error().message, "原任务结果尚未确认；没有重新派发");
  EXPECT_EQ(slurp(dir.state_file()), before);
}

TEST(AdmissionTest, RefusalsBeforeTheEngine) {
  StateDir dir(kNoEngine);
  const core::Uuid id = core::Uuid::v4();
  Data data;
  data.instances[id] = entry_of(id);
  // The binding makes DeleteKeepData refuse in before_engine. With the Engine out of reach, a
  // refusal any later would carry a different error.
  data.instances[id].binding = Binding{core::Uuid::v4(), std::string(64, 'd'), std::nullopt, false};
  dir.save(data);
  EXPECT_EQ(lifecycle(dir, "a", OperationKind::Start, target(core::Uuid::v4())).error(),
            ActionError::missing("实例不存在"));
  EXPECT_EQ(lifecycle(dir, "b", OperationKind::DeleteKeepData, target(id)).error(),
            ActionError::unavailable(
                "此实例已有容器或未决容器归属，无法保证保留可写层；未删除实例、容器或数据"));
  // Retiring is checked ahead of the instance and the Engine, so even a plain Start meets this
  // refusal.
  data.retiring = true;
  dir.save(data);
  EXPECT_EQ(lifecycle(dir, "c", OperationKind::Start, target(id)).error(),
            ActionError::unavailable("Docker 插件正在退役，不能修改实例"));
  // None of the three refusals may leave an operation behind, or a repeat would be answered as
  // unconfirmed.
  EXPECT_TRUE(dir.load().operations.empty());
}

TEST(AdmissionTest, AMaintenanceLeaseRefusesTheInstancesTasksBeforeTheEngine) {
  StateDir dir(kNoEngine);
  const core::Uuid id = core::Uuid::v4();
  const core::Uuid task = core::Uuid::v4();
  // The mount lies in games/a, below games. The directory gamesx only shares the first letters of
  // its name with games and holds nothing of the instance.
  fs::create_directories(dir.path() / "host/games/a");
  fs::create_directories(dir.path() / "host/gamesx");
  Data data;
  data.instances[id] = entry_of(id);
  data.instances[id].instance.config.mounts.push_back(Mount{(dir.path() / "host/games/a").string(), "/data", false});
  dir.save(data);
  const std::string refusal = "实例或目录与维护任务 " + task.str() + " 重叠；请先核对原任务";

  // The lease is on the parent of the mounted directory, so the two overlap although the paths
  // differ.
  write_lease(dir, task, dir.path() / "host/games");
  for (OperationKind kind : {OperationKind::Start, OperationKind::Delete}) {
    EXPECT_EQ(lifecycle(dir, "leased", kind, target(id)).error(), ActionError::unavailable(refusal));
  }
  // The directory does not overlap now, but the lease names the instance, and that alone is enough
  // to refuse.
  write_lease(dir, task, dir.path() / "host/gamesx", id);
  EXPECT_EQ(lifecycle(dir, "named", OperationKind::Delete, target(id)).error(), ActionError::unavailable(refusal));
  EXPECT_TRUE(dir.load().operations.empty());

  // A lease elsewhere lets the task through.
  write_lease(dir, task, dir.path() / "host/gamesx");
  // The instance has no binding, so once past the lease the delete settles even without an Engine.
  EXPECT_TRUE(lifecycle(dir, "free", OperationKind::Delete, target(id)));
}

TEST(AdmissionTest, DeleteWithoutContainerSettlesWithTheEngineDown) {
  StateDir dir(kNoEngine);
  const core::Uuid plain = core::Uuid::v4();
  const core::Uuid owned = core::Uuid::v4();
  Data data;
  data.instances[plain] = entry_of(plain);
  data.instances[owned] = entry_of(owned);
  // The ended run is only in the history and there is no current run, so the cleanup is allowed
  // and must find the run id there.
  vantreel::Run old;
  old.run_id = core::Uuid::v4();
  old.state = InstanceState::Exited;
  data.instances[owned].history[old.run_id] = old;
  dir.save(data);
  // A journal directory is named after the instance id and the run id, joined by a hyphen.
  const fs::path journal = dir.context()->paths.terminal_dir / (owned.str() + "-" + old.run_id.str());
  ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);

  auto first = lifecycle(dir, "del-1", OperationKind::Delete, target(plain));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(core::json::dump_compact(*first), R"({"deleted":true,"instanceId":")" + plain.str() + R"("})");
  // The instance is already gone at this point; the repeat is answered from the receipt saved with
  // the erase.
  EXPECT_EQ(core::json::dump_compact(lifecycle(dir, "del-1", OperationKind::Delete, target(plain)).value()),
            core::json::dump_compact(*first));

  auto removed = lifecycle(dir, "del-2", OperationKind::DeleteOwned, target(owned));
  ASSERT_TRUE(removed) << removed.error().message;
  // One journal directory was made above, so the count is 1. No container was involved, so
  // containerRemoved is false.
  EXPECT_EQ(core::json::dump_compact(*removed), R"({"containerRemoved":false,"deleted":true,"instanceId":")" +
                                                    owned.str() + R"(","journalDirectoriesRemoved":1})");
  EXPECT_FALSE(fs::exists(journal));
  Data after = dir.load();
  EXPECT_TRUE(after.instances.empty());
  EXPECT_EQ(after.operations.size(), 2u);
  // The delete settled before the step that would have bound the ledger to an Engine.
  EXPECT_FALSE(after.engine);
  EXPECT_FALSE(fs::exists(dir.path() / "plugin-owners"));  // no owner marker on this road
}

TEST(AdmissionTest, ALockHeldByAnotherProcessRefusesAtOnce) {
  StateDir dir(kNoEngine);
  const fs::path lock_file = dir.context()->paths.data_dir / "operations.lock";
  // The returned lock is a temporary, so it is released at the end of this statement and the child
  // can take it.
  acquire_operations_lock(dir.context()->paths).value();  // creates the file
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The lock is taken in a second process, so the refusal comes from the file lock itself and not
  // from state shared within this one.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lock_file.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // The child writes its byte only after flock has returned, so this read blocks until the lock is
  // really held. The child then pauses and keeps the lock until it is killed.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const core::Uuid id = core::Uuid::v4();
  // The instance is not in the ledger, but the lock is refused before anything is read, so the
  // error is not Missing.
  EXPECT_EQ(lifecycle(dir, "t", OperationKind::Start, target(id)).error(),
            ActionError::unavailable("容器插件正在核对另一项操作，请稍后查询"));
  EXPECT_EQ(run(answer_task_query(*dir.context(), "unknown", {})).error(),
            ActionError::unavailable("容器插件正在核对另一项操作，请稍后查询"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(PhaseTest, EachPhaseIsSavedWithTheTimeItWasEnteredAndSettlingDropsIt) {
  StateDir dir(kNoEngine);
  const core::Uuid id = core::Uuid::v4();
  Data data;
  data.instances[id] = entry_of(id);
  data.operations["t"] = Operation{id, "d", std::nullopt, std::nullopt};
  // The test takes the lock itself, because the phase functions expect a caller who already holds
  // it.
  auto lock = acquire_operations_lock(dir.context()->paths);
  ASSERT_TRUE(lock);
  const std::int64_t before = core::now_millis();
  ASSERT_TRUE(run(record_operation_phase(*lock, data, "t", Phase(PhaseStopUnconfirmed{std::string(64, 'a')}))));
  const std::optional<std::int64_t> entered = dir.load().operations.at("t").phase_entered_ms;
  ASSERT_TRUE(entered);
  // The time is taken inside the call, so it must lie between a reading before the call and one
  // after it.
  EXPECT_GE(*entered, before);
  EXPECT_LE(*entered, core::now_millis());
  // Checks the written form too: the time follows the result, which is still null while the phase
  // is open.
  EXPECT_NE(slurp(dir.state_file()).find(R"(,"result":null,"phase_entered_ms":)"), std::string::npos);
  // A definite failure settles the phase and its time together.
  run(settle_failed_operation(*lock, data, "t", engine::DockerError::http(409, "conflict")));
  EXPECT_FALSE(dir.load().operations.at("t").phase_entered_ms);
  EXPECT_EQ(slurp(dir.state_file()).find("phase_entered_ms"), std::string::npos);
  // An open failure leaves both.
  ASSERT_TRUE(run(record_operation_phase(*lock, data, "t", Phase(PhaseCreating{}))));
  // An uncertain error saves nothing, so the file still shows the phase recorded just before.
  run(settle_failed_operation(*lock, data, "t", engine::DockerError::uncertain("timed out")));
  EXPECT_TRUE(dir.load().operations.at("t").phase_entered_ms);
  // Recording nullopt as the phase closes it without a result, and the time is dropped from the
  // file.
  ASSERT_TRUE(run(record_operation_phase(*lock, data, "t", std::nullopt)));
  EXPECT_EQ(slurp(dir.state_file()).find("phase_entered_ms"), std::string::npos);
}

TEST(TaskQueryTest, TaskIdsTheLedgerDoesNotKnowAreAnsweredByTheHost) {
  StateDir dir(kNoEngine);
  Value output = Value::object();
  output["instanceId"] = "x";
  ScriptedHost host;
  host.replies["done"] = {snapshot(ombrel::TaskState::Succeeded, output)};
  host.replies["failed"] = {snapshot(ombrel::TaskState::Failed, {}, "refused")};
  host.replies["running"] = {snapshot(ombrel::TaskState::Running)};
  // The output is the same as for "done"; only the plugin differs, and that is enough for the
  // answer to be Unknown.
  host.replies["foreign"] = {snapshot(ombrel::TaskState::Succeeded, output, {}, "other.plugin")};
  host.replies["closed"] = {ombrel::TaskError{ombrel::TaskErrorCode::Unavailable, "宿主不可用"}};
  host.serve();
  auto ask = [&](const char* task) { return run(answer_task_query(*dir.context(), task, host.handle)); };
  EXPECT_EQ(ask("done").value(), output);
  EXPECT_EQ(ask("failed").error(), ActionError::unavailable("refused"));
  EXPECT_EQ(ask("running").error(), ActionError::unknown("宿主尚无可确认的操作回执"));
  EXPECT_EQ(ask("foreign").error(), ActionError::unknown("宿主尚无可确认的操作回执"));
  EXPECT_EQ(ask("closed").error(), ActionError::unavailable("宿主不可用"));
  // No reply is scripted for this id, so the host says NotFound and the query turns that into
  // Missing.
  EXPECT_EQ(ask("never").error(), ActionError::missing("该任务没有 Docker 操作记录"));
  // Asking about unknown tasks must not write a ledger where there was none.
  EXPECT_FALSE(fs::exists(dir.state_file()));
}

TEST(ReceiptTest, MatchesOnlyEqualOutcomesOfThisPlugin) {
  Value out = Value::object();
  out["a"] = 1;
  Value other = out;
  other["a"] = 2;
  const Operation ok{core::Uuid::v4(), "d", std::nullopt, Outcome(out)};
  const Operation unavailable{core::Uuid::v4(), "d", std::nullopt, Outcome(ActionError{ActionErrorKind::Unavailable, "m"})};
  const Operation invalid{core::Uuid::v4(), "d", std::nullopt, Outcome(ActionError{ActionErrorKind::Invalid, "m"})};
  // This copy has both a result and a phase. The phase wins: an open operation has no receipt to
  // compare.
  Operation pending = ok;
  pending.phase = Phase(PhaseCreating{});
  // Each row differs from a matching pair in one respect, such as the output, the plugin, the
  // state or one trailing space in the text.
  struct Case {
    const Operation* op;
    ombrel::TaskSnapshot snap;
    bool match;
  } cases[] = {
      {&ok, snapshot(ombrel::TaskState::Succeeded, out), true},
      {&ok, snapshot(ombrel::TaskState::Succeeded, other), false},
      {&ok, snapshot(ombrel::TaskState::Succeeded, out, {}, "other"), false},
      {&ok, snapshot(ombrel::TaskState::OutcomeUnknown, out), false},
      {&ok, snapshot(ombrel::TaskState::Failed, {}, "m"), false},
      {&unavailable, snapshot(ombrel::TaskState::Failed, {}, "m"), true},
      {&unavailable, snapshot(ombrel::TaskState::Failed, {}, "m "), false},
      {&invalid, snapshot(ombrel::TaskState::Failed, {}, "m"), false},
      {&pending, snapshot(ombrel::TaskState::Succeeded, out), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(host_receipt_matches(*cases[i].op, cases[i].snap), cases[i].match) << i;
  }
}

// A ledger just over the admission limit: settled receipts of about 1 MiB each.
Data crafted_full_ledger(const core::Uuid& id, Value& big) {
  Data data;
  data.instances[id] = entry_of(id);
  big = Value::object();
  big["pad"] = std::string(1 << 20, 'p');
  // These are 28 receipts of 1 MiB each; with the fault added below there are 29 settled
  // operations of about 29 MiB together.
  for (int i = 0; i < 28; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%02d", i);
    data.operations[name] = Operation{id, "d", std::nullopt, Outcome(big)};
  }
  // The host can only confirm faults of the kind Unavailable, so this Unknown one stays even when
  // the host repeats its text.
  data.operations["a-unknown"] =
      Operation{id, "d", std::nullopt, Outcome(ActionError{ActionErrorKind::Unknown, std::string(1 << 20, 'u')})};
  return data;
}

TEST(PruningTest, ReceiptsTheHostHoldsMakeRoomAndTheRestStay) {
  StateDir dir(kNoEngine);
  const core::Uuid id = core::Uuid::v4();
  Value big;
  Data data = crafted_full_ledger(id, big);
  ASSERT_FALSE(state_fits_admission_limit(data).value());
  dir.save(data);

  ScriptedHost host;
  // The Unknown receipt is never a candidate for removal, whatever the host says.
  host.replies["a-unknown"] = {snapshot(ombrel::TaskState::Failed, {}, std::string(1 << 20, 'u'))};
  // The receipt is equal, but it comes after kReceiptQueryDeadline has passed, and a late proof
  // does not count.
  host.replies["r00"] = {snapshot(ombrel::TaskState::Succeeded, big), 130ms};  // too late
  // A running task has no outcome to compare, so r01 stays.
  host.replies["r01"] = {snapshot(ombrel::TaskState::Running)};
  // This and the next two are equal and in time, so they can be removed to make room.
  host.replies["r02"] = {snapshot(ombrel::TaskState::Succeeded, big)};
  host.replies["r03"] = {snapshot(ombrel::TaskState::Succeeded, big)};
  host.replies["r04"] = {snapshot(ombrel::TaskState::Succeeded, big)};
  host.serve();

  // A delete without container: admitted once the ledger fits, and settled.
  auto deleted = lifecycle(dir, "new", OperationKind::Delete, target(id), host.handle);
  // The instance has no binding, so after pruning the delete settles without the Engine and its
  // own receipt joins the ledger.
  ASSERT_TRUE(deleted) << deleted.error().message;
  Data after = dir.load();
  EXPECT_TRUE(after.operations.contains("a-unknown"));
  EXPECT_TRUE(after.operations.contains("r00"));
  EXPECT_TRUE(after.operations.contains("r01"));
  EXPECT_FALSE(after.operations.contains("r02"));
  // No reply is scripted for r05, so nothing proves that the host holds its receipt, and it must
  // stay.
  EXPECT_TRUE(after.operations.contains("r05"));
  EXPECT_TRUE(after.operations.contains("new"));
  EXPECT_TRUE(state_fits_admission_limit(after).value());
}

TEST(PruningTest, ALedgerThatStaysFullRefusesAndKeepsTheFile) {
  StateDir dir(kNoEngine);
  const core::Uuid id = core::Uuid::v4();
  Value big;
  dir.save(crafted_full_ledger(id, big));
  const std::string before = slurp(dir.state_file());
  ScriptedHost host;
  // One match removes about 1 MiB in memory, and the ledger is still over the limit after that.
  host.replies["r00"] = {snapshot(ombrel::TaskState::Succeeded, big)};  // one is not enough
  host.serve();
  EXPECT_EQ(lifecycle(dir, "new", OperationKind::Delete, target(id), host.handle).error(),
            ActionError::unavailable("Docker 持久状态没有足够回执空间，未派发任务"));
  // The refusal comes before the save, so the receipt pruned in memory is still in the file.
  EXPECT_EQ(slurp(dir.state_file()), before);
  // The limit is not reached along the way, so all 28 receipts and the Unknown fault are asked
  // about: 28 + 1 = 29.
  EXPECT_EQ(*host.asked, 29);
}

}  // namespace
}  // namespace vantreel::operations
