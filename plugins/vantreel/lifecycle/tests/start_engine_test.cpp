// The start path against the real Engine with the busybox test image: the
// container as the recipe makes it, the at-most-once start of a task id, a
// start of a running instance, a definite create failure, and the
// replacement of a container whose configuration changed.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>

#include "fixture.hpp"
#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/operations/admission.hpp"

namespace vantreel::lifecycle {

using operations::run_lifecycle_task;

namespace {

using core::json::Value;
using namespace testing;
using namespace std::chrono_literals;

// Each call builds its own StopControlSlot and executor and blocks until the task has settled, so
// two calls in one test share only the context of `dir` and the state saved there.
ActionResult<Value> start(EngineStateDir& dir, std::string task, const core::Uuid& id) {
  LifecycleRequest request{id, std::nullopt, {}};
  return run(run_lifecycle_task(dir.context(), std::move(task), OperationKind::Start, std::move(request), {},
                                lifecycle_executor(std::make_shared<StopControlSlot>())));
}

// Empty on success, because error() may be read only when the result holds no value.
std::string error_of(const ActionResult<Value>& r) { return r ? std::string() : r.error().message; }

TEST(StartOnEngine, TheContainerCarriesTheRecipeAndATaskIsStartedOnce) {
  EngineStateDir dir;
  // time() cuts to whole seconds, so one second is taken off to keep the start event inside the
  // counted window: a test that begins at 100.7 counts from 99.
  const long since = ::time(nullptr) - 1;
  const core::Uuid id = core::Uuid::v4();
  // The exec'd sleep keeps the container running for the whole test; task-2 below needs a running
  // instance to find.
  Entry entry = busybox_entry(id, {"sh", "-c", "echo started; exec sleep 120"});
  entry.instance.config.env = {{"ZELK_A", "1"}, {"ZELK_B", "two words"}};
  entry.instance.config.working_dir = "/bin";
  // The limits reach the Engine in its own units: 250 thousandths of a CPU become 250 × 1,000,000
  // = 250,000,000 NanoCpus, while 64 << 20 = 67,108,864 bytes goes through unchanged.
  entry.instance.config.limits.cpu_millicores = 250;
  entry.instance.config.limits.memory_bytes = 64ull << 20;
  entry.instance.config.limits.task_limit = 64;
  entry.instance.config.cpu_cores = std::vector<std::uint16_t>{0};
  Data data;
  data.instances[id] = entry;
  dir.save(data);

  auto started = start(dir, "task-1", id);
  ASSERT_TRUE(started) << error_of(started);
  EXPECT_EQ(started->value("state", ""), "running") << started->dump();

  // Read back from the state directory, so the checks below judge what the task recorded and not
  // only what it returned.
  Data after = dir.load();
  const Entry& e = after.instances.at(id);
  ASSERT_TRUE(e.binding && e.binding->container_id);
  EXPECT_FALSE(e.binding->resource_unverified);
  const std::string cid = *e.binding->container_id;
  ASSERT_TRUE(e.instance.run);
  EXPECT_EQ(e.instance.run->container_id, cid);
  EXPECT_EQ(e.instance.run->state, InstanceState::Running);
  // A settled operation has lost its phase and gained a result. That stored result must equal the
  // answer given to the caller, since a repeat of the task id is answered from it.
  const Operation& op = after.operations.at("task-1");
  EXPECT_FALSE(op.phase);
  ASSERT_TRUE(op.result);
  EXPECT_EQ(std::get<Value>(*op.result), *started);
  ASSERT_TRUE(after.engine);

  const Value inspected = inspect_json(cid);
  ASSERT_TRUE(inspected.is_object());
  EXPECT_EQ(inspected["Name"], "/zelk-" + dir.node().str() + "-" + id.str());
  const Value& labels = inspected["Config"]["Labels"];
  EXPECT_EQ(labels["io.zelk.provider"], "vantreel");
  EXPECT_EQ(labels["io.zelk.node"], dir.node().str());
  EXPECT_EQ(labels["io.zelk.instance"], id.str());
  // The create label and the config label tie the container to its binding: the first carries the
  // nonce, the second the configuration digest.
  EXPECT_EQ(labels["io.zelk.create"], e.binding->nonce.str());
  EXPECT_EQ(labels["io.zelk.config"], e.binding->digest);
  EXPECT_EQ(inspected["Config"]["Tty"], true);
  EXPECT_EQ(inspected["Config"]["OpenStdin"], true);
  EXPECT_EQ(inspected["Config"]["StdinOnce"], false);
  EXPECT_EQ(inspected["Config"]["WorkingDir"], "/bin");
  EXPECT_EQ(inspected["Config"]["Cmd"], Value::parse(R"(["sh","-c","echo started; exec sleep 120"])"));
  const Value& env = inspected["Config"]["Env"];
  // Searched for rather than compared as a whole list, because the Engine merges variables from
  // the image, such as PATH, into the container's environment.
  EXPECT_NE(std::find(env.begin(), env.end(), Value("ZELK_B=two words")), env.end()) << env.dump();
  const Value& hc = inspected["HostConfig"];
  EXPECT_EQ(hc["NanoCpus"], 250'000'000);
  EXPECT_EQ(hc["Memory"], 64 << 20);
  EXPECT_EQ(hc["PidsLimit"], 64);
  EXPECT_EQ(hc["CpusetCpus"], "0");
  EXPECT_EQ(hc["NetworkMode"], "host");
  EXPECT_EQ(hc["AutoRemove"], false);

  // The same task id again: answered from the ledger, nothing sent.
  auto again = start(dir, "task-1", id);
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, *started);
  // A new task on the running instance: the stored instance, nothing sent.
  auto running = start(dir, "task-2", id);
  ASSERT_TRUE(running) << error_of(running);
  EXPECT_EQ(running->value("state", ""), "running");
  // An equal runId shows that task-2 joined the existing run; a start that really launches
  // something gets a new one, as the replacement test below checks.
  EXPECT_EQ((*running)["run"]["runId"], (*started)["run"]["runId"]);
  // Gives a start sent by mistake time to appear among the Engine's events; counting at once could
  // miss it.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(start_events(cid, since), 1);
  EXPECT_EQ(dir.containers().size(), 1u);
}

TEST(StartOnEngine, ADefiniteCreateFailureLeavesNoContainerAndStoresTheError) {
  EngineStateDir dir;
  const core::Uuid id = core::Uuid::v4();
  Entry entry = busybox_entry(id, {"true"});
  // The test relies on the host having no core 4000, so that the Engine refuses the create with a
  // definite answer instead of leaving the outcome unknown.
  entry.instance.config.cpu_cores = std::vector<std::uint16_t>{4000};
  Data data;
  data.instances[id] = entry;
  dir.save(data);

  auto started = start(dir, "task-1", id);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ActionErrorKind::Unavailable);
  // The prefix stops after the first digit of the status, so 400 and 409 would both pass but a 5xx
  // answer would not.
  EXPECT_TRUE(started.error().message.starts_with("Docker Engine：Docker 返回 HTTP 4")) << started.error().message;
  EXPECT_TRUE(dir.containers().empty());
  Data after = dir.load();
  // A definite failure must also release the binding; otherwise the entry would go on pointing at
  // a container that was never made.
  EXPECT_FALSE(after.instances.at(id).binding);
  const Operation& op = after.operations.at("task-1");
  EXPECT_FALSE(op.phase);
  ASSERT_TRUE(op.result);
  EXPECT_EQ(std::get<ActionError>(*op.result), started.error());
  // A repeated task id answers the stored fault.
  auto again = start(dir, "task-1", id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), started.error());
}

TEST(StartOnEngine, AChangedConfigurationReplacesTheStoppedContainer) {
  EngineStateDir dir;
  const core::Uuid id = core::Uuid::v4();
  Data data;
  data.instances[id] = busybox_entry(id, {"sh", "-c", "echo one"});
  dir.save(data);
  auto first = start(dir, "task-1", id);
  ASSERT_TRUE(first) << error_of(first);
  // The string is copied out within this one expression, because the loaded Data is a temporary
  // that is gone at its end.
  const std::string old_id = *dir.load().instances.at(id).binding->container_id;
  // Wait until the first run has exited.
  for (int i = 0; i < 100 && inspect_json(old_id)["State"]["Running"] == true; ++i) std::this_thread::sleep_for(50ms);

  // Started again unchanged: the same container, a new generation.
  auto second = start(dir, "task-2", id);
  ASSERT_TRUE(second) << error_of(second);
  EXPECT_EQ(*dir.load().instances.at(id).binding->container_id, old_id);
  // The container is reused but the run is not: each real start gets its own runId, even when
  // nothing in the configuration changed.
  EXPECT_NE((*second)["run"]["runId"], (*first)["run"]["runId"]);
  // Polls up to 100 times at 50 ms, about 5 s plus the inspect calls. The run has to be over
  // before task-3, since a start of a running instance returns the stored run and would replace
  // nothing.
  for (int i = 0; i < 100 && inspect_json(old_id)["State"]["Running"] == true; ++i) std::this_thread::sleep_for(50ms);

  // The loaded state is edited and saved whole, which keeps the binding to the old container. With
  // a fresh Data the next start would have no recorded container to replace.
  Data changed = dir.load();
  changed.instances.at(id).instance.config.args = {"sh", "-c", "echo two"};
  changed.instances.at(id).instance.revision = 2;
  dir.save(changed);
  auto third = start(dir, "task-3", id);
  ASSERT_TRUE(third) << error_of(third);
  Data after = dir.load();
  const std::string new_id = *after.instances.at(id).binding->container_id;
  EXPECT_NE(new_id, old_id);
  // Comparing the whole list proves both halves of the replacement: the new container exists and
  // the old one was removed.
  EXPECT_EQ(dir.containers(), std::vector<std::string>{new_id});
  EXPECT_EQ(inspect_json(new_id)["Config"]["Cmd"], Value::parse(R"(["sh","-c","echo two"])"));
  EXPECT_FALSE(after.operations.at("task-3").phase);
}

TEST(StartOnEngine, AStopOfARunThatIsNotCurrentSendsNothing) {
  EngineStateDir dir;
  const core::Uuid id = core::Uuid::v4();
  Data data;
  data.instances[id] = busybox_entry(id, {"true"});
  dir.save(data);
  // The instance has never been started and has no current run, so the random run id given here
  // cannot match one.
  LifecycleRequest request{id, core::Uuid::v4(), {}};
  auto stopped = run(run_lifecycle_task(dir.context(), "task-1", OperationKind::Stop, request, {},
                                        lifecycle_executor(std::make_shared<StopControlSlot>())));
  ASSERT_FALSE(stopped);
  // The refusal is a definite "missing" and not an unknown outcome, because it is decided before
  // anything is sent to the Engine.
  EXPECT_EQ(stopped.error(), ActionError::missing("目标运行代次不再是当前代次"));
  EXPECT_TRUE(dir.containers().empty());
}

}  // namespace
}  // namespace vantreel::lifecycle
