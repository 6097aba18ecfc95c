// Verification, single stop, exit confirmation and removal of original
// helpers against the real Engine, with containers these tests create.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "helper_engine_fixture.hpp"
#include "vantreel_testing/publication.hpp"

namespace vantreel::helper_control {
namespace {

using namespace vantreel::testing;

// A UUID without dashes has 32 hex digits, so two of them give 64, the length of a full container
// id, without naming an existing container.
std::string random_container_id() { return core::Uuid::v4().simple() + core::Uuid::v4().simple(); }

TEST(OriginalHelper, RefusedOrDoneBeforeTheEngineIsContacted) {
  // The context's socket leads nowhere: any Engine request would fail.
  HelperNode node("/nonexistent/docker.sock");
  // change edits the journal before it is saved. other_nonce and as leave the file alone and alter
  // only what the verification is asked to expect.
  struct Case {
    const char* name;
    std::function<void(Journal&)> change;
    bool other_nonce;
    std::optional<HelperKind> as;
    std::string failure;
  };
  const Case cases[] = {
      {"a cleaned journal", [](Journal& j) { j.phase = HelperPhase::Cleaned; }, false, std::nullopt, ""},
      {"another node", [](Journal& j) { j.node = core::Uuid::v4(); }, false, std::nullopt, std::string(kForeignHelper)},
      {"another nonce", [](Journal&) {}, true, std::nullopt, std::string(kForeignHelper)},
      {"a Steam journal read as Minecraft", [](Journal&) {}, false, HelperKind::Minecraft, std::string(kForeignHelper)},
      {"a Minecraft journal read as Steam", [](Journal& j) { j.minecraft = true; }, false, HelperKind::Steam,
       std::string(kForeignHelper)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine and image ids still come from the real Engine, through the fixture's own client;
    // only the context used by verify() has the dead socket.
    Journal j = node.journal();
    c.change(j);
    node.save(j);
    const std::optional<core::Uuid> nonce = c.other_nonce ? std::optional(core::Uuid::v4()) : std::nullopt;
    // A request to the dead socket would bring a different error text, so matching the exact
    // failure, or the empty string for a cleaned journal, also shows that the decision came first.
    EXPECT_EQ(node.verify(j, nonce, c.as), c.failure);
  }
  // No journal is nothing to do.
  EXPECT_EQ(node.verify(node.journal()), "");
}

// Each refused row differs from the matching pair in one point, either in how the container is
// created or in what the journal says afterwards.
TEST(OriginalHelper, CheckRefusesAChangedContainer) {
  HelperNode node;
  struct Case {
    const char* name;
    HelperNode::Container container;
    std::function<void(Journal&)> change;
    std::string failure;
  };
  // The last row's container was never started, so a recorded start time cannot be its own. That
  // gets an error different from the one for changed labels, image or settings.
  const Case cases[] = {
      {"the helper as created", {}, [](Journal&) {}, ""},
      {"no container id", {}, [](Journal& j) { j.container.reset(); }, std::string(kNoContainerId)},
      {"another node label", {.wrong_node = true}, [](Journal&) {}, std::string(kContainerChanged)},
      {"another image", {}, [](Journal& j) { j.image = "sha256:" + std::string(64, '0'); },
       std::string(kContainerChanged)},
      {"no TTY", {.tty = false}, [](Journal&) {}, std::string(kContainerChanged)},
      {"AutoRemove", {.auto_remove = true}, [](Journal&) {}, std::string(kContainerChanged)},
      {"another start generation", {},
       [](Journal& j) { j.started_at = "2020-01-01T00:00:00.000000000Z"; }, std::string(kNotOriginalRun)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j = node.journal();
    j.container = node.create(j, c.container);
    // The change comes after the creation: the container has to be made from the real image before
    // the journal can name one of all zeros, and dropping the container id earlier would be undone
    // by the line above.
    c.change(j);
    // The check works from the journal in memory, so nothing is saved or claimed in this test.
    auto checked = run(check_helper_container(node.client(), j));
    EXPECT_EQ(checked ? std::string() : checked.error().alternate(), c.failure);
  }
  // A Minecraft helper also needs its task label.
  Journal mc = node.journal(true);
  mc.container = node.create(mc, {});
  EXPECT_TRUE(run(check_helper_container(node.client(), mc)));
  // Only the journal gets a new task id; the container keeps the label it was created with, and
  // the check that just passed now fails.
  mc.task_id = core::Uuid::v4();
  auto other_task = run(check_helper_container(node.client(), mc));
  EXPECT_EQ(other_task ? std::string() : other_task.error().alternate(), kContainerChanged);
}

// Runs the steps by hand under a single claim: stop, confirm the exit, remove. Each step takes the
// journal as the previous one left it, so their order cannot be changed.
TEST(OriginalHelper, StopOnceConfirmExitAndRemoveOfALiveRun) {
  HelperNode node;
  Journal j = node.journal();
  j.container = node.create(j, {.start = true});
  // The start time ties the journal to this one run of the container, so it can be read only once
  // the container has started.
  j.started_at = node.started_at(*j.container);
  j.phase = HelperPhase::Started;
  node.save(j);
  // One second of margin, since the time is in whole seconds. Starting early does no harm, because
  // the container is new and only events of one action are counted.
  const std::time_t since = std::time(nullptr) - 1;
  // Taken after save(), which needs the claim for itself, and kept to the end of the test.
  auto claim = node.claim(j);

  auto stopped = run(stop_helper_once(node.client(), claim, j));
  ASSERT_TRUE(stopped) << stopped.error().alternate();
  // The step updates the caller's journal as well: the attempt is on record and the phase has
  // moved on.
  EXPECT_TRUE(j.stop_attempted);
  EXPECT_EQ(j.phase, HelperPhase::Stopping);
  // Stopped already: nothing is sent, nothing refused.
  auto again = run(stop_helper_once(node.client(), claim, j));
  EXPECT_TRUE(again) << again.error().alternate();

  auto exited = run(confirm_helper_exit(node.client(), j));
  ASSERT_TRUE(exited) << exited.error().alternate();
  EXPECT_EQ(exited->state.status, "exited");
  // The script's trap ends the shell with "exit 0" on SIGTERM, so 0 shows an orderly stop and not
  // a kill.
  EXPECT_EQ(exited->state.exit_code, 0);

  auto removed = run(remove_original_helper(node.client(), claim, j, *exited));
  ASSERT_TRUE(removed) << removed.error().alternate();
  EXPECT_EQ(j.phase, HelperPhase::Cleaned);
  EXPECT_FALSE(node.inspect(*j.container));
  // The file equals the journal in memory, so the last step also saved what it changed. load()
  // needs no claim and can run while this one is held.
  EXPECT_EQ(node.load(j), j);
  // Two calls to stop_helper_once, one stop event: the second call succeeded without sending
  // anything.
  EXPECT_EQ(count_events(*j.container, since, "stop"), 1u);
  EXPECT_EQ(count_events(*j.container, since, "destroy"), 1u);

  // The removal is never sent twice.
  auto twice = run(remove_original_helper(node.client(), claim, j, *exited));
  // Unlike the repeated stop, which succeeds, a repeated removal is answered with an error.
  EXPECT_FALSE(twice);
}

// The container runs its endless script and nobody stops it, so the confirmation has to run into
// its time limit.
TEST(OriginalHelper, ExitConfirmationGivesUpAfterAboutTwoSeconds) {
  HelperNode node;
  Journal j = node.journal();
  j.container = node.create(j, {.start = true});
  j.started_at = node.started_at(*j.container);
  const auto started = std::chrono::steady_clock::now();
  auto exited = run(confirm_helper_exit(node.client(), j));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(exited ? std::string() : exited.error().alternate(), kExitUnconfirmed);
  // The bound is a little under two seconds to leave room for timer inaccuracy. A confirmation
  // that gave up on its first look at the container would fail here.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // A running helper is not removed.
  auto claim = node.claim(j);
  // A fresh inspection, so the removal is handed the true running state and has to refuse on that
  // ground.
  auto inspected = node.inspect(*j.container).value();
  auto removed = run(remove_original_helper(node.client(), claim, j, inspected));
  EXPECT_EQ(removed ? std::string() : removed.error().alternate(), kNotStoppedOrRemoving);
  EXPECT_TRUE(node.inspect(*j.container));
}

// What verification does per journal phase, with the container it finds.
TEST(OriginalHelper, VerificationPerPhase) {
  HelperNode node;
  // What exists on the Engine before the verification. Two means a pair of containers with the
  // same journal labels, which leaves it open which one is the helper.
  enum class Made { None, Created, Running, Exited, Two };
  struct Case {
    const char* name;
    HelperPhase phase;
    Made made;
    bool record_id;          // the journal knows the container id
    bool record_start;       // ... and its start time
    bool stop_attempted;
    std::string failure;
    HelperPhase after;       // the journal's phase afterwards
    bool container_remains;  // the container still exists afterwards
    unsigned stops;          // stop events sent
  };
  // In each successful row the journal ends as Cleaned; in each refused row it keeps its phase and
  // a container that was there remains. A stop is sent only to a running helper with no attempt on
  // record: "started and running" expects 1, "stopping and still running" expects 0.
  const Case cases[] = {
      {"creating, none labelled", HelperPhase::Creating, Made::None, false, false, false,
       std::string(kCreateUncertain), HelperPhase::Creating, false, 0},
      {"creating, one labelled: adopted", HelperPhase::Creating, Made::Created, false, false, false, "",
       HelperPhase::Cleaned, false, 0},
      {"creating, two labelled", HelperPhase::Creating, Made::Two, false, false, false, std::string(kCreateUncertain),
       HelperPhase::Creating, true, 0},
      {"created", HelperPhase::Created, Made::Created, true, false, false, "", HelperPhase::Cleaned, false, 0},
      {"starting without an id", HelperPhase::Starting, Made::Created, false, false, false,
       std::string(kStartWithoutId), HelperPhase::Starting, true, 0},
      {"starting, never started", HelperPhase::Starting, Made::Created, true, false, false, "", HelperPhase::Cleaned,
       false, 0},
      {"starting, but it runs", HelperPhase::Starting, Made::Running, true, false, false, "", HelperPhase::Cleaned,
       false, 1},
      {"started and running", HelperPhase::Started, Made::Running, true, true, false, "", HelperPhase::Cleaned, false,
       1},
      {"started and exited", HelperPhase::Started, Made::Exited, true, true, false, "", HelperPhase::Cleaned, false, 0},
      {"stopping and still running", HelperPhase::Stopping, Made::Running, true, true, true,
       std::string(kStopOnlyOnce), HelperPhase::Stopping, true, 0},
      {"stopping and exited", HelperPhase::Stopping, Made::Exited, true, true, true, "", HelperPhase::Cleaned, false,
       0},
      {"removing and gone", HelperPhase::Removing, Made::None, true, false, false, "", HelperPhase::Cleaned, false, 0},
      {"removing and still there", HelperPhase::Removing, Made::Exited, true, true, false,
       std::string(kRemovalUnknown), HelperPhase::Removing, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j = node.journal();
    j.phase = c.phase;
    j.stop_attempted = c.stop_attempted;
    std::string id;
    // The first of the pair; the second is created below with the same labels, and id refers to
    // that one.
    if (c.made == Made::Two) node.create(j, {});
    if (c.made != Made::None) {
      HelperNode::Container made;
      // All but Created are started, the second container of Two included.
      made.start = c.made != Made::Created;
      // This script ends by itself, so the container exits without a stop event that would spoil
      // the count.
      if (c.made == Made::Exited) made.script = "exit 3";
      id = node.create(j, made);
      if (c.made == Made::Exited) {
        // Polls for at most 50 times 100 ms, about five seconds, because the start returns before
        // the short script has necessarily finished.
        for (int i = 0; i < 50 && node.inspect(id)->state.status != "exited"; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    } else if (c.record_id) {
      // The journal knows an id but no such container exists, which is how a removal that did take
      // effect looks.
      id = random_container_id();
    }
    if (c.record_id) j.container = id;
    // Rows that record a start time all have a started container; an exited one still reports when
    // it started.
    if (c.record_start) j.started_at = node.started_at(id);
    node.save(j);
    const std::time_t since = std::time(nullptr) - 1;

    EXPECT_EQ(node.verify(j), c.failure);
    // Cleaning up keeps the journal file: it must still load afterwards, with its final phase.
    const auto after = node.load(j).value();
    EXPECT_EQ(after.phase, c.after);
    // Without a container there is nothing to inspect or count, and a made-up id would tell
    // nothing.
    if (!id.empty() && c.made != Made::None) {
      EXPECT_EQ(node.inspect(id).has_value(), c.container_remains);
      EXPECT_EQ(count_events(id, since, "stop"), c.stops);
      // Holds for the adopted row alone: the journal had no id, the container was found by its
      // labels, and its id must have been recorded.
      if (!c.record_id && c.failure.empty()) {
        EXPECT_EQ(after.container, id);
      }
    }
  }
}

TEST(OriginalHelper, AFailedStopIsNeverSentAgain) {
  HelperNode node;
  Journal j = node.journal();
  j.container = node.create(j, {.start = true});
  j.started_at = node.started_at(*j.container);
  j.phase = HelperPhase::Started;
  node.save(j);
  // The stop's outcome was lost: the journal says stopping, the helper runs.
  Journal lost = j;
  lost.phase = HelperPhase::Stopping;
  lost.stop_attempted = true;
  // Same kind and nonce, so this replaces the journal saved above.
  node.save(lost);
  const std::time_t since = std::time(nullptr) - 1;
  EXPECT_EQ(node.verify(lost), kStopOnlyOnce);
  // The second call shows that the refusal leaves the journal as it was; repeating the
  // verification does not open a way to another stop.
  EXPECT_EQ(node.verify(lost), kStopOnlyOnce);
  EXPECT_EQ(count_events(*j.container, since, "stop"), 0u);
  // The helper is left running: the refusal neither stops nor removes it.
  EXPECT_TRUE(node.inspect(*j.container)->state.running);
}

TEST(OriginalHelper, EngineAndRetirementChecks) {
  HelperNode node;
  Journal other_engine = node.journal();
  // Changed before the creation, which does not use this field, so the container really exists on
  // this Engine and only the journal claims otherwise.
  other_engine.engine_id = "another-engine";
  other_engine.container = node.create(other_engine, {});
  node.save(other_engine);
  EXPECT_EQ(node.verify(other_engine), kOtherEngine);
  EXPECT_TRUE(node.inspect(*other_engine.container));

  // A retiring plugin touches nothing.
  Journal j = node.journal();
  j.container = node.create(j, {});
  node.save(j);
  {
    // The operations lock is held for this block only, so it is free again when the verification
    // runs below.
    auto lock = acquire_operations_lock(node.context().paths).value();
    Data data;
    data.retiring = true;
    ASSERT_TRUE(save_state(lock, data));
  }
  // This journal and container would pass otherwise; the retiring mark in the node's state is the
  // one thing in the way.
  EXPECT_EQ(node.verify(j), kRetiring);
  EXPECT_TRUE(node.inspect(*j.container));
}

TEST(OriginalHelper, MinecraftHelperLeftBeforeItsStart) {
  // A mod publication that stopped after "prepared", its writer created.
  vantreel::testing::StagedPublication staged;
  // The node works in the publication's own state directory, so journal and publication record lie
  // side by side. staged is declared first and therefore outlives the node.
  HelperNode node(engine_socket(), staged.state());
  Journal j = node.journal(true);
  // The journal takes over the task and nonce of the staged request. This must come before
  // create(), which copies both into the container's labels.
  j.task_id = staged.request.task_id;
  j.nonce = staged.request.nonce;
  j.phase = HelperPhase::Starting;
  // The publication's claim has to name the same engine and image as the journal, and is written
  // out before anything is verified.
  staged.claim["engineId"] = j.engine_id;
  staged.claim["expectedImageId"] = j.image;
  staged.write();
  // Kept in a variable because the same text is written twice: now, and again after the committing
  // record has been tried.
  const std::string record = mod_writer::publication_record_text(j.task_id, j.nonce,
                                                                 mod_writer::PublicationStatus::Prepared, std::nullopt);
  vantreel::testing::write_file(staged.staging() / "publication.json", record, 0600);
  j.container = node.create(j, {});
  node.save(j);
  // Not proven while the record says a commit may have been sent.
  const std::string committing = mod_writer::publication_record_text(
      j.task_id, j.nonce, mod_writer::PublicationStatus::Committing, std::nullopt);
  vantreel::testing::write_file(staged.staging() / "publication.json", committing, 0600);
  // The refusal must be free of side effects, because the same journal and container are verified
  // again below.
  EXPECT_EQ(node.verify(j), "原任务、占用或未提交凭据无法核实");
  EXPECT_TRUE(node.inspect(*j.container));
  // Only the record goes back to prepared. That alone turns the refusal into a clean-up, so the
  // record was what decided.
  vantreel::testing::write_file(staged.staging() / "publication.json", record, 0600);
  EXPECT_EQ(node.verify(j), "");
  EXPECT_FALSE(node.inspect(*j.container));
  EXPECT_EQ(node.load(j)->phase, HelperPhase::Cleaned);
  // Created but not yet starting: removed.
  Journal created = node.journal(true);
  // This journal has a random nonce and no publication staged for it, yet it is cleaned: in this
  // phase the helper has not begun to start, and no record is asked for.
  created.phase = HelperPhase::Created;
  created.container = node.create(created, {});
  node.save(created);
  EXPECT_EQ(node.verify(created), "");
  EXPECT_FALSE(node.inspect(*created.container));
  EXPECT_EQ(node.load(created)->phase, HelperPhase::Cleaned);
}

TEST(OriginalHelper, ReconcileRefusesAHeldClaim) {
  HelperNode node;
  Journal j = node.journal();
  j.container = node.create(j, {});
  node.save(j);
  {
    // The claim lives until the end of this block, so the reconciliation inside it finds the
    // journal taken.
    auto held = node.claim(j);
    auto refused = run(reconcile_steam_helper_task(node.context(), j.nonce));
    ASSERT_FALSE(refused);
    // Only the beginning is compared, so the message may go on after the fixed text.
    EXPECT_TRUE(refused.error().alternate().starts_with(helper_journal::kClaimHeld)) << refused.error().alternate();
  }
  // The same call on the same journal succeeds once the claim is gone, so the refusal changed
  // nothing that matters.
  auto reconciled = run(reconcile_steam_helper_task(node.context(), j.nonce));
  EXPECT_TRUE(reconciled) << reconciled.error().alternate();
  EXPECT_FALSE(node.inspect(*j.container));
  // Cleaned: reconciling again needs nothing.
  EXPECT_TRUE(run(reconcile_steam_helper_task(node.context(), j.nonce)));
}

}  // namespace
}  // namespace vantreel::helper_control
