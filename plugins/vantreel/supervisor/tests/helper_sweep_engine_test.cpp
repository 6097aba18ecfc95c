// The patrol's helper journal sweep against the real Engine: leftover
// Minecraft helper journals whose containers exited or are gone are cleaned,
// others are left alone.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "ombrel/async.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/transport/request.hpp"
#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel/supervisor/supervisor.hpp"

namespace vantreel::supervisor {
namespace {

using namespace vantreel::minecraft_image;
using namespace vantreel::reconcile;
using namespace vantreel::testing;
using helper_journal::HelperPhase;
using helper_journal::Journal;

// An unset and an empty ZELK_TEST_IMAGE are treated alike: both fall back to the busybox tag.
std::string test_image() {
  const char* v = std::getenv("ZELK_TEST_IMAGE");
  return v != nullptr && *v != '\0' ? v : "zelk-test/busybox:latest";
}

// SetUp fetches the Engine's id and the test image's id, and journal() copies both into each
// journal. A test gives the journal a container, real or made up, and a phase, stores it with
// save(), and runs the sweep. It then compares phase(), read back from disk, and inspect(), asked
// of the Engine.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = engine::new_engine_client(engine_socket()).value();
    auto probed = run(engine::probe_engine_identity(*client_));
    ASSERT_TRUE(probed);
    engine_id_ = probed->engine_id;
    // The image reference holds slashes and a colon, so it is encoded before it goes into the
    // path. This only looks the image up and pulls nothing, so the image must already be on the
    // Engine.
    auto target = engine::versioned_path(*client_, "/images/" + engine::percent_encode_query(test_image()) + "/json");
    engine::EngineRequest get;
    get.target = target.value();
    auto reply = run(engine::send_engine_request(*client_, get));
    ASSERT_TRUE(reply);
    // Journals and helper containers name the image by this Id, not by the tag it was looked up
    // with.
    image_id_ = core::json::Value::parse(reply->body)["Id"].get<std::string>();
  }
  void TearDown() override {
    // Removes only containers with this fixture's own run label, running ones included. With no
    // match, xargs -r runs nothing. The exit code is dropped so that a failed cleanup does not
    // fail the test.
    const std::string cmd = "docker ps -aq --filter label=io.zelk.test.run=" + run_label_ +
                            " | xargs -r docker rm -f >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }

  // Each call draws a new task id and nonce, so journals never share a file or container labels.
  // The container, start time and phase are left for the caller to fill in before save().
  Journal journal() {
    Journal j;
    j.node = state_.context()->node_id;
    j.task_id = core::Uuid::v4();
    j.nonce = core::Uuid::v4();
    j.minecraft = true;
    j.engine_id = engine_id_;
    j.image = image_id_;
    return j;
  }
  // A started Minecraft helper running `script`.
  std::string start_helper(const Journal& j, const std::string& script) {
    engine::HelperCreateBody body;
    body.image = j.image;
    body.entrypoint = "/bin/sh";
    body.cmd = {"-c", script};
    body.env = {"HOME=/", "USER=root", "LANG=C.UTF-8"};
    body.working_dir = "/";
    body.tty = true;
    // The three labels repeat the journal's node, nonce and task id, so the container and its
    // journal describe the same helper. A change to one side must be made on the other.
    body.labels[std::string(helper_control::kMinecraftNodeLabel)] = j.node.str();
    body.labels[std::string(helper_control::kMinecraftHelperLabel)] = j.nonce.str();
    body.labels[std::string(helper_control::kMinecraftTaskLabel)] = j.task_id.str();
    body.labels["io.zelk.test.run"] = run_label_;
    body.host_config.log_config.type = "none";
    engine::EngineRequest create;
    create.method = engine::Method::Post;
    create.target = engine::versioned_path(*client_, "/containers/create").value();
    create.body = engine::write_helper_create_body(body).value();
    create.expected_status = 201;
    auto reply = run(engine::send_engine_request(*client_, create));
    EXPECT_TRUE(reply);
    const std::string id = engine::read_created(reply->body).value().id;
    EXPECT_TRUE(run(engine::start_container(*client_, id)));
    return id;
  }
  // Any failed inspection becomes nullopt, and the tests read that as the container being gone.
  std::optional<engine::InspectedContainer> inspect(const std::string& id) {
    auto inspected = run(engine::inspect_container(*client_, id));
    if (!inspected) return std::nullopt;
    return *inspected;
  }
  // The claim is dropped on return. If it were still held, the sweep would pass over the journal,
  // as the second test shows.
  void save(const Journal& j) {
    auto claim = helper_journal::claim_helper_journal(state_.context()->paths, helper_journal::kMinecraftHelperDir, j.nonce);
    ASSERT_TRUE(claim);
    ASSERT_TRUE(helper_journal::save_helper_journal(*claim, j));
  }
  // Reads the phase from the file named after the nonce, because the sweep changes only the file
  // and the test's own Journal keeps the phase it was saved with.
  HelperPhase phase(const Journal& j) {
    const auto path = state_.path() / helper_journal::kMinecraftHelperDir / (j.nonce.str() + ".json");
    return helper_journal::load_helper_journal(path).value().value().phase;
  }

  StateDir state_;
  std::optional<engine::EngineClient> client_;
  std::string engine_id_;
  std::string image_id_;
  // New for each fixture object, so test runs on one Engine do not remove each other's containers.
  std::string run_label_ = "supervisor-sweep-" + core::Uuid::v4().simple();
};

TEST_F(SweepTest, ThePatrolCleansLeftoverMinecraftHelpers) {
  // Exited after its start was recorded.
  Journal exited = journal();
  exited.container = start_helper(exited, "exit 0");
  // Polls for at most 50 times 100 ms, about 5 seconds. Running out of tries is not a failure
  // here; a container that has not exited would show in the expectations after the pass.
  for (int i = 0; i < 50 && inspect(*exited.container)->state.status != "exited"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The start time is the Engine's own, so the journal refers to the run the Engine knows. The
  // parser returns a result around an optional, hence the two value() calls.
  exited.started_at = parse_started_at(inspect(*exited.container)->state.started_at).value().value();
  exited.phase = HelperPhase::Started;
  save(exited);
  // Its delete was sent, and the container is gone.
  Journal gone = journal();
  // Two 32-digit ids joined give 64 hex digits, the form of a full container id, but one that
  // belongs to no container.
  gone.container = core::Uuid::v4().simple() + core::Uuid::v4().simple();
  gone.phase = HelperPhase::Removing;
  save(gone);
  // Still running after a stop of unknown outcome: left alone.
  Journal running = journal();
  // The endless loop keeps the helper running through the pass, so a stop could only come from the
  // sweep.
  running.container = start_helper(running, "while true; do sleep 1; done");
  running.started_at = parse_started_at(inspect(*running.container)->state.started_at).value().value();
  running.phase = HelperPhase::Stopping;
  running.stop_attempted = true;
  save(running);
  // Names that are not journals are ignored.
  std::ofstream(state_.path() / helper_journal::kMinecraftHelperDir / "notes.json") << "{}";

  // One patrol pass.
  const Patrol patrol(state_.context());
  run(patrol.pass());

  EXPECT_EQ(phase(exited), HelperPhase::Cleaned);
  // The container itself must be gone too, not just its journal marked cleaned.
  EXPECT_FALSE(inspect(*exited.container));
  EXPECT_EQ(phase(gone), HelperPhase::Cleaned);
  EXPECT_EQ(phase(running), HelperPhase::Stopping);
  EXPECT_TRUE(inspect(*running.container)->state.running);
}

// Sweeps one journal three times: under the image lock, under its own claim, then with both
// released. Only the last sweep cleans it, which shows that the locks held it back and not its
// content.
TEST_F(SweepTest, SkippedWhileTheProjectImageIsLockedOrTheJournalClaimed) {
  Journal gone = journal();
  gone.container = core::Uuid::v4().simple() + core::Uuid::v4().simple();
  gone.phase = HelperPhase::Removing;
  save(gone);
  {
    // Held until the block ends, so the sweep below runs while the image is locked.
    auto image_lock = check_minecraft_project_image_reference(*state_.context());
    ASSERT_TRUE(image_lock);
    run(helper_journal_sweep(state_.context()));
    EXPECT_EQ(phase(gone), HelperPhase::Removing);
  }
  {
    auto claim = helper_journal::claim_helper_journal(state_.context()->paths, helper_journal::kMinecraftHelperDir, gone.nonce);
    ASSERT_TRUE(claim);
    run(helper_journal_sweep(state_.context()));
    EXPECT_EQ(phase(gone), HelperPhase::Removing);
  }
  run(helper_journal_sweep(state_.context()));
  EXPECT_EQ(phase(gone), HelperPhase::Cleaned);
}

}  // namespace
}  // namespace vantreel::supervisor
