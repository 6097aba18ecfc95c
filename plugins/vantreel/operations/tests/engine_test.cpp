// Reconciliation, views and admission against the real Engine. Containers
// are created through the Engine (docker create) with this provider's owner
// labels and the terminal settings it uses; the ledgers are written by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>

#include "core/time.hpp"
#include "fixture.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/operations/settlement.hpp"
#include "vantreel/reconcile/instance_views.hpp"
#include "vantreel/reconcile/reconcile.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/settle_clock.hpp"
#include "vantreel_testing/env.hpp"

namespace vantreel::operations {

using reconcile::build_instance_view;
using reconcile::kCreateFoundUnconfirmed;
using reconcile::kSettleIntervalPassed;
using reconcile::kStopGenerationEnded;
using reconcile::kStopUnconfirmedGone;
using reconcile::parse_started_at;
using reconcile::reconcile_pending_operation;

namespace {

using core::json::Value;
using namespace testing;

using vantreel::testing::machine::engine_socket;

const std::string& run_label() {
  static const std::string value = core::Uuid::v4().str();
  return value;
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    shell("docker ps -aq --filter label=io.zelk.test.run=" + run_label() + " | xargs -r docker rm -f >/dev/null 2>&1");
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

const std::string kDigest(64, 'c');

// A container of the instance under the binding's create label, created by
// POST /containers/create with the terminal settings the provider uses;
// `host_config` adds members to HostConfig.
std::string create(const core::Uuid& node, const core::Uuid& instance, const core::Uuid& nonce,
                   const std::string& command, Value host_config = Value::object()) {
  Value body = Value::object();
  body["Image"] = vantreel::testing::machine::test_image();
  body["Cmd"] = Value::array({command});
  body["Tty"] = true;
  body["OpenStdin"] = true;
  body["StdinOnce"] = false;
  body["Labels"] = Value::object({{"io.zelk.provider", "vantreel"},
                                  {"io.zelk.node", node.str()},
                                  {"io.zelk.instance", instance.str()},
                                  {"io.zelk.create", nonce.str()},
                                  {"io.zelk.config", kDigest},
                                  {"io.zelk.test.run", run_label()}});
  host_config["NetworkMode"] = "host";
  body["HostConfig"] = host_config;
  const std::string reply = shell("curl -s --unix-socket " + engine_socket() +
                                  " -H 'Content-Type: application/json' -d '" + body.dump() +
                                  "' http://localhost/v1.43/containers/create");
  auto parsed = Value::parse(reply, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("Id")) return reply;
  return parsed["Id"].get<std::string>();
}
std::string started_at(const std::string& id) {
  auto raw = shell("docker inspect -f '{{.State.StartedAt}}' " + id);
  return parse_started_at(raw).value().value();
}

#define ASSERT_RESULT(expr)                           \
  do {                                                \
    auto r_ = (expr);                                 \
    ASSERT_TRUE(r_) << r_.error().message;            \
  } while (false)

class EngineLedgerTest : public ::testing::Test {
 protected:
  StateDir dir_{engine_socket()};
  core::Uuid id_ = core::Uuid::v4();
  core::Uuid nonce_ = core::Uuid::v4();

  Data bound(std::optional<std::string> container_id, std::optional<Phase> phase) {
    Data data;
    data.instances[id_] = entry_of(id_);
    data.instances[id_].binding = Binding{nonce_, kDigest, std::move(container_id), false};
    if (phase) data.operations["task-1"] = Operation{id_, "d", std::move(phase), std::nullopt};
    return data;
  }

  // Reconciles the instance as every caller does: binding check, then the judgement.
  ActionResult<Data> reconcile() {
    return run([this]() -> boost::asio::awaitable<ActionResult<Data>> {
      auto lock = acquire_operations_lock(dir_.context()->paths);
      if (!lock) co_return std::unexpected(lock.error());
      Data data = load_state(dir_.context()->paths.data_dir).value();
      auto checked = co_await check_owner_socket_binding(*dir_.context(), data.engine);
      if (!checked) co_return std::unexpected(checked.error());
      auto r = co_await reconcile_pending_operation(*dir_.context(), checked->client, *lock, data, id_);
      if (!r) co_return std::unexpected(r.error());
      co_return data;
    }());
  }
  std::optional<Outcome> verdict() { return dir_.load().operations.at("task-1").result; }
};

TEST_F(EngineLedgerTest, VerdictsAgainstWhatTheEngineShows) {
  const std::string created = create(dir_.node(), id_, nonce_, "sh");
  ASSERT_EQ(created.size(), 64u);

  // A create whose reply was lost: found by its label, recorded, not started.
  dir_.save(bound(std::nullopt, Phase(PhaseCreating{})));
  ASSERT_RESULT(reconcile());
  Data data = dir_.load();
  EXPECT_EQ(data.instances.at(id_).binding->container_id, created);
  EXPECT_EQ(data.operations.at("task-1").result,
            Outcome(ActionError{ActionErrorKind::Unknown, "找到了原创建容器，但原启动任务未确认；未重发"}));
  EXPECT_FALSE(data.operations.at("task-1").phase);
  EXPECT_EQ(shell("docker inspect -f '{{.State.Status}}' " + created), "created");

  // A start that the container shows no new generation for stays pending, and nothing is written.
  dir_.save(bound(created, Phase(PhaseStarting{std::nullopt})));
  const std::string before = slurp(dir_.state_file());
  ASSERT_RESULT(reconcile());
  EXPECT_EQ(slurp(dir_.state_file()), before);

  // Once it shows a generation the start did not record: settled, never sent again.
  ASSERT_EQ(shell("docker start " + created), created);
  ASSERT_RESULT(reconcile());
  EXPECT_EQ(verdict(), Outcome(ActionError{ActionErrorKind::Unknown, "已对账新的真实代次，不能确认它由原请求启动"}));
  const std::string generation = started_at(created);

  // An Engine stop of the generation that still runs stays pending; ended, it settles.
  dir_.save(bound(created, Phase(PhaseStopping{generation, std::nullopt, std::nullopt})));
  ASSERT_RESULT(reconcile());
  EXPECT_FALSE(verdict());
  shell("docker kill " + created + " >/dev/null; docker wait " + created + " >/dev/null");
  ASSERT_RESULT(reconcile());
  EXPECT_EQ(verdict(), Outcome(ActionError{ActionErrorKind::Unknown, "旧代次已结束或切换，不能确认由原请求停止"}));

  // A kill of a generation that has exited in the same generation, run id equal: success, forced.
  Data kill = bound(created, std::nullopt);
  dir_.save(kill);
  ASSERT_TRUE(reconcile());  // derives the exited run
  kill = dir_.load();
  const core::Uuid run_id = kill.instances.at(id_).instance.run->run_id;
  kill.operations["task-1"] = Operation{id_, "d", Phase(PhaseStopping{generation, std::nullopt, run_id}), std::nullopt};
  dir_.save(kill);
  ASSERT_RESULT(reconcile());
  auto forced = verdict();
  ASSERT_TRUE(forced && std::holds_alternative<Value>(*forced));
  EXPECT_EQ(std::get<Value>(*forced).at("stopMode"), "forced");
  EXPECT_EQ(std::get<Value>(*forced).at("state"), "exited");
}

TEST_F(EngineLedgerTest, ARecordedContainerThatIsGone) {
  const std::string gone = create(dir_.node(), id_, nonce_, "sh");
  shell("docker rm " + gone + " >/dev/null");
  struct Case {
    Phase phase;
    Outcome expected;
  } cases[] = {
      {Phase(PhaseStopping{"2024-05-01T08:00:00.000000000Z", std::nullopt, core::Uuid::v4()}),
       ActionError{ActionErrorKind::Unknown, "原容器已不存在，不能确认原终止结果；未重发"}},
      {Phase(PhaseStopUnconfirmed{gone}), ActionError{ActionErrorKind::Unknown, "原容器已不存在，仍无法确认旧停止请求的结果"}},
      {Phase(PhaseRemoving{false, gone}),
       ActionError{ActionErrorKind::Unavailable, "已核实旧容器已删除，原启动任务未创建新容器；未重发"}},
  };
  for (const auto& c : cases) {
    dir_.save(bound(gone, c.phase));
    ASSERT_RESULT(reconcile());
    EXPECT_EQ(verdict(), c.expected);
  }
  // The start that was replacing a container released the binding, so a new start may begin.
  EXPECT_FALSE(dir_.load().instances.at(id_).binding);

  // A delete interrupted after its DELETE: the instance is gone with its receipt.
  dir_.save(bound(gone, Phase(PhaseRemoving{true, gone})));
  ASSERT_RESULT(reconcile());
  Data data = dir_.load();
  EXPECT_FALSE(data.instances.contains(id_));
  EXPECT_EQ(core::json::dump_compact(std::get<Value>(*data.operations.at("task-1").result)),
            R"({"deleted":true,"instanceId":")" + id_.str() + R"("})");

  // Removing a container that some other id names, or without a recorded id: no verdict.
  dir_.save(bound(gone, Phase(PhaseRemoving{true, std::string(64, 'e')})));
  ASSERT_RESULT(reconcile());
  EXPECT_FALSE(verdict());
}

TEST_F(EngineLedgerTest, AmbiguousOwnersFailAndChangeNothing) {
  const std::string a = create(dir_.node(), id_, nonce_, "sh");
  const std::string b = create(dir_.node(), id_, nonce_, "sh");
  dir_.save(bound(std::nullopt, Phase(PhaseCreating{})));
  const std::string before = slurp(dir_.state_file());
  auto failed = reconcile();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ActionError::unknown("出现重名所有者标记或原容器 ID 发生变化"));
  EXPECT_EQ(slurp(dir_.state_file()), before);
  shell("docker rm " + b + " >/dev/null");
  // One left, but the binding names another: the same refusal.
  dir_.save(bound(b, Phase(PhaseCreating{})));
  EXPECT_EQ(reconcile().error(), ActionError::unknown("出现重名所有者标记或原容器 ID 发生变化"));
  (void)a;
}

TEST_F(EngineLedgerTest, ViewsReconcileAndShowTheLimitsTheContainerHas) {
  const std::string id = create(dir_.node(), id_, nonce_, "sh", Value::object({{"NanoCpus", 2000000000}, {"Memory", 6291456}}));
  shell("docker start " + id + " >/dev/null");
  const std::string generation = started_at(id);
  Data data = bound(id, Phase(PhaseStarting{std::nullopt}));
  const core::Uuid unbound = core::Uuid::v4();
  data.instances[unbound] = entry_of(unbound);
  dir_.save(data);

  auto view = run(build_instance_view(*dir_.context(), id_));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->at("state"), "running") << view->dump();
  EXPECT_EQ(view->at("runningLimits"), Value::parse(R"({"cpuMillicores":2000,"memoryBytes":"6291456"})"));
  EXPECT_EQ(view->at("run").at("startedAt"), generation);
  EXPECT_FALSE(dir_.load().operations.at("task-1").phase);  // the start settled inside the view

  // While another holder has the lock: the snapshot, without the Engine.
  auto held = acquire_operations_lock(dir_.context()->paths);
  ASSERT_TRUE(held);
  auto list = run(build_instance_view(*dir_.context(), std::nullopt)).value();
  ASSERT_EQ(list.at("instances").size(), 2u);
  for (const auto& instance : list.at("instances")) {
    if (instance.at("instanceId") == id_.str()) {
      EXPECT_EQ(instance.at("state"), "unknown");
      EXPECT_EQ(instance.at("error"), "Docker 操作持锁，当前仅提供持久快照");
      EXPECT_EQ(instance.at("run").at("state"), "unknown");
      EXPECT_FALSE(instance.contains("runningLimits"));
    } else {
      EXPECT_EQ(instance.at("state"), "stopped");
      EXPECT_FALSE(instance.contains("error"));
    }
  }
}

TEST(EngineDownViewTest, BoundInstancesAreUnknownWithTheReason) {
  StateDir dir("/nonexistent/vantreel-test/docker.sock");
  const core::Uuid bound_id = core::Uuid::v4();
  const core::Uuid free_id = core::Uuid::v4();
  Data data;
  data.instances[bound_id] = entry_of(bound_id, InstanceState::Running);
  data.instances[bound_id].binding = Binding{core::Uuid::v4(), kDigest, std::nullopt, false};
  data.instances[free_id] = entry_of(free_id);
  dir.save(data);
  auto list = run(build_instance_view(*dir.context(), std::nullopt));
  ASSERT_TRUE(list) << list.error().message;
  for (const auto& instance : list->at("instances")) {
    if (instance.at("instanceId") == bound_id.str()) {
      EXPECT_EQ(instance.at("state"), "unknown");
      EXPECT_TRUE(instance.at("error").get<std::string>().starts_with("Docker Engine：")) << instance.dump();
    } else {
      EXPECT_EQ(instance.at("state"), "stopped");
    }
  }
  EXPECT_EQ(run(build_instance_view(*dir.context(), core::Uuid::v4())).error(), ActionError::missing("实例不存在"));
}

TEST(FreshStartTest, TheFirstAdmissionWritesTheBindingTheOperationAndTheMarker) {
  StateDir dir(engine_socket());
  const core::Uuid id = core::Uuid::v4();
  Data data;
  data.instances[id] = entry_of(id);
  dir.save(data);
  auto started = run(run_lifecycle_task(dir.context(), "first", OperationKind::Start, LifecycleRequest{id, {}, {}}, {}));
  // The executor is not in place: the task stops at its door, nothing sent, and the refusal is its receipt.
  EXPECT_EQ(started.error(), ActionError::unavailable("Docker 插件尚未提供此操作"));
  Data after = dir.load();
  ASSERT_TRUE(after.engine);
  EXPECT_EQ(after.engine->socket_path, dir.context()->engine_socket);
  EXPECT_EQ(after.operations.at("first").result, Outcome(ActionError{ActionErrorKind::Unavailable, "Docker 插件尚未提供此操作"}));
  EXPECT_FALSE(after.instances.at(id).binding);

  const auto& paths = dir.context()->paths;
  EXPECT_EQ(mode_of(paths.data_dir), 0700u);
  EXPECT_EQ(mode_of(paths.terminal_dir), 0700u);
  EXPECT_EQ(mode_of(paths.data_dir / "state.json"), 0600u);
  EXPECT_EQ(mode_of(paths.data_dir / "operations.lock"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "plugin-owners"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "plugin-owners" / "vantreel"), 0600u);
  EXPECT_EQ(slurp(dir.path() / "plugin-owners" / "vantreel"), "zelk-owner-v1\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(paths.data_dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"operations.lock", "state.json", "terminal"}));

  // Asked again: the same refusal from the ledger.
  auto again = run(run_lifecycle_task(dir.context(), "first", OperationKind::Start, LifecycleRequest{id, {}, {}}, {}));
  EXPECT_EQ(again.error(), started.error());
}

TEST(CrashTest, AnOperationSavedBeforeAnythingWasSentIsNeverSent) {
  // What a worker killed between saving the operation and its first phase leaves behind.
  StateDir dir(engine_socket());
  const core::Uuid id = core::Uuid::v4();
  const core::Uuid nonce = core::Uuid::v4();
  const std::string container = create(dir.node(), id, nonce, "sh");
  Data data;
  data.instances[id] = entry_of(id);
  data.instances[id].binding = Binding{nonce, kDigest, container, false};
  const LifecycleRequest start{id, {}, {}};
  data.operations["crashed"] = Operation{id, operation_request_digest(OperationKind::Start, start), std::nullopt, std::nullopt};
  dir.save(data);
  for (int i = 0; i < 2; ++i) {
    auto answer = run(run_lifecycle_task(dir.context(), "crashed", OperationKind::Start, start, {}));
    EXPECT_EQ(answer.error(), ActionError::unknown("原任务结果尚未确认；没有重新派发"));
  }
  EXPECT_EQ(shell("docker inspect -f '{{.State.Status}}' " + container), "created");

  // A pending earlier operation of another task blocks a new one while the Engine gives no verdict.
  data.operations["crashed"].phase = Phase(PhaseStarting{std::nullopt});
  dir.save(data);
  auto refused = run(run_lifecycle_task(dir.context(), "later", OperationKind::Start, start, {}));
  EXPECT_EQ(refused.error().message, "原操作尚未核实；请查询原任务，不要重新提交");
  EXPECT_FALSE(dir.load().operations.contains("later"));
  auto queried = run(answer_task_query(*dir.context(), "crashed", {}));
  EXPECT_EQ(queried.error(), ActionError::unknown("原任务结果尚未确认；没有重新派发"));
  EXPECT_EQ(shell("docker inspect -f '{{.State.Status}}' " + container), "created");
}

// Settling what no observation settles: phase × what the Engine shows × how
// long ago the phase was entered, from hand-written ledgers.
enum class Shows { Nothing, Gone, Created, Running, Exited };

std::string unix_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ns / 1'000'000'000) + "." + std::to_string(1'000'000'000 + ns % 1'000'000'000).substr(1);
}

// The Engine events of this run's containers between two moments.
std::string events_between(const std::string& since, const std::string& until) {
  return shell("docker events --since " + since + " --until " + until + " --filter label=io.zelk.test.run=" +
               run_label() + " --format '{{.Action}} {{.Actor.ID}}'");
}

class SettleTest : public EngineLedgerTest {
 protected:
  // The container the observation asks for (none for Nothing); its id and
  // the start time of its generation, if it has one.
  std::pair<std::string, std::optional<std::string>> prepare(Shows shows) {
    if (shows == Shows::Nothing) return {};
    const std::string id = create(dir_.node(), id_, nonce_, "sh");
    EXPECT_EQ(id.size(), 64u) << id;
    std::optional<std::string> generation;
    if (shows == Shows::Running || shows == Shows::Exited) {
      shell("docker start " + id + " >/dev/null");
      generation = started_at(id);
    }
    if (shows == Shows::Exited) shell("docker kill " + id + " >/dev/null; docker wait " + id + " >/dev/null");
    if (shows == Shows::Gone) shell("docker rm " + id + " >/dev/null");
    return {id, generation};
  }

  Data with_phase(Data data, const Phase& phase, std::optional<std::int64_t> entered) {
    data.operations["task-1"] = Operation{id_, "d", phase, std::nullopt, entered};
    return data;
  }
};

TEST_F(SettleTest, PhaseObservationAndAge) {
  constexpr auto kInterval = kSettleInterval.count();
  const ActionError settled{ActionErrorKind::Unknown, std::string(kSettleIntervalPassed)};
  using MakePhase = std::function<Phase(const std::string& id, const std::optional<std::string>& generation)>;
  struct Case {
    const char* name;
    MakePhase phase;
    Shows shows;
    // What the interval changes: none keeps the verdict the phase gets at any age.
    std::optional<ActionError> kept = std::nullopt;
    bool releases_binding = false;
  };
  const auto old_time = [](const std::optional<std::string>& g) { return g.value_or("2024-05-01T08:00:00.000000000Z"); };
  const Case cases[] = {
      {"create, no container", [](auto&, auto&) { return Phase(PhaseCreating{}); }, Shows::Nothing, {}, true},
      {"start, container settled stopped in the old generation",
       [](auto&, auto& g) { return Phase(PhaseStarting{g}); }, Shows::Exited},
      {"start, container never started", [](auto&, auto&) { return Phase(PhaseStarting{std::nullopt}); },
       Shows::Created},
      {"start, container gone", [](auto&, auto&) { return Phase(PhaseStarting{std::nullopt}); }, Shows::Gone},
      {"engine stop, generation still live",
       [&](auto&, auto& g) { return Phase(PhaseStopping{old_time(g), std::nullopt, std::nullopt}); }, Shows::Running},
      {"engine stop, container never started",
       [&](auto&, auto& g) { return Phase(PhaseStopping{old_time(g), std::nullopt, std::nullopt}); }, Shows::Created},
      {"engine stop, container gone",
       [&](auto&, auto& g) { return Phase(PhaseStopping{old_time(g), std::nullopt, std::nullopt}); }, Shows::Gone},
      {"kill, generation ended but another run",
       [&](auto&, auto& g) { return Phase(PhaseStopping{old_time(g), std::nullopt, core::Uuid::v4()}); },
       Shows::Exited},
      {"stop unconfirmed, container still there",
       [](auto& id, auto&) { return Phase(PhaseStopUnconfirmed{id}); }, Shows::Running},
      {"removing for a start, container still there",
       [](auto& id, auto&) { return Phase(PhaseRemoving{false, id}); }, Shows::Exited},
      {"removing for a delete, container still there",
       [](auto& id, auto&) { return Phase(PhaseRemoving{true, id}); }, Shows::Exited},
      // Phases that get a verdict keep it, whatever their age.
      {"create, container found", [](auto&, auto&) { return Phase(PhaseCreating{}); }, Shows::Created,
       ActionError{ActionErrorKind::Unknown, std::string(kCreateFoundUnconfirmed)}},
      {"engine stop, generation ended",
       [&](auto&, auto& g) { return Phase(PhaseStopping{old_time(g), std::nullopt, std::nullopt}); }, Shows::Exited,
       ActionError{ActionErrorKind::Unknown, std::string(kStopGenerationEnded)}},
      {"stop unconfirmed, container gone", [](auto& id, auto&) { return Phase(PhaseStopUnconfirmed{id}); },
       Shows::Gone, ActionError{ActionErrorKind::Unknown, std::string(kStopUnconfirmedGone)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id_ = core::Uuid::v4();
    nonce_ = core::Uuid::v4();
    const auto [container, generation] = prepare(c.shows);
    const Phase phase = c.phase(container, generation);
    const bool records_id = c.shows != Shows::Nothing && !(c.kept && c.shows == Shows::Created);
    Data data = bound(records_id ? std::optional<std::string>(container) : std::nullopt, std::nullopt);
    const core::Uuid stopped_run = core::Uuid::v4();
    data.instances[id_].manual_stop_run_id = stopped_run;
    const std::string since = unix_now();

    for (const std::int64_t age : {std::int64_t{0}, kInterval - 2'000, kInterval + 1'000}) {
      SCOPED_TRACE(age);
      dir_.save(with_phase(data, phase, core::now_millis() - age));
      auto reconciled = reconcile();
      ASSERT_TRUE(reconciled) << reconciled.error().message;
      const Data after = dir_.load();
      const Operation& op = after.operations.at("task-1");
      if (c.kept) {
        EXPECT_EQ(op.result, Outcome(*c.kept));
        EXPECT_FALSE(op.phase);
        continue;
      }
      if (age < kInterval) {
        EXPECT_EQ(op.phase, phase);
        EXPECT_FALSE(op.result);
        EXPECT_TRUE(after.instances.at(id_).binding);
        // The run view as derived is what the settled case keeps.
        data.instances[id_] = after.instances.at(id_);
        continue;
      }
      EXPECT_EQ(op.result, Outcome(settled));
      EXPECT_FALSE(op.phase);
      EXPECT_FALSE(op.phase_entered_ms);
      const Entry& entry = after.instances.at(id_);
      EXPECT_EQ(entry.binding.has_value(), !c.releases_binding);
      if (!c.releases_binding) {
        EXPECT_EQ(entry.binding, data.instances.at(id_).binding);
      }
      EXPECT_EQ(entry.instance.run, data.instances.at(id_).instance.run);
      EXPECT_EQ(entry.instance.state, data.instances.at(id_).instance.state);
      EXPECT_EQ(entry.manual_stop_run_id, stopped_run);
      const std::string text = slurp(dir_.state_file());
      EXPECT_EQ(text.find("phase_entered_ms"), std::string::npos) << text;
      EXPECT_NE(text.find(R"("result":{"Err":{"code":"Unknown","message":")" + std::string(kSettleIntervalPassed)),
                std::string::npos)
          << text;
      // Settled: judged no more.
      const std::string settled_text = text;
      ASSERT_TRUE(reconcile());
      EXPECT_EQ(slurp(dir_.state_file()), settled_text);
    }
    // Reconciliation only lists and inspects, which the Engine reports no event for.
    EXPECT_EQ(events_between(since, unix_now()), "");
    if (!container.empty() && c.shows != Shows::Gone) {
      EXPECT_EQ(shell("docker inspect -f '{{.State.Status}}' " + container),
                c.shows == Shows::Running ? "running" : c.shows == Shows::Exited ? "exited" : "created");
    }
  }
}

// Ledgers that do not record when a phase was entered: the interval counts
// from the first time this process finds the phase pending.
TEST_F(SettleTest, WithoutARecordedTimeTheIntervalCountsFromTheFirstLook) {
  std::int64_t now = core::now_millis();
  dir_.context()->settle_clock->set_now([&now] { return now; });

  // A four-element array: a create that left no container.
  dir_.save(bound(std::nullopt, Phase(PhaseCreating{})));
  const std::string object = slurp(dir_.state_file());
  const std::string array = std::regex_replace(
      object, std::regex(R"re("task-1":\{"instance_id":"([^"]+)","digest":"d","phase":"Creating","result":null\})re"),
      R"("task-1":["$1","d","Creating",null])");
  ASSERT_NE(array, object);
  {
    std::ofstream(dir_.state_file(), std::ios::binary | std::ios::trunc) << array;
  }
  const LifecycleRequest start{id_, {}, {}};
  auto refused = run(run_lifecycle_task(dir_.context(), "later", OperationKind::Start, start, {}));
  EXPECT_EQ(refused.error(), ActionError::unknown(std::string(kEarlierOperationOpen)));
  now += kSettleInterval.count() - 1;
  ASSERT_RESULT(reconcile());
  EXPECT_TRUE(dir_.load().operations.at("task-1").phase);
  now += 1;
  ASSERT_RESULT(reconcile());
  Data data = dir_.load();
  EXPECT_EQ(data.operations.at("task-1").result,
            Outcome(ActionError{ActionErrorKind::Unknown, std::string(kSettleIntervalPassed)}));
  EXPECT_FALSE(data.instances.at(id_).binding);
  // The instance takes new tasks again; this one stops at the executor's door.
  auto admitted = run(run_lifecycle_task(dir_.context(), "later", OperationKind::Start, start, {}));
  EXPECT_EQ(admitted.error(), ActionError::unavailable("Docker 插件尚未提供此操作"));
  // Without the binding, keeping the data is possible again: nothing of the Engine is left to keep.
  auto kept = run(run_lifecycle_task(dir_.context(), "keep", OperationKind::DeleteKeepData, start, {}));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, Value::parse(R"({"deleted":true,"instanceId":")" + id_.str() + R"("})"));

  // An object without the key, seen by one process and then by a new one.
  const std::string container = create(dir_.node(), id_, nonce_, "sh");
  shell("docker start " + container + " >/dev/null");
  dir_.save(bound(container, Phase(PhaseStopUnconfirmed{container})));
  ASSERT_RESULT(reconcile());
  now += kSettleInterval.count();
  {
    // A new process has never seen it: its count begins now.
    auto fresh = open_docker_context(dir_.path(), Settings{engine_socket()});
    ASSERT_TRUE(fresh);
    std::swap(dir_.context(), *fresh);
    dir_.context()->settle_clock->set_now([&now] { return now; });
    ASSERT_RESULT(reconcile());
    EXPECT_TRUE(dir_.load().operations.at("task-1").phase);
    std::swap(dir_.context(), *fresh);
  }
  ASSERT_RESULT(reconcile());
  EXPECT_EQ(dir_.load().operations.at("task-1").result,
            Outcome(ActionError{ActionErrorKind::Unknown, std::string(kSettleIntervalPassed)}));
  EXPECT_EQ(shell("docker inspect -f '{{.State.Status}}' " + container), "running");
}

}  // namespace
}  // namespace vantreel::operations
