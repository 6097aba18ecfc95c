// The owner command against the real Engine, with containers made through
// the Engine API with this provider's labels for a node of its own (node id
// and run label per test run, so that concurrent runs never meet).
#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "owner_fixture.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/transport/request.hpp"
#include "vantreel/owner/owner.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel_testing/env.hpp"

namespace vantreel::owner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::entry_of;
using testing::error_report;
using testing::Node;
using testing::run_owner;

// Marks the containers of this test process so that TearDown can find them; create adds it on top
// of the owner labels.
constexpr const char* kRunLabel = "io.zelk.test.run";
// create puts this digest into the labels and recorded puts it into the binding, so the ownership
// check finds the two equal.
const std::string kDigest(64, 'd');

// The static is set on first use and kept for the process, so create and TearDown use the same
// value.
const std::string& run_label_value() {
  static const std::string value = core::Uuid::v4().str();
  return value;
}

using vantreel::testing::machine::engine_socket;

using vantreel::testing::machine::test_image;

// Drives one coroutine to its end on an io_context of its own. io.run() returns once no work is
// left, so get() does not wait; it returns the result or rethrows the coroutine's exception.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

class OwnerEngineTest : public ::testing::Test {
 protected:
  // Needs a reachable Engine. A failed ASSERT here keeps the test body from running; the probed id
  // goes into bound_ledger, so the identity test of the owner command accepts this Engine.
  void SetUp() override {
    auto made = engine::new_engine_client(engine_socket());
    ASSERT_TRUE(made);
    client_.emplace(*made);
    auto probed = run(engine::probe_engine_identity(*client_));
    ASSERT_TRUE(probed) << engine::to_string(probed.error());
    engine_id_ = probed->engine_id;
  }
  // Removes by label rather than by remembered ids, so containers left behind by an assertion that
  // ended a test early go as well. With -r, xargs runs nothing when the list is empty, and the
  // command still succeeds.
  void TearDown() override {
    const std::string command = std::string("docker ps -aq --filter label=") + kRunLabel + "=" + run_label_value() +
                                " | xargs -r docker rm -f >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // A container of `instance` made as the provider makes it; `provider`
  // replaces the provider label.
  std::string create(const core::Uuid& instance, const core::Uuid& nonce, const std::string& provider = "vantreel") {
    engine::CreateBody body;
    body.image = test_image();
    // The sleep is far longer than a test takes, so a started container stays running until it is
    // killed.
    body.cmd = {"sh", "-c", "sleep 600"};
    // The ownership check judges the terminal settings as well as the labels, so these three
    // belong to a container that is to pass as the provider's.
    body.tty = true;
    body.open_stdin = true;
    body.stdin_once = false;
    body.labels = engine::build_owner_labels(node_.node_id(), instance, nonce, kDigest);
    // Replaced after the owner labels are built, so a container of another provider still carries
    // this node's label and turns up in the listing.
    body.labels["io.zelk.provider"] = provider;
    body.labels[kRunLabel] = run_label_value();
    body.host_config.host_network = true;
    engine::EngineRequest request;
    request.method = engine::Method::Post;
    request.target = engine::versioned_path(*client_, "/containers/create").value();
    request.body = engine::write_create_body(body).value();
    request.expected_status = 201;
    auto reply = run(engine::send_engine_request(*client_, request));
    // EXPECT, because ASSERT needs a function returning void. A failed create is recorded and
    // gives an empty id.
    EXPECT_TRUE(reply) << engine::to_string(reply.error());
    if (!reply) return {};
    return engine::read_created(reply->body).value().id;
  }

  void start(const std::string& id) {
    auto started = run(engine::start_container(*client_, id));
    ASSERT_TRUE(started) << engine::to_string(started.error());
  }

  // Empty means the container is gone. Any error other than 404 also returns empty but fails the
  // test, so it cannot pass for a deletion.
  std::optional<engine::ContainerState> state_of(const std::string& id) {
    auto inspected = run(engine::inspect_container(*client_, id));
    if (!inspected) {
      EXPECT_EQ(inspected.error().status(), 404) << engine::to_string(inspected.error());
      return std::nullopt;
    }
    return inspected->state;
  }

  // Started, then killed, then seen exited.
  void run_and_kill(const std::string& id) {
    start(id);
    ASSERT_TRUE(run(engine::kill_container(*client_, id)));
    // Polls for about five seconds, 100 times 50 ms, because the kill may be acknowledged before
    // the status reads "exited", and retire would refuse a container still seen as running.
    for (int i = 0; i < 100; ++i) {
      auto state = state_of(id);
      if (state && state->status == "exited") return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "container " << id << " did not exit";
  }

  // An instance recorded with the container made for it.
  core::Uuid recorded(Data& data, const std::string& id, const core::Uuid& instance, const core::Uuid& nonce) {
    Entry e = entry_of(instance);
    // The id is stored as given and not compared with the container, which lets a test record a
    // wrong one.
    e.binding = Binding{nonce, kDigest, id, false};
    data.instances.emplace(instance, e);
    return instance;
  }

  Data bound_ledger() {
    Data data;
    data.engine = EngineBinding{engine_socket(), engine_id_};
    // Filled in so that the retire test can show that this field survives the emptying of the
    // ledger.
    data.last_autostart_boot_id = "boot-1";
    return data;
  }

  Node node_;
  std::optional<engine::EngineClient> client_;
  std::string engine_id_;
};

TEST_F(OwnerEngineTest, RetireDeletesTheStoppedContainersAndEmptiesTheLedger) {
  Data data = bound_ledger();
  const auto a = core::Uuid::v4(), na = core::Uuid::v4();
  const auto b = core::Uuid::v4(), nb = core::Uuid::v4();
  // The two containers cover both settled statuses: this one is not started and stays "created",
  // the other is run and killed and reads "exited".
  const std::string created = create(a, na);
  const std::string exited = create(b, nb);
  run_and_kill(exited);
  recorded(data, created, a, na);
  recorded(data, exited, b, nb);
  const auto unbound = core::Uuid::v4();
  // Has no binding, so the lookup yields no container and the entry must not stand in the way.
  data.instances.emplace(unbound, entry_of(unbound));
  // A recorded container that is already gone contributes nothing.
  const auto c = core::Uuid::v4(), nc = core::Uuid::v4();
  const std::string gone = create(c, nc);
  ASSERT_EQ(std::system(("docker rm -f " + gone + " >/dev/null 2>&1").c_str()), 0);
  // No container carries this nonce any more and the recorded id inspects 404, the one combination
  // that the lookup takes as absence.
  recorded(data, gone, c, nc);
  // Carries an outcome, so it must not count as pending and must not make the command refuse.
  data.operations["settled-task"] =
      Operation{a, kDigest, std::nullopt, Outcome{core::json::Value::parse(R"({"ok":true})")}};
  // Another plugin's container on the same node is not ours to judge.
  const std::string foreign = create(core::Uuid::v4(), core::Uuid::v4(), "another-plugin");
  // The configured socket differs from the bound one by a doubled separator.
  node_.configure("/" + engine_socket());
  node_.save(data);
  // The text of the state file, compared whole after check to show that nothing was rewritten.
  const std::string before = node_.state_text();

  auto checked = run_owner("check", node_.dir());
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
  EXPECT_EQ(node_.state_text(), before);
  EXPECT_TRUE(state_of(created));
  EXPECT_TRUE(state_of(exited));

  auto retired = run_owner("retire", node_.dir());
  EXPECT_EQ(retired.status, 0) << retired.err;
  EXPECT_EQ(retired.out + retired.err, "");
  EXPECT_FALSE(state_of(created));
  EXPECT_FALSE(state_of(exited));
  // It was listed under the same node label, so only its provider label kept it from being judged
  // or deleted.
  EXPECT_TRUE(state_of(foreign));
  // The whole text is compared: engine, instances and operations are emptied, while the retiring
  // mark and the boot id remain.
  EXPECT_EQ(node_.state_text(),
            R"({"version":1,"engine":null,"retiring":true,"instances":{},"operations":{},)"
            R"("last_autostart_boot_id":"boot-1"})");

  // Retired and unbound: check passes without the Engine.
  auto again = run_owner("check", node_.dir());
  EXPECT_EQ(again.status, 0) << again.err;
}

// The stopped container shows that retire looks at all instances before it deletes one. The ids
// are random, so either may come first in the ledger, and the stopped one must survive in both
// orders.
TEST_F(OwnerEngineTest, RunningContainerRefusesBothWithNothingWritten) {
  Data data = bound_ledger();
  const auto a = core::Uuid::v4(), na = core::Uuid::v4();
  const auto b = core::Uuid::v4(), nb = core::Uuid::v4();
  const std::string stopped = create(a, na);
  const std::string running = create(b, nb);
  start(running);
  recorded(data, stopped, a, na);
  recorded(data, running, b, nb);
  node_.configure(engine_socket());
  node_.save(data);
  const std::string before = node_.state_text();

  // Both subcommands run on the same ledger and containers: a refused check must leave everything
  // as retire then finds it.
  for (const char* subcommand : {"check", "retire"}) {
    auto done = run_owner(subcommand, node_.dir());
    EXPECT_EQ(done.status, 1) << subcommand;
    EXPECT_EQ(done.err, error_report("实例 " + b.str() + " 未确认停止，不能退役")) << subcommand;
    EXPECT_EQ(node_.state_text(), before) << subcommand;
    EXPECT_TRUE(state_of(stopped)) << subcommand;
    auto state = state_of(running);
    EXPECT_TRUE(state && state->running) << subcommand;
  }
}

TEST_F(OwnerEngineTest, ContainersNotConfirmedAsRecordedRefuse) {
  // Each case changes one flag from its default and so breaks one link between ledger, Engine and
  // container; the other links hold.
  struct Case {
    const char* name;
    std::string report;
    bool other_engine = false;
    bool record = true;
    bool wrong_id = false;
  };
  const Case cases[] = {
      {"the bound Engine is another one", error_report(kEngineMismatch), true},
      {"a container of this node and provider with no record", error_report(kUnrecordedContainer), false, false},
      {"a record naming another container id", error_report(kUnconfirmedContainer), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data data = bound_ledger();
    // The socket still leads to the real Engine and only the recorded id differs, so the refusal
    // must come from the identity test, before containers are looked at.
    if (c.other_engine) data.engine->id = "ANOTHER:ENGINE";
    const auto a = core::Uuid::v4(), na = core::Uuid::v4();
    const std::string id = create(a, na);
    // The false id is 64 characters long, like a real one. The pass over listed containers comes
    // before the lookup by record, so the report is the unconfirmed container and not the lookup's
    // message about a changed id.
    if (c.record) recorded(data, c.wrong_id ? std::string(64, 'e') : id, a, na);
    node_.configure(engine_socket());
    node_.save(data);
    const std::string before = node_.state_text();
    for (const char* subcommand : {"check", "retire"}) {
      auto done = run_owner(subcommand, node_.dir());
      EXPECT_EQ(done.status, 1) << subcommand;
      EXPECT_EQ(done.err, c.report) << subcommand;
      EXPECT_EQ(node_.state_text(), before) << subcommand;
      EXPECT_TRUE(state_of(id)) << subcommand;
    }
    // The next case starts on a node without containers.
    EXPECT_EQ(std::system(("docker rm -f " + id + " >/dev/null 2>&1").c_str()), 0);
  }
}

}  // namespace
}  // namespace vantreel::owner
