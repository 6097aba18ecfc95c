// The Minecraft deployment creation of instance.save against the real
// Engine, with a project image reference private to this test process (a
// tag of the local test image, removed at the end).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/instances/save.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel_testing/provider.hpp"

namespace vantreel::instances {

using minecraft_image::kMinecraftImageChanged;
using minecraft_image::kMinecraftImageUnavailable;

namespace {

using ombrel::testing::run_async;
using testing::LedgerFixture;


// Creates Minecraft instances with save_minecraft_creation against a running Engine and checks
// what gets stored and what is refused. A global environment tags the local test image under a
// name random to this process, then removes the tag when the tests end. The fixture asks the
// docker command line for the Engine and image IDs, and creation() puts them in the request as the
// expected pair. The refusal cases then spoil the pair, the image name or the ledger's Engine
// binding. The name is a function-local static, so tagging, requests and clean-up agree on it.
const std::string& reference() {
  static const std::string name = "zelk-test/mcsave-" + core::Uuid::v4().str().substr(0, 8) + ":project";
  return name;
}

class ProjectImageTag : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(std::system(("docker tag " + vantreel::testing::machine::test_image() + " " +
                           reference()).c_str()),
              0);
  }
  void TearDown() override { std::system(("docker rmi " + reference() + " >/dev/null 2>&1").c_str()); }
};
// Registered during static initialization, before the tests run. gtest takes ownership of the
// object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProjectImageTag);

class MinecraftCreationOnEngine : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    context().engine_socket = vantreel::testing::machine::engine_socket();
    engine_id_ = vantreel::testing::machine::capture_line("docker info --format '{{.ID}}'");
    image_id_ = vantreel::testing::machine::capture_line("docker image inspect --format '{{.Id}}' " + reference());
    ASSERT_FALSE(engine_id_.empty());
    // A full image ID is "sha256:" plus 64 hex digits, 7 + 64 = 71 characters, so empty or cut-off
    // docker output stops the test here.
    ASSERT_EQ(image_id_.size(), 71u);
  }

  Save creation(const core::Uuid& id) const {
    Save s;
    s.create_id = id;
    s.name = "mc";
    s.config.image = reference();
    s.config.working_dir = "/data";
    s.config.mounts = {Mount{"/srv/mc/" + id.str(), "/data", false}};
    s.expected_engine_id = engine_id_;
    s.expected_image_id = image_id_;
    return s;
  }
  ActionResult<Value> save(const Save& s) { return run_async(save_minecraft_creation(context(), s, reference())); }

  std::string engine_id_, image_id_;
};

TEST_F(MinecraftCreationOnEngine, SavedOnceWhenEngineAndImageAreTheExpectedOnes) {
  const core::Uuid id = core::Uuid::v4();
  auto saved = save(creation(id));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["instanceId"], id.str());
  EXPECT_EQ((*saved)["revision"], 1);
  EXPECT_EQ((*saved)["state"], "stopped");
  const Data after = ledger();
  ASSERT_TRUE(after.instances.contains(id));
  // creation() gives the same request for the same id, so a freshly built one can stand for what
  // was sent.
  EXPECT_EQ(after.instances.at(id).instance.config, creation(id).config);
  EXPECT_FALSE(after.engine);  // the binding is the lifecycle's to record

  Save again = creation(id);
  again.name = "other";
  EXPECT_EQ(save(again).error(), ActionError::invalid(std::string(kMinecraftCreateIdExists)));
  EXPECT_EQ(ledger().instances.at(id).instance.name, "mc");
}

TEST_F(MinecraftCreationOnEngine, ChangedEngineOrImageIsRefusedWithoutSaving) {
  const ActionError changed = ActionError::invalid(std::string(kMinecraftImageChanged));
  Save other_image = creation(core::Uuid::v4());
  // Still 71 characters and well formed, so the refusal comes from the comparison with the real
  // image and not from the shape check.
  other_image.expected_image_id = "sha256:" + std::string(64, '0');
  EXPECT_EQ(save(other_image).error(), changed);
  Save other_engine = creation(core::Uuid::v4());
  other_engine.expected_engine_id = engine_id_ + "X";
  EXPECT_EQ(save(other_engine).error(), changed);
  // The project image is not on the Engine.
  Save absent = creation(core::Uuid::v4());
  // The same missing name goes into the config and the reference argument, because a config image
  // that differs from the reference would be refused for its shape first.
  absent.config.image = reference() + "-gone";
  EXPECT_EQ(run_async(save_minecraft_creation(context(), absent, absent.config.image)).error(), changed);
  // A ledger bound to another Engine on the same socket.
  Data bound;
  // The socket matches and only the Engine ID differs. The request itself carries the real pair,
  // so the refusal can come only from the ledger's binding, and its message is "unavailable", not
  // "changed".
  bound.engine = EngineBinding{context().engine_socket, engine_id_ + "X"};
  write_ledger(bound);
  const std::string before = ledger_text();
  EXPECT_EQ(save(creation(core::Uuid::v4())).error(), ActionError::invalid(std::string(kMinecraftImageUnavailable)));
  EXPECT_EQ(ledger_text(), before);
}

}  // namespace
}  // namespace vantreel::instances
