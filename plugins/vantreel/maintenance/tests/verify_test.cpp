// The maintenance verification where no Engine is needed: the ledger and
// lease refusals, the target's definition, and the declared mounts of the
// other instances. The configured socket leads nowhere, so a check that
// reached for the Engine would fail with the binding's error instead.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/lease_check/lease_check.hpp"

namespace vantreel::maintenance {

using minecraft_image::kMinecraftProjectImage;

namespace {

using testing::kOther;
using testing::kTarget;
using testing::kTask;
using testing::MaintenanceFixture;

// Checks the verification's answers by writing a ledger and a lease into the fixture's state
// directory, calling verify and comparing the exact refusal or expecting success. The tables alter
// a base definition, request or mount source row by row, so that a changed answer points to the
// row's own change. Ledger and lease stay on disk between calls, and several closing checks rely
// on the lease left by the loop before them. No entry here is bound to a container.
ActionError refused(std::string_view text) { return ActionError::unavailable(std::string(text)); }

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MaintenanceVerify : public MaintenanceFixture {};

// The steps build on one another in a single state directory. The lease written after the first
// check stays in force until the broken file replaces it, so the refusals in between have other
// causes.
TEST_F(MaintenanceVerify, LedgerAndLease) {
  // Nothing recorded, no lease file.
  EXPECT_EQ(verify(request(std::nullopt, std::nullopt), DirectoryLayout::Server).error(),
            refused(kMaintenanceLeaseMissing));
  lease(leased(), std::nullopt);
  // An empty ledger and a lease: nothing can use the directory.
  EXPECT_TRUE(verify(request(std::nullopt, std::nullopt), DirectoryLayout::Server));
  // Another task's lease does not count.
  lease_check::CheckRequest other_task = request(std::nullopt, std::nullopt);
  // The lease on disk is unchanged and still names kTask; only the asking task differs.
  other_task.task_id = core::Uuid::v4();
  EXPECT_EQ(verify(other_task, DirectoryLayout::Server).error(), refused(kMaintenanceLeaseMissing));
  {
    // The lock is held for the length of this block, so verify finds it taken and refuses. The
    // block must end before the next write_ledger, which takes the same lock.
    auto held = acquire_operations_lock(context().paths);
    ASSERT_TRUE(held);
    EXPECT_EQ(verify(request(std::nullopt, std::nullopt), DirectoryLayout::Server).error(),
              refused("容器插件正在核对另一项操作，请稍后查询"));
  }
  Data retiring;
  retiring.retiring = true;
  write_ledger(retiring);
  EXPECT_EQ(verify(request(std::nullopt, std::nullopt), DirectoryLayout::Server).error(),
            refused(kRetiringRefusal));
  // Removes the retiring mark, so that the next refusal is due to the lease file alone.
  write_ledger(Data{});
  // A lone brace is cut-off JSON. An unreadable lease file gets its own refusal and is not treated
  // like a missing lease.
  testing::write_file(dir_ / "sorvane" / "leases.json", "{", 0644);
  EXPECT_EQ(verify(request(std::nullopt, std::nullopt), DirectoryLayout::Server).error(),
            refused(sorvane::kLeaseFileUnparsable));
}

TEST_F(MaintenanceVerify, TargetDefinition) {
  const std::string server = (leased() / "server").string();
  // A real directory inside the leased one, used as the source of the /data mount in the row that
  // has both /data and /data/server.
  std::filesystem::create_directories(server);
  struct Case {
    const char* name;
    DirectoryLayout layout;
    // Receives the target entry, the ledger and the request before they are saved or sent, so a
    // row can alter whichever of them it is about.
    std::function<void(Entry&, Data&, lease_check::CheckRequest&)> change;
    std::optional<ActionError> error;  // none: verified
  };
  const auto none = [](Entry&, Data&, lease_check::CheckRequest&) {};
  // The base entry is Stopped, at revision 8, with a writable bind of the leased directory at
  // /data. Revisions must match as text: "7" is refused, and so is "08", although it equals 8 as a
  // number. A read-only data mount is answered like an absent one, with the path that the layout
  // expects in the message.
  const Case cases[] = {
      {"root layout, stopped", DirectoryLayout::Root, none, std::nullopt},
      {"root layout, exited", DirectoryLayout::Root,
       [](Entry& e, Data&, lease_check::CheckRequest&) { e.instance.state = InstanceState::Exited; }, std::nullopt},
      {"recorded running", DirectoryLayout::Root,
       [](Entry& e, Data&, lease_check::CheckRequest&) { e.instance.state = InstanceState::Running; },
       refused(kTargetNotStopped)},
      {"unknown instance", DirectoryLayout::Root,
       [](Entry&, Data&, lease_check::CheckRequest& r) { r.instance_id = core::Uuid::v4(); },
       ActionError::missing("实例不存在")},
      {"no revision", DirectoryLayout::Root,
       [](Entry&, Data&, lease_check::CheckRequest& r) { r.revision.reset(); }, refused(kRevisionOrLeaseChanged)},
      {"older revision", DirectoryLayout::Root,
       [](Entry&, Data&, lease_check::CheckRequest& r) { r.revision = "7"; }, refused(kRevisionOrLeaseChanged)},
      {"revision with a leading zero", DirectoryLayout::Root,
       [](Entry&, Data&, lease_check::CheckRequest& r) { r.revision = "08"; }, refused(kRevisionOrLeaseChanged)},
      {"pending operation", DirectoryLayout::Root,
       [](Entry&, Data& d, lease_check::CheckRequest&) {
         // An operation of the target that still has a phase and has no result, which makes it
         // pending. Its presence in the ledger is enough for a refusal, although revision and
         // lease both match.
         Operation op;
         op.instance_id = kTarget;
         op.digest = "d";
         op.phase = Phase(PhaseCreating{});
         d.operations.emplace("task-1", op);
       },
       refused(kRevisionOrLeaseChanged)},
      {"mount elsewhere", DirectoryLayout::Root,
       [this](Entry& e, Data&, lease_check::CheckRequest&) { e.instance.config.mounts[0].source = elsewhere().string(); },
       refused(kDataMountNotLeased)},
      {"read-only mount", DirectoryLayout::Root,
       [](Entry& e, Data&, lease_check::CheckRequest&) { e.instance.config.mounts[0].read_only = true; },
       refused("原 Docker 实例没有可确认的 /data 数据挂载")},
      {"server layout without /data/server", DirectoryLayout::Server, none,
       refused("原 Docker 实例没有可确认的 /data/server 数据挂载")},
      {"server layout", DirectoryLayout::Server,
       [this](Entry& e, Data&, lease_check::CheckRequest&) {
         e.instance.config.mounts = {Mount{leased().string(), "/data/server", false}};
       },
       std::nullopt},
      {"server layout with /data and /data/server", DirectoryLayout::Server,
       [this, server](Entry& e, Data&, lease_check::CheckRequest&) {
         // The /data/server bind alone would pass, as the row above shows; the second mount at
         // /data is what brings the refusal.
         e.instance.config.mounts = {Mount{server, "/data", false}, Mount{leased().string(), "/data/server", false}};
       },
       refused(kSteamServerBindMissing)},
      {"publication without a container", DirectoryLayout::Root, none, refused(kPublishWithoutContainer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data data;
    Entry target = entry(kTarget, leased(), "/data");
    lease_check::CheckRequest r = request(kTarget, "8");
    // Has to come before the entry is copied into `data`, since later edits of `target` would not
    // reach the ledger.
    c.change(target, data, r);
    data.instances.emplace(kTarget, target);
    write_ledger(data);
    lease(leased(), kTarget);
    // The row is found by its name, so renaming it in the table means renaming it here. Otherwise
    // no image would be expected, and the row would pass like "root layout, stopped", which has
    // the same definition.
    const bool publication = std::string_view(c.name) == "publication without a container";
    const std::optional<std::string> expected =
        publication ? std::optional<std::string>("sha256:" + std::string(64, 'a')) : std::nullopt;
    auto got = verify(r, c.layout, expected);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
  // A lease granted for another instance.
  Data data;
  data.instances.emplace(kTarget, entry(kTarget, leased(), "/data"));
  write_ledger(data);
  // Ledger and request match here; only the instance named in the lease is wrong.
  lease(leased(), kOther);
  EXPECT_EQ(verify(request(kTarget, "8"), DirectoryLayout::Root).error(), refused(kRevisionOrLeaseChanged));
}

// With no instance in the request, kOther is never the target, and its declared mount alone
// decides the outcome.
TEST_F(MaintenanceVerify, DeclaredMountsOfOtherInstances) {
  struct Case {
    const char* name;
    std::filesystem::path source;
    bool overlaps;
  };
  // Overlap works in both directions: a source above the leased directory counts, and so does one
  // below it, even if that path does not exist yet. The sibling games/b shares only the parent
  // with games/a and is allowed.
  const Case cases[] = {
      {"parent directory", leased().parent_path(), true},
      {"the directory itself", leased(), true},
      {"below it, not yet made", leased() / "server" / "new", true},
      {"beside it", elsewhere(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data data;
    data.instances.emplace(kOther, entry(kOther, c.source, "/data"));
    write_ledger(data);
    lease(leased(), std::nullopt);
    auto got = verify(request(std::nullopt, std::nullopt), DirectoryLayout::Root);
    if (c.overlaps) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), refused(lease_check::kDataMountOverlap));
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
  // A relative source cannot be resolved.
  Data data;
  // The refusal matters because the source might overlap: a path that cannot be resolved is not
  // taken as harmless. The lease of the last round is still in place.
  data.instances.emplace(kOther, entry(kOther, "games/a", "/data"));
  write_ledger(data);
  EXPECT_EQ(verify(request(std::nullopt, std::nullopt), DirectoryLayout::Root).error(), refused(sorvane::kNotAbsolute));
}

// A Minecraft request must agree with the recorded definition in full. Every row breaks one point
// and expects the same refusal, so the table needs no error column.
TEST_F(MaintenanceVerify, MinecraftDefinition) {
  const auto deployment = [this]() {
    Entry e = entry(kTarget, leased(), "/data");
    e.instance.config.image = std::string(kMinecraftProjectImage);
    e.instance.config.working_dir = "/data";
    // Must equal `program` followed by `args` of the request built below: java21, then -jar and
    // server.jar.
    e.instance.config.args = {"/usr/local/bin/java21", "-jar", "server.jar"};
    return e;
  };
  const auto minecraft = []() {
    lease_check::MinecraftCheck m;
    m.mode = "docker";
    m.program = "/usr/local/bin/java21";
    m.args = {"-jar", "server.jar"};
    // No Engine is reached in this test, so the id only has to be present; the row that removes it
    // is refused.
    m.engine_id = "ENGINE:ID";
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(Entry&, lease_check::MinecraftCheck&)> change;
  };
  // The longer and the shorter argument list are both refused, so a common beginning is not
  // enough. The mount at /data/mods is refused although /data itself is still bound to the leased
  // directory.
  const Case cases[] = {
      {"another mode", [](Entry&, lease_check::MinecraftCheck& m) { m.mode = "native"; }},
      {"no engine id", [](Entry&, lease_check::MinecraftCheck& m) { m.engine_id.reset(); }},
      {"an environment", [](Entry&, lease_check::MinecraftCheck& m) { m.environment_id = core::Uuid::v4(); }},
      {"another image", [](Entry& e, lease_check::MinecraftCheck&) { e.instance.config.image = "img:1"; }},
      {"another working directory", [](Entry& e, lease_check::MinecraftCheck&) { e.instance.config.working_dir = "/srv"; }},
      {"another program", [](Entry&, lease_check::MinecraftCheck& m) { m.program = "/usr/local/bin/java17"; }},
      {"an argument more", [](Entry&, lease_check::MinecraftCheck& m) { m.args.push_back("nogui"); }},
      {"an argument less", [](Entry&, lease_check::MinecraftCheck& m) { m.args.pop_back(); }},
      {"a mount under /data", [this](Entry& e, lease_check::MinecraftCheck&) {
         e.instance.config.mounts.push_back(Mount{elsewhere().string(), "/data/mods", false});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Definition and request are built anew in every round, so a row's change does not carry over
    // to the next.
    Entry target = deployment();
    lease_check::MinecraftCheck m = minecraft();
    c.change(target, m);
    Data data;
    data.instances.emplace(kTarget, target);
    write_ledger(data);
    lease(leased(), kTarget);
    lease_check::CheckRequest r = request(kTarget, "8");
    r.minecraft = m;
    // Checked at /data whatever the layout says.
    EXPECT_EQ(verify(r, DirectoryLayout::Server).error(), refused(kMinecraftDefinitionDiffers));
  }
  // The definition matches: the next step is the Engine, which is not there.
  Data data;
  // The unaltered pair, with the lease for kTarget still there from the last round.
  data.instances.emplace(kTarget, deployment());
  write_ledger(data);
  lease_check::CheckRequest r = request(kTarget, "8");
  r.minecraft = minecraft();
  auto got = verify(r, DirectoryLayout::Server);
  ASSERT_FALSE(got);
  // Compared by kind and by the start of the message only, which is enough to show that the
  // definition passed and that the attempt to reach the Engine failed.
  EXPECT_EQ(got.error().kind, ActionErrorKind::Unavailable);
  EXPECT_TRUE(got.error().message.starts_with("Docker Engine：")) << got.error().message;
}

}  // namespace
}  // namespace vantreel::maintenance
