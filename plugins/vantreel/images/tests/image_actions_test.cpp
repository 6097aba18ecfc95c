// The image actions against the real Engine and the local registry. Every
// test works on tags of its own (a random suffix per run), made from the
// fixture images: zelk-test/busybox locally, and in the registry
// zelk-test/layered:base (busybox) and :latest (two more layers).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/uuid.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/engine/images/pull.hpp"
#include "vantreel/engine/images/remove.hpp"
#include "vantreel/images/actions.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel_testing/env.hpp"
#include "vantreel_testing/provider.hpp"
#include "vantreel_testing/throttled_proxy.hpp"

namespace vantreel::images {
namespace {

using ombrel::testing::run_async;

using vantreel::testing::machine::capture_line;
using vantreel::testing::machine::env_or;

const std::string kSocket = vantreel::testing::machine::engine_socket();
const std::string kRegistry = env_or("ZELK_TEST_REGISTRY", "127.0.0.1:5000");
const std::string kLocalImage = vantreel::testing::machine::test_image();
const std::string kLayeredRepo = "zelk-test/layered";

// Error output is discarded, so a failed command shows up only as missing output, which callers
// have to check where it matters.
std::string docker(const std::string& args) {
  return capture_line("docker -H unix://" + kSocket + " " + args + " 2>/dev/null");
}

// Empty for a tag the Engine does not have; the removal tests use this to see that a tag is gone.
std::string image_id(const std::string& reference) { return docker("image inspect --format '{{.Id}}' " + reference); }

// The first 12 hex digits of a hashed random UUID: short, and made of characters valid in both a
// tag and a repository name.
std::string unique_suffix() { return core::sha256_hex(core::Uuid::v4().str()).substr(0, 12); }

// Points `to` at the manifest of `from` inside one repository of the registry.
void registry_tag(const std::string& repository, const std::string& from, const std::string& to) {
  const std::string base = "http://" + kRegistry + "/v2/" + repository + "/manifests/";
  // Both manifest formats are accepted, so the registry can answer with either; the type it names
  // is sent back with the upload.
  const std::string accept =
      "-H 'Accept: application/vnd.docker.distribution.manifest.v2+json' "
      "-H 'Accept: application/vnd.oci.image.manifest.v1+json'";
  const std::string file = "/tmp/images-test-manifest-" + to;
  const std::string type = capture_line("curl -sf " + accept + " -o " + file + " -w '%{content_type}' " + base + from);
  // A fatal assertion leaves only this helper, which therefore has to return void; the calling
  // test goes on to its own checks.
  ASSERT_FALSE(type.empty()) << "registry has no " << repository << ":" << from;
  // The downloaded bytes are uploaded unchanged under the new tag. No layer is copied, as both
  // tags belong to one repository that already has them.
  const std::string put = capture_line("curl -sf -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: " + type +
                                  "' --data-binary @" + file + " " + base + to);
  std::remove(file.c_str());
  ASSERT_EQ(put, "201");
}

// Gives each test its own state directory, context and tag suffix. The helpers enter the tags they
// name in cleanup_, and TearDown removes them from the Engine.
class ImageActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = "/tmp/images-test-XXXXXX";
    // mkdtemp writes the final name into the buffer it is given, hence the modifiable string.
    dir_ = ::mkdtemp(templ.data());
    {
      // The identity file is written before the context is opened on this directory. The Steam
      // helper test uses the same node id in its journal.
      FILE* f = std::fopen((dir_ / "node-identity.json").c_str(), "w");
      std::fputs(R"({"nodeId":"9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f"})", f);
      std::fclose(f);
      ::chmod((dir_ / "node-identity.json").c_str(), 0600);
    }
    auto context = open_docker_context(dir_, Settings{kSocket});
    ASSERT_TRUE(context) << context.error().full_text();
    context_ = *context;
    suffix_ = unique_suffix();
    // Asked of the Engine through the docker command, independently of the code under test.
    engine_id_ = docker("info --format '{{.ID}}'");
    ASSERT_FALSE(engine_id_.empty());
  }
  void TearDown() override {
    // A tag that was never pulled or is already removed just makes the command fail, which is
    // ignored here.
    for (const auto& tag : cleanup_) docker("image rm " + tag);
    std::filesystem::remove_all(dir_);
  }

  // A tag of the layered repository, moved in the registry to `source`.
  std::string registry_reference(const std::string& source) {
    // Built from the suffix alone, so a test can move the same tag to another image later by
    // calling registry_tag with "t-" and the suffix.
    const std::string tag = "t-" + suffix_;
    registry_tag(kLayeredRepo, source, tag);
    const std::string reference = kRegistry + "/" + kLayeredRepo + ":" + tag;
    // Entered for cleanup before any pull, so the local tag is removed even if the test stops
    // halfway.
    cleanup_.push_back(reference);
    return reference;
  }

  // An image of this test alone (the busybox fixture with a label of its
  // own), so that no container of another test on this Engine uses it; its
  // tag ":keep".
  std::string private_image() {
    const std::string reference = "zelk-test/images-" + suffix_ + ":keep";
    // The Dockerfile comes through standard input: the doubled backslashes leave \n for printf to
    // turn into line breaks. The label holds the suffix, which gives the image an id of its own
    // although its layers are those of the fixture.
    capture_line("printf 'FROM " + kLocalImage + "\\nLABEL zelk-test.images=" + suffix_ + "\\n' | docker -H unix://" +
            kSocket + " build -q -t " + reference + " - >/dev/null 2>&1");
    cleanup_.push_back(reference);
    return reference;
  }

  // A local throw-away tag of the busybox fixture.
  std::string local_tag() {
    // This adds a name to the shared fixture image, so its id is that of kLocalImage and other
    // tests may be using the same image.
    const std::string reference = "zelk-test/images-" + suffix_ + ":gone";
    docker("tag " + kLocalImage + " " + reference);
    cleanup_.push_back(reference);
    return reference;
  }

  // Runs the coroutine to its end on the calling thread, always with a task id. The default handle
  // is for tests that do not look at the progress.
  ActionResult<Value> pull(Pull params, ombrel::TaskHandle tasks = {}) {
    return run_async(pull_image(context_, std::move(params), "task-1", std::move(tasks)));
  }
  ActionResult<Value> remove(Remove params) { return run_async(remove_image(context_, std::move(params))); }

  std::filesystem::path dir_;
  std::shared_ptr<DockerContext> context_;
  std::string suffix_;
  std::string engine_id_;
  std::vector<std::string> cleanup_;
};

// One tag goes through three states: absent, present, and present while the registry names another
// image. An install must leave the last one alone; only an update may replace it.
TEST_F(ImageActionsTest, InstallThenAlreadyInstalledThenUpdateOfAChangedTag) {
  const std::string reference = registry_reference("base");
  auto installed = pull(Pull{reference, false, std::nullopt});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ((*installed)["alreadyInstalled"], false);
  EXPECT_EQ((*installed)["updated"], false);
  EXPECT_EQ((*installed)["reference"], reference);
  EXPECT_EQ((*installed)["platform"], "linux/amd64");
  EXPECT_EQ((*installed)["id"], image_id(reference));
  ASSERT_EQ((*installed)["digests"].size(), 1u);

  // Present: answered from the local image. A pull request would fail, as
  // the registry tag now names the other image and the update below shows.
  registry_tag(kLayeredRepo, "latest", "t-" + suffix_);
  auto again = pull(Pull{reference, false, std::nullopt});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["alreadyInstalled"], true);
  EXPECT_EQ((*again)["updated"], false);
  // The id is still the first one, though the registry tag has already moved.
  EXPECT_EQ((*again)["id"], (*installed)["id"]);

  // Room for 1024 reports, as nothing reads the queue until the pull is over.
  auto queue = std::make_shared<ombrel::TaskProgressQueue>(1024);
  auto updated = pull(Pull{reference, true, engine_id_}, ombrel::TaskHandle{nullptr, queue, "task-1"});
  ASSERT_TRUE(updated) << updated.error().message;
  // True for an update as well: it tells that the tag was there before, while "updated" tells that
  // it changed.
  EXPECT_EQ((*updated)["alreadyInstalled"], true);
  EXPECT_EQ((*updated)["updated"], true);
  EXPECT_NE((*updated)["id"], (*installed)["id"]);
  EXPECT_EQ((*updated)["id"], image_id(reference));

  // The two new layers were downloaded, and the host heard of it.
  std::vector<ombrel::plugin::TaskProgressFrame> frames;
  while (auto frame = queue->try_recv()) frames.push_back(std::move(*frame));
  ASSERT_GE(frames.size(), 2u);
  for (const auto& f : frames) EXPECT_EQ(f.task_id, "task-1");
  EXPECT_EQ(frames.back().progress.phase, "verifying");
  // How many bytes the Engine reports before a layer is done varies.
  EXPECT_GT(frames.back().progress.bytes_transferred, 0u);
  // The byte count is a running total over the pull, so it may stand still between two reports but
  // must not fall.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GE(frames[i].progress.bytes_transferred, frames[i - 1].progress.bytes_transferred);
  }
  // The action passes on a phase and a byte count and sets no total.
  EXPECT_FALSE(frames.back().progress.total_bytes.has_value());
}

TEST_F(ImageActionsTest, ProgressComesWhileAThrottledPullRuns) {
  // The layered image's two 12 MiB layers, side by side, each through a
  // 3 MiB/s link: about four seconds of download, during which the Engine
  // sends its lines as they come.
  const std::string tag = "t-" + suffix_;
  registry_tag(kLayeredRepo, "latest", tag);
  const auto colon = kRegistry.rfind(':');
  // 3 << 20 is 3145728 bytes, so a 12 MiB layer takes about 4 seconds at that rate.
  vantreel::testing::ThrottledProxy slow(kRegistry.substr(0, colon),
                                         static_cast<std::uint16_t>(std::stoi(kRegistry.substr(colon + 1))), 3 << 20);
  // The reference names the proxy's address as its registry, which is what sends the Engine's
  // download through the slow link.
  const std::string reference = slow.address() + "/" + kLayeredRepo + ":" + tag;
  cleanup_.push_back(reference);

  auto queue = std::make_shared<ombrel::TaskProgressQueue>(1024);
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // Set after the result is written. The main thread polls this flag alone and reads the result
  // only after the join.
  std::atomic<bool> done{false};
  std::optional<ActionResult<Value>> result;
  // The pull blocks its thread until it ends, so it needs one of its own for the reports to be
  // timed as they arrive.
  std::thread puller([&] {
    result = pull(Pull{reference, false, std::nullopt}, ombrel::TaskHandle{nullptr, queue, "task-1"});
    done = true;
  });
  std::vector<std::pair<Clock::duration, ombrel::plugin::TaskProgressFrame>> frames;
  // Each report gets the time at which it was seen here, up to about one polling pause after it
  // was queued.
  while (!done) {
    while (auto frame = queue->try_recv()) frames.emplace_back(Clock::now() - started, std::move(*frame));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto took = Clock::now() - started;
  puller.join();
  while (auto frame = queue->try_recv()) frames.emplace_back(took, std::move(*frame));
  ASSERT_TRUE(result && *result) << (result ? result->error().message : "no result");
  EXPECT_EQ((**result)["alreadyInstalled"], false);
  // Guards the timing checks below: had the Engine held the layers already, the pull would end
  // early and prove nothing about progress.
  ASSERT_GT(took, std::chrono::seconds(3)) << "the link was not slow";

  // Reports all along the download, not all at its end: at least one per
  // second of it, with the first when the Engine's first line came.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().second.progress.phase, "verifying");
  std::size_t downloading = 0, early = 0;
  for (const auto& [at, frame] : frames) {
    downloading += frame.progress.phase == "downloading" ? 1 : 0;
    // Counts reports seen more than a second before the end, so a burst of reports at the end
    // cannot satisfy the test.
    early += at < took - std::chrono::seconds(1) ? 1 : 0;
  }
  // Rounded down: a pull of 4.3 seconds gives 4, so at least 3 downloading reports are wanted, and
  // at least 2 from before 3.3 seconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  EXPECT_GE(downloading, static_cast<std::size_t>(seconds - 1));
  EXPECT_GE(early, static_cast<std::size_t>(seconds - 2));
  EXPECT_LT(frames.front().first, std::chrono::seconds(1));
  // The last report is left out, as the change to "verifying" may follow the one before it without
  // the usual gap.
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    // Polled every 5 ms: a report 300 ms after the last one may look 5 ms nearer.
    EXPECT_GE(frames[i].first - frames[i - 1].first, std::chrono::milliseconds(290)) << i;
  }
}

// Each refusal comes from a different step of the pull, and all of them share a tag that exists in
// the registry but not on the Engine.
TEST_F(ImageActionsTest, RefusalsOfAPull) {
  const std::string reference = registry_reference("base");
  auto missing = pull(Pull{reference, true, engine_id_});
  ASSERT_FALSE(missing);
  // The text in full: the bracketed message of the action itself, behind the prefixes added for
  // the Engine and for the Protocol kind.
  EXPECT_EQ(missing.error(), ActionError::unavailable("Docker Engine：Docker 协议或响应数据不符：[IMAGE_MISSING] "
                                                      "更新前未找到目标标签，请刷新后选择安装"));

  // The ids are compared before the Engine steps start, so the answer is the changed Engine, not a
  // failed pull.
  auto other_engine = pull(Pull{reference, false, "NOT-THIS-ENGINE"});
  ASSERT_FALSE(other_engine);
  EXPECT_EQ(other_engine.error(), ActionError::unavailable(std::string(engine::kImageEngineChanged)));

  {
    // Taken as another pull of this tag would take it. The block ends the hold, so the last case
    // does not meet a busy lock.
    auto held = engine::acquire_pull_lock(context_->paths.state_dir, reference);
    ASSERT_TRUE(held);
    auto busy = pull(Pull{reference, false, std::nullopt});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), ActionError::unavailable(std::string(kPullBusy)));
    // A well-formed digest that need not match: it passes the form check, and the tag lock is
    // tried before any image id is compared.
    auto busy_removal = remove(Remove{reference, engine_id_, "sha256:" + std::string(64, 'a')});
    ASSERT_FALSE(busy_removal);
    EXPECT_EQ(busy_removal.error(), ActionError::unavailable(std::string(kRemoveTagBusy)));
  }
  EXPECT_FALSE(docker("image inspect " + reference).size() > 2) << "nothing was pulled";

  // The only colon here belongs to the registry's port and must not be taken for the start of a
  // tag.
  auto untagged = pull(Pull{kRegistry + "/" + kLayeredRepo, false, std::nullopt});
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error().kind, ActionErrorKind::Invalid);
}

// Two tags name one image, so removing one has to leave the image and the other tag in place.
TEST_F(ImageActionsTest, RemovalOfAThrowAwayTagKeepsTheImage) {
  const std::string kept = private_image();
  const std::string id = image_id(kept);
  ASSERT_FALSE(id.empty());
  const std::string reference = "zelk-test/images-" + suffix_ + ":gone";
  docker("tag " + kept + " " + reference);
  cleanup_.push_back(reference);
  ASSERT_EQ(image_id(reference), id);

  // The digest has the right form but is not the image's id, so the refusal comes from the
  // comparison with the Engine and not from the form check.
  auto changed = remove(Remove{reference, engine_id_, "sha256:" + std::string(64, 'a')});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), ActionError::unavailable(std::string(engine::kImageChanged)));
  auto other_engine = remove(Remove{reference, "NOT-THIS-ENGINE", id});
  ASSERT_FALSE(other_engine);
  EXPECT_EQ(other_engine.error(), ActionError::unavailable(std::string(engine::kImageEngineChanged)));

  auto removed = remove(Remove{reference, engine_id_, id});
  ASSERT_TRUE(removed) << removed.error().message;
  // Comparing the dumps fixes the whole answer, so an additional key would fail the test too.
  EXPECT_EQ(removed->dump(), Value({{"engineId", engine_id_}, {"id", id}, {"reference", reference}, {"removed", true}})
                                 .dump());
  EXPECT_TRUE(image_id(reference).empty());
  EXPECT_EQ(image_id(kept), id);

  // Repeating a removal that succeeded is an error, not a silent success: the tag is missing now.
  auto gone = remove(Remove{reference, engine_id_, id});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ActionError::unavailable(std::string(engine::kImageMissing)));
}

// Covers the ledger's part in a removal: an instance that names the image, a ledger lock held
// elsewhere, and an operation in its creating phase.
TEST_F(ImageActionsTest, RemovalRefusedWhileAnInstanceOrOperationNeedsIt) {
  const std::string reference = local_tag();
  const std::string id = image_id(kLocalImage);
  Data data;
  Entry entry;
  entry.instance.instance_id = core::Uuid::v4();
  entry.instance.name = "uses the image";
  entry.instance.config.image = reference;
  data.instances.emplace(entry.instance.instance_id, entry);
  {
    // The lock is released at the end of the block, as the removal has to take it itself.
    auto lock = acquire_operations_lock(context_->paths);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_state(*lock, data));
  }
  auto in_use = remove(Remove{reference, engine_id_, id});
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error(), ActionError::unavailable(std::string(engine::kImageInUse)));

  // An instance being created, whatever its image, keeps every removal out.
  data.instances.begin()->second.instance.config.image = "zelk-test/other:1";
  // With the instance moved to another image, the in-use check no longer applies, and only the
  // creating operation can refuse the removal.
  Operation creating;
  creating.instance_id = entry.instance.instance_id;
  creating.phase = PhaseCreating{};
  data.operations.emplace("task-9", creating);
  {
    auto lock = acquire_operations_lock(context_->paths);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_state(*lock, data));
    // Called while this test still holds the operations lock: both actions must answer busy at
    // once, since waiting for it would hang the test.
    auto ledger_busy = remove(Remove{reference, engine_id_, id});
    ASSERT_FALSE(ledger_busy);
    EXPECT_EQ(ledger_busy.error(), ActionError::unavailable(std::string(kRemoveLedgerBusy)));
    auto list_busy = run_async(list_images(context_));
    ASSERT_FALSE(list_busy);
    EXPECT_EQ(list_busy.error(), ActionError::unavailable(std::string(kLockBusy)));
  }
  auto creating_refused = remove(Remove{reference, engine_id_, id});
  ASSERT_FALSE(creating_refused);
  // The general unavailable answer, not the in-use one, because the instance images are not even
  // looked at.
  EXPECT_EQ(creating_refused.error(), ActionError::unavailable(std::string(engine::kImageUnavailable)));
  EXPECT_EQ(image_id(reference), id);
}

// A Steam helper journal still creating a helper from the image on this
// Engine keeps the tag, a cleaned one does not; a journal that cannot be
// read stops the removal.
TEST_F(ImageActionsTest, RemovalRefusedWhileASteamHelperIsCreatedFromTheImage) {
  namespace helper = helper_journal;
  const std::string kept = private_image();
  const std::string id = image_id(kept);
  ASSERT_FALSE(id.empty());
  const std::string reference = "zelk-test/images-" + suffix_ + ":gone";
  docker("tag " + kept + " " + reference);
  cleanup_.push_back(reference);

  helper::Journal journal;
  // The node id that SetUp wrote to the identity file.
  journal.node = *core::Uuid::parse("9b2c5f3e-8d41-4c7a-a1e2-3f4b5c6d7e8f");
  journal.task_id = core::Uuid::v4();
  journal.nonce = core::Uuid::v4();
  // The Engine id and the image id are what the removal passes to its scan; the journal has to
  // carry both to match.
  journal.engine_id = engine_id_;
  journal.image = id;
  journal.phase = helper::HelperPhase::Creating;
  // The claim is kept for the whole test, as both saves of the journal go through it. Claiming
  // comes first also because it tells where the journals lie.
  auto claim = helper::claim_helper_journal(context_->paths, helper::kSteamHelperDir, journal.nonce);
  ASSERT_TRUE(claim) << claim.error().message;

  // Put next to the journals before a real one is saved, so the refusal can only come from the
  // unreadable file.
  const std::filesystem::path broken = claim->dir() / "broken.json";
  {
    FILE* f = std::fopen(broken.c_str(), "w");
    std::fputs("not a journal", f);
    std::fclose(f);
    ::chmod(broken.c_str(), 0600);
  }
  auto unreadable = remove(Remove{reference, engine_id_, id});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), ActionError::unavailable(std::string(engine::kImageUnavailable)))
      << unreadable.error().message;
  EXPECT_EQ(image_id(reference), id);
  // It has to go before the next steps, or the scan would fail again and hide the in-use answer.
  std::filesystem::remove(broken);

  ASSERT_TRUE(helper::save_helper_journal(*claim, journal));
  auto in_use = remove(Remove{reference, engine_id_, id});
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error(), ActionError::unavailable(std::string(engine::kImageInUse))) << in_use.error().message;
  EXPECT_EQ(image_id(reference), id) << "nothing was removed";

  // The same journal with only its phase changed, which shows that the phase decides and not the
  // mere presence of a matching journal.
  journal.phase = helper::HelperPhase::Cleaned;
  ASSERT_TRUE(helper::save_helper_journal(*claim, journal));
  auto removed = remove(Remove{reference, engine_id_, id});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(image_id(reference).empty());
  EXPECT_EQ(image_id(kept), id);
}

// The Engine may hold other images, so the test looks for the fixture by its id and checks only
// the shape of the rest.
TEST_F(ImageActionsTest, ListShowsTheEngineImages) {
  const std::string reference = local_tag();
  auto listed = run_async(list_images(context_));
  ASSERT_TRUE(listed) << listed.error().message;
  const std::string id = image_id(kLocalImage);
  bool found = false;
  for (const auto& image : (*listed)["images"]) {
    // Exactly the id and the tags; nothing else from the Engine's own listing may get through.
    ASSERT_EQ(image.size(), 2u);
    if (image["id"] != id) continue;
    found = true;
    const auto& tags = image["tags"];
    // Both names have to stand in the one entry, as they are tags of the same image.
    EXPECT_NE(std::find(tags.begin(), tags.end(), reference), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), kLocalImage), tags.end());
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vantreel::images
