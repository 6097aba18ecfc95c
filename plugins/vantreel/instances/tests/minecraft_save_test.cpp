// The Minecraft deployment creation of instance.save up to the Engine: the
// shape refusals (before any lock), the tag lock, the ledger lock, a
// createId already used and an Engine that cannot be verified. Nothing here
// reaches an Engine: the configured socket does not exist.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/engine/images/pull.hpp"
#include "vantreel/instances/save.hpp"

namespace vantreel::instances {

using minecraft_image::kMinecraftImageUnavailable;

namespace {

using ombrel::testing::run_async;
using testing::LedgerFixture;

const core::Uuid kCreate = *core::Uuid::parse("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b");
const std::string kReference = "registry.example/zelk/project:7";
const std::string kImageId = "sha256:" + std::string(64, 'a');

Save minecraft_creation() {
  Save s;
  s.create_id = kCreate;
  s.name = "mc";
  s.config.image = kReference;
  s.config.working_dir = "/data";
  s.config.args = {"/usr/local/bin/java21", "-jar", "server.jar"};
  s.config.mounts = {Mount{"/srv/mc/deploy", "/data", false}};
  s.expected_engine_id = "ENGINE:ID";
  s.expected_image_id = kImageId;
  return s;
}

class MinecraftCreation : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    context().engine_socket = (dir_ / "no-engine.sock").string();
  }
  ActionResult<Value> save(const Save& s) { return run_async(save_minecraft_creation(context(), s, kReference)); }
};

TEST_F(MinecraftCreation, ShapeIsCheckedBeforeAnyLock) {
  const ActionError shape = ActionError::invalid(std::string(kMinecraftCreationShape));
  struct Case {
    const char* name;
    std::function<void(Save&)> change;
  };
  const Case cases[] = {
      {"instanceId", [](Save& s) { s.instance_id = core::Uuid::v4(); }},
      {"no createId", [](Save& s) { s.create_id.reset(); }},
      {"nil createId", [](Save& s) { s.create_id = core::Uuid{}; }},
      {"another image", [](Save& s) { s.config.image = "registry.example/zelk/project:8"; }},
      {"image short form", [](Save& s) { s.config.image = "zelk/project:7"; }},
      {"no workingDir", [](Save& s) { s.config.working_dir.reset(); }},
      {"workingDir below /data", [](Save& s) { s.config.working_dir = "/data/world"; }},
      {"/data/ target", [](Save& s) { s.config.mounts[0].target = "/data/"; }},
      {"read-only /data", [](Save& s) { s.config.mounts[0].read_only = true; }},
      {"no mount", [](Save& s) { s.config.mounts.clear(); }},
      {"two /data mounts", [](Save& s) { s.config.mounts.push_back(Mount{"/srv/b", "/data", false}); }},
      {"mount under /data", [](Save& s) { s.config.mounts.push_back(Mount{"/srv/mods", "/data/mods", true}); }},
      {"mount at /", [](Save& s) { s.config.mounts.push_back(Mount{"/srv/root", "/", true}); }},
      {"mount with ..", [](Save& s) { s.config.mounts.push_back(Mount{"/srv/x", "/opt/../srv", true}); }},
      {"empty engine id", [](Save& s) { s.expected_engine_id = ""; }},
      {"engine id with a space", [](Save& s) { s.expected_engine_id = "ENGINE ID"; }},
      {"engine id of 257 bytes", [](Save& s) { s.expected_engine_id = std::string(257, 'e'); }},
      {"upper-case image id", [](Save& s) { s.expected_image_id = "sha256:" + std::string(64, 'A'); }},
      {"short image id", [](Save& s) { s.expected_image_id = "sha256:" + std::string(63, 'a'); }},
  };
  // Both locks are held elsewhere: a shape refusal comes first.
  auto tag = engine::acquire_pull_lock(context().paths.state_dir, kReference);
  ASSERT_TRUE(tag);
  auto ledger_lock = acquire_operations_lock(context().paths);
  ASSERT_TRUE(ledger_lock);
  for (const Case& c : cases) {
    Save s = minecraft_creation();
    c.change(s);
    auto r = save(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), shape) << c.name;
  }
  EXPECT_EQ(ledger_text(), "");
}

TEST_F(MinecraftCreation, RefusalsBeforeTheImageCheck) {
  const ActionError unavailable = ActionError::invalid(std::string(kMinecraftImageUnavailable));
  {
    // A pull, update or removal of the project image holds its tag.
    auto tag = engine::acquire_pull_lock(context().paths.state_dir, kReference);
    ASSERT_TRUE(tag);
    EXPECT_EQ(save(minecraft_creation()).error(), unavailable);
  }
  {
    auto ledger_lock = acquire_operations_lock(context().paths);
    ASSERT_TRUE(ledger_lock);
    EXPECT_EQ(save(minecraft_creation()).error(),
              ActionError::unavailable("容器插件正在核对另一项操作，请稍后查询"));
  }
  // No Engine on the configured socket.
  EXPECT_EQ(save(minecraft_creation()).error(), unavailable);
  // A ledger bound to another socket: nothing is sent.
  Data bound;
  bound.engine = EngineBinding{(dir_ / "bound.sock").string(), "ENGINE:ID"};
  write_ledger(bound);
  EXPECT_EQ(save(minecraft_creation()).error(), unavailable);
  // The createId already has an instance: refused before the Engine.
  Data taken;
  Entry e;
  e.instance.instance_id = kCreate;
  e.instance.name = "first";
  e.instance.revision = 1;
  e.instance.config = minecraft_creation().config;
  taken.instances.emplace(kCreate, e);
  write_ledger(taken);
  const std::string before = ledger_text();
  EXPECT_EQ(save(minecraft_creation()).error(), ActionError::invalid(std::string(kMinecraftCreateIdExists)));
  EXPECT_EQ(ledger_text(), before);
  // The tag lock was released with each call.
  EXPECT_TRUE(engine::acquire_pull_lock(context().paths.state_dir, kReference));
}

}  // namespace
}  // namespace vantreel::instances
