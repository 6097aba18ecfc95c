// A container of an instance that no binding records, as a create that
// landed after its operation was closed leaves it: under the instance's
// fixed name, with the create body's labels and an old create label, the
// entry without a binding and the ledger bound to the Engine. Against the
// real Engine: one that never started is removed (recorded first, one
// destroy event) by a start and by the deletes, and owner check passes
// afterwards; one that has run, and one that holds the name without the
// instance's labels, is refused and left as it was, with nothing sent.
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fixture.hpp"
#include "vantreel/lifecycle/executor.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/owner/owner.hpp"
#include "vantreel/reconcile/unrecorded_container.hpp"
#include "vantreel_testing/docker_context.hpp"
#include "vantreel_testing/engine_proxy.hpp"

namespace vantreel::lifecycle {

using operations::run_lifecycle_task;

namespace {

using core::json::Value;
using namespace testing;
using namespace std::chrono_literals;

std::string refusal(const std::string& id) {
  return fmt::format(fmt::runtime(reconcile::kUnrecordedContainerRefused), id);
}

std::string error_of(const ActionResult<Value>& r) { return r ? std::string() : r.error().message; }

const char* kind_name(OperationKind kind) {
  switch (kind) {
    case OperationKind::Start: return "start";
    case OperationKind::Delete: return "delete";
    case OperationKind::DeleteOwned: return "deleteOwned";
    case OperationKind::DeleteKeepData: return "deleteKeepData";
    default: return "other";
  }
}

class UnrecordedContainer : public ::testing::Test {
 protected:
  UnrecordedContainer() : UnrecordedContainer(false) {}
  explicit UnrecordedContainer(bool behind_proxy)
      : proxy_(behind_proxy ? std::make_unique<EngineProxy>(engine_socket()) : nullptr),
        socket_(proxy_ ? proxy_->path().string() : engine_socket()),
        dir_(socket_) {}

  void SetUp() override {
    Data data;
    data.instances[id_] = busybox_entry(id_, {"sh", "-c", "exec sleep 120"});
    data.engine = EngineBinding{socket_, vantreel::testing::bound_engine_id()};
    dir_.save(data);
    const fs::path config = owner::owner_config_path(dir_.path());
    fs::create_directories(config.parent_path());
    machine::write_private(config, R"({"socketPath":")" + socket_ + R"("})");
  }

  std::string name() const { return "zelk-" + dir_.node().str() + "-" + id_.str(); }

  // A container of `true` under the instance's name, created as a create
  // body makes it (Tty and OpenStdin, not StdinOnce), with `labels`.
  std::string make(const Value& labels) {
    Value body = Value::object();
    body["Image"] = test_image();
    body["Cmd"] = Value::array({"true"});
    body["Tty"] = true;
    body["OpenStdin"] = true;
    body["StdinOnce"] = false;
    body["Labels"] = labels;
    body["HostConfig"] = Value::object({{"NetworkMode", "host"}});
    const std::string reply = capture("curl -s --unix-socket " + engine_socket() +
                                      " -H 'Content-Type: application/json' -d '" + body.dump() +
                                      "' 'http://localhost/v1.43/containers/create?name=" + name() + "'");
    const Value parsed = Value::parse(reply, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.contains("Id")) << reply;
    return parsed.is_object() ? parsed.value("Id", "") : "";
  }
  // What a create body puts on a container, under an old create label.
  std::string make_own() {
    return make(Value::object({{"io.zelk.provider", "vantreel"},
                               {"io.zelk.node", dir_.node().str()},
                               {"io.zelk.instance", id_.str()},
                               {"io.zelk.create", old_nonce_.str()},
                               {"io.zelk.config", std::string(64, 'c')}}));
  }

  ActionResult<Value> lifecycle(OperationKind kind, const std::string& task) {
    LifecycleRequest request{id_, std::nullopt, {}};
    return run(run_lifecycle_task(dir_.context(), task, kind, std::move(request), {},
                   lifecycle_executor(std::make_shared<StopControlSlot>())));
  }

  // owner check as the operator runs it: its error text, empty when it passes.
  std::string owner_check() {
    auto status = run(owner::run_owner_command("check", dir_.path()));
    return status ? std::string() : status.error().message();
  }

  int events(const std::string& container, const std::string& action) const {
    return engine_events("container=" + container, action, since_);
  }

  std::unique_ptr<EngineProxy> proxy_;
  std::string socket_;
  EngineStateDir dir_;
  core::Uuid id_ = core::Uuid::v4();
  core::Uuid old_nonce_ = core::Uuid::v4();
  long since_ = ::time(nullptr) - 1;
};

TEST_F(UnrecordedContainer, OneThatNeverStartedIsRemovedByAStartAndByTheDeletes) {
  for (OperationKind kind : {OperationKind::Start, OperationKind::Delete, OperationKind::DeleteOwned}) {
    SCOPED_TRACE(kind_name(kind));
    id_ = core::Uuid::v4();
    SetUp();
    const std::string late = make_own();
    EXPECT_EQ(owner_check(), "存在无状态记录的 Docker 容器");

    const std::string task = std::string(kind_name(kind)) + "-task";
    auto done = lifecycle(kind, task);
    ASSERT_TRUE(done) << error_of(done);
    EXPECT_EQ(events(late, "destroy"), 1);
    Data after = dir_.load();
    EXPECT_FALSE(after.operations.at(task).phase);
    if (kind == OperationKind::Start) {
      EXPECT_EQ(done->value("state", ""), "running") << done->dump();
      const Entry& e = after.instances.at(id_);
      ASSERT_TRUE(e.binding && e.binding->container_id);
      EXPECT_NE(e.binding->nonce, old_nonce_);
      EXPECT_EQ(dir_.containers(), std::vector<std::string>{*e.binding->container_id});
      EXPECT_EQ(inspect_json(*e.binding->container_id)["Name"], "/" + name());
      // Owner check wants it stopped.
      capture(docker() + "stop -t 0 " + *e.binding->container_id);
    } else {
      EXPECT_EQ(after.instances.count(id_), 0u);
      EXPECT_TRUE(dir_.containers().empty());
      EXPECT_EQ((*done)["deleted"], true);
    }
    EXPECT_EQ(owner_check(), "");
    EngineStateDir::remove_containers(dir_.node());
  }
}

TEST_F(UnrecordedContainer, DeleteKeepDataRefusesAndKeepsIt) {
  const std::string late = make_own();
  auto kept = lifecycle(OperationKind::DeleteKeepData, "keep-task");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), ActionError::unavailable(refusal(late)));
  EXPECT_EQ(inspect_json(late)["State"]["Status"], "created");
  EXPECT_EQ(dir_.load().instances.count(id_), 1u);
  EXPECT_EQ(events(late, "destroy"), 0);
}

// A ledger bound to another Engine: its identity check fails, nothing is
// looked for and the delete settles as without a container.
TEST_F(UnrecordedContainer, AnEngineThatIsNotTheBoundOneIsNotAsked) {
  const std::string late = make_own();
  Data data = dir_.load();
  data.engine->id = "another-engine";
  dir_.save(data);
  auto deleted = lifecycle(OperationKind::Delete, "delete-task");
  ASSERT_TRUE(deleted) << error_of(deleted);
  EXPECT_EQ(dir_.load().instances.count(id_), 0u);
  EXPECT_EQ(inspect_json(late)["State"]["Status"], "created");
}

// Refused whatever the kind, the container untouched and nothing sent.
TEST_F(UnrecordedContainer, OneThatHasRunOrHoldsTheNameWithoutTheLabelsIsRefused) {
  struct Case {
    const char* what;
    bool own_labels;
    bool has_run;
  };
  const Case cases[] = {{"has run", true, true}, {"not the instance's", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long since = ::time(nullptr);
    const std::string late =
        c.own_labels ? make_own() : make(Value::object({{"io.zelk.node", dir_.node().str()}}));
    if (c.has_run) capture(docker() + "start " + late + " >/dev/null && " + docker() + "wait " + late);
    const Value before = inspect_json(late);
    for (OperationKind kind :
         {OperationKind::Start, OperationKind::Delete, OperationKind::DeleteOwned, OperationKind::DeleteKeepData}) {
      SCOPED_TRACE(kind_name(kind));
      auto refused = lifecycle(kind, std::string(c.what) + kind_name(kind));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), ActionError::unavailable(refusal(late)));
      EXPECT_EQ(dir_.load().instances.count(id_), 1u);
    }
    EXPECT_EQ(inspect_json(late), before);
    EXPECT_EQ(dir_.containers(), std::vector<std::string>{late});
    const std::string node = "label=io.zelk.node=" + dir_.node().str();
    EXPECT_EQ(engine_events(node, "create", since), 1);
    EXPECT_EQ(engine_events(node, "destroy", since), 0);
    EngineStateDir::remove_containers(dir_.node());
    std::this_thread::sleep_for(1s);  // the next case counts the events of the seconds after
  }
}

// The removal is recorded before its DELETE is sent, and one whose answer
// never comes stays pending: the instance takes no new task and nothing is
// sent again.
class UnrecordedBehindProxy : public UnrecordedContainer {
 protected:
  UnrecordedBehindProxy() : UnrecordedContainer(true) {}
};

TEST_F(UnrecordedBehindProxy, ARemovalWhoseAnswerNeverComesStaysPending) {
  const std::string late = make_own();
  proxy_->hold(R"(^DELETE /v[0-9.]+/containers/)");
  auto started = std::async(std::launch::async, [&] { return lifecycle(OperationKind::Start, "start-task"); });
  ASSERT_TRUE(proxy_->wait_held(20s));
  auto seen = load_state(dir_.context()->paths.data_dir);
  ASSERT_TRUE(seen);
  const Entry& e = seen->instances.at(id_);
  EXPECT_EQ(e.binding, (Binding{old_nonce_, std::string(64, 'c'), late, true}));
  PhaseRemoving removing;
  removing.container_id = late;
  removing.delete_instance = false;
  EXPECT_EQ(seen->operations.at("start-task").phase, Phase(removing));

  auto answer = started.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ActionErrorKind::Unknown) << answer.error().message;
  proxy_->hold("");
  auto again = lifecycle(OperationKind::Start, "second-start");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ActionError::unknown(std::string(operations::kEarlierOperationOpen)));
  EXPECT_EQ(inspect_json(late)["State"]["Status"], "created");
  EXPECT_EQ(events(late, "destroy"), 0);
  EXPECT_EQ(dir_.load().operations.at("start-task").phase, Phase(removing));
}

}  // namespace
}  // namespace vantreel::lifecycle
