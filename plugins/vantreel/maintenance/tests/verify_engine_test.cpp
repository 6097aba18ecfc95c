// The maintenance verification against the real Engine: the actual mounts
// and states of bound containers (a Steam server container in the server
// layout, a plain one in the root layout, a Minecraft deployment container,
// another instance's container). The containers are made from the local
// test image through the Engine API with the owner labels of this test's
// node, and removed by that label at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "fixture.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/steam/mounts.hpp"
#include "vantreel/lease_check/lease_check.hpp"
#include "vantreel_testing/provider.hpp"

namespace vantreel::maintenance {

using steam::kSteamLauncher;
using steam::kSteamMountsCovered;
using steam::kSteamMountsMissing;
using steam::kSteamServerDir;
using steam::steam_image_full_reference;

using minecraft_image::kMinecraftProjectImage;

namespace {

using core::json::Value;
using testing::kOther;
using testing::kTarget;
using testing::MaintenanceFixture;

// Puts real containers behind ledger entries and checks how the maintenance verification judges
// them. A test builds an Entry, has bind_container create a matching or deliberately differing
// container, copies the entry into a ledger, saves that, writes a lease and compares the result of
// verify with the expected refusal or success. The container has to come before the ledger,
// because bind_container writes the binding into the entry and the ledger keeps a copy. SetUp
// provides the shared client, Engine id and image id. Containers pile up over the rounds of a
// table and go away together in TearDown, found by the node id that the context drew for this
// test.
ActionError refused(std::string_view text) { return ActionError::unavailable(std::string(text)); }

using vantreel::testing::machine::engine_socket;
using vantreel::testing::machine::test_image;

// One element of the Engine's HostConfig.Mounts list. The bind is writable unless the third
// argument says otherwise.
Value bind(const std::filesystem::path& source, const char* target, bool read_only = false) {
  return {{"Type", "bind"}, {"Source", source.string()}, {"Target", target}, {"ReadOnly", read_only}};
}
Value tmpfs(const char* target) { return {{"Type", "tmpfs"}, {"Target", target}}; }

// How far a container is taken before the check: Created is never started, Exited has run to its
// end, Running is still alive when verify looks at it.
enum class RunAs { Created, Exited, Running };

class MaintenanceOnEngine : public MaintenanceFixture {
 protected:
  void SetUp() override {
    // Has to run first: it makes the context that the next line changes, and it sets a socket path
    // that leads nowhere, which is then replaced by the real one.
    MaintenanceFixture::SetUp();
    context().engine_socket = engine_socket();
    client_ = engine::new_engine_client(engine_socket()).value();
    // The client's identity is read right after this probe, so the probe must have succeeded; the
    // assertion leaves SetUp before the identity would be dereferenced.
    const bool probed = ombrel::testing::run_async([this]() -> boost::asio::awaitable<bool> {
      auto r = co_await engine::probe_engine_identity(client_);
      co_return r.has_value();
    });
    ASSERT_TRUE(probed);
    engine_id_ = client_.identity()->engine_id;
    image_id_ = vantreel::testing::machine::capture_line("docker image inspect --format '{{.Id}}' " + test_image());
    // An image id is "sha256:" and 64 hex digits, 7 + 64 = 71 characters. Empty output or an error
    // text stops here instead of showing up later as an image mismatch.
    ASSERT_EQ(image_id_.size(), 71u);
  }
  void TearDown() override {
    // `-a` is needed because most of these containers are not running, and `xargs -r` skips the
    // removal when the filter finds none. The node id is drawn anew for each test, so the label
    // matches only containers of this one.
    vantreel::testing::machine::capture_line("docker ps -aq --filter label=io.zelk.node=" + context().node_id.str() + " | xargs -r docker rm -f");
  }

  // A container of `instance` as the lifecycle makes it, recorded in `entry`.
  void bind_container(Entry& entry, const Value& mounts, RunAs run = RunAs::Created) {
    // The nonce and the digest go into the labels and, at the end, into the entry's binding, so
    // that the ledger and the container tell the same story.
    const core::Uuid nonce = core::Uuid::v4();
    const std::string digest = "digest-" + nonce.str();
    Value labels = Value::object();
    for (const auto& label : engine::build_owner_labels(context().node_id, entry.instance.instance_id, nonce, digest)) {
      labels[label.first] = label.second;
    }
    // `true` ends at once with code 0, which suits Exited, while `sleep 300` outlives the check.
    // The mounts are passed through as given, so a case can make the container differ from its
    // definition.
    const Value body = {{"Image", test_image()},
                        {"Cmd", run == RunAs::Running ? Value::array({"sleep", "300"}) : Value::array({"true"})},
                        {"Tty", true},
                        {"OpenStdin", true},
                        {"StdinOnce", false},
                        {"Labels", labels},
                        {"HostConfig", {{"NetworkMode", "host"}, {"Mounts", mounts}}}};
    // Containers of earlier rounds still exist while a table runs, and the Engine refuses a name
    // in use; the nonce keeps the names apart.
    const std::string name = "zelk-test-maintenance-" + nonce.str();
    auto created = ombrel::testing::run_async(
        [&]() { return engine::create_container(client_, name, body.dump()); });
    ASSERT_TRUE(created) << engine::debug_string(created.error());
    const std::string id = created->id;
    if (run != RunAs::Created) {
      ASSERT_EQ(std::system(("docker start " + id + " >/dev/null").c_str()), 0);
    }
    // `docker wait` blocks until the container has ended and prints its exit code, so "0" shows
    // that it ran and is over before verify is called.
    if (run == RunAs::Exited) {
      ASSERT_EQ(vantreel::testing::machine::capture_line("docker wait " + id), "0");
    }
    // Set last, once the id is known. Callers must copy the entry into their Data after this call,
    // or the ledger would lack the binding.
    entry.binding = Binding{nonce, digest, id, false};
  }

  // Holds a client for "/" only until SetUp assigns the one for the real socket.
  engine::EngineClient client_ = engine::new_engine_client("/").value();
  std::string engine_id_, image_id_;
};

TEST_F(MaintenanceOnEngine, SteamServerContainerMounts) {
  // A function rather than a shared Entry: every round needs a new entry without the binding of
  // the round before.
  const auto server_definition = [this]() { return entry(kTarget, leased(), "/data/server"); };
  // The definition of a Steam server container started by the launcher,
  // which expects the launcher's tmpfs at /data beside the bind.
  const auto launched_definition = [this]() {
    Entry e = entry(kTarget, leased(), "/data/server");
    e.instance.config.image = steam_image_full_reference();
    e.instance.config.args = {std::string(kSteamLauncher), "game-server"};
    e.instance.config.working_dir = std::string(kSteamServerDir);
    return e;
  };
  // One container set against one definition. An empty `error` means that the verification must
  // succeed.
  struct Case {
    const char* name;
    std::function<Entry()> definition;
    Value mounts;
    RunAs run;
    std::optional<ActionError> error;
  };
  // The definitions stay fixed while the containers vary. The entry says Stopped even in the
  // "running" row, so that refusal can only come from the container's real state. A bind that is
  // read-only or has a neighbour under /data is refused as covered; an absent bind or an absent
  // launcher tmpfs is refused as missing.
  const Case cases[] = {
      {"its bind", server_definition, Value::array({bind(leased(), "/data/server")}), RunAs::Created, std::nullopt},
      {"exited", server_definition, Value::array({bind(leased(), "/data/server")}), RunAs::Exited, std::nullopt},
      {"bind from another directory", server_definition, Value::array({bind(elsewhere(), "/data/server")}), RunAs::Created,
       refused(kSteamContainerDiffers)},
      {"running", server_definition, Value::array({bind(leased(), "/data/server")}), RunAs::Running,
       refused(kSteamContainerDiffers)},
      {"read-only bind", server_definition, Value::array({bind(leased(), "/data/server", true)}), RunAs::Created,
       refused(kSteamMountsCovered)},
      {"another mount under /data", server_definition,
       Value::array({bind(leased(), "/data/server"), bind(elsewhere(), "/data/extra")}), RunAs::Created,
       refused(kSteamMountsCovered)},
      {"no bind", server_definition, Value::array(), RunAs::Created, refused(kSteamMountsMissing)},
      {"launcher with its /data tmpfs", launched_definition, Value::array({tmpfs("/data"), bind(leased(), "/data/server")}),
       RunAs::Created, std::nullopt},
      {"launcher without its /data tmpfs", launched_definition, Value::array({bind(leased(), "/data/server")}), RunAs::Created,
       refused(kSteamMountsMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry target = c.definition();
    bind_container(target, c.mounts, c.run);
    Data data;
    data.instances.emplace(kTarget, target);
    write_ledger(data);
    lease(leased(), kTarget);
    auto got = verify(request(kTarget, "8"), DirectoryLayout::Server);
    if (c.error) {
      // Ends the test here if the check passed, before an error is read from a successful result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
  // The recorded container is gone.
  Entry target = server_definition();
  bind_container(target, Value::array({bind(leased(), "/data/server")}));
  vantreel::testing::machine::capture_line("docker rm -f " + *target.binding->container_id);
  // Cleared only after the removal above has used it. The nonce and digest remain, so the entry
  // still has a binding, but one without a container id.
  target.binding->container_id.reset();
  Data data;
  data.instances.emplace(kTarget, target);
  write_ledger(data);
  // The lease from the last round of the loop still stands, so only the ledger had to be written
  // again.
  EXPECT_EQ(verify(request(kTarget, "8"), DirectoryLayout::Server).error(), refused(kContainerUnverifiable));
  // In the root layout a missing container is no obstacle.
  target.instance.config.mounts = {Mount{leased().string(), "/data", false}};
  // Assigned through `at` because `emplace` would leave the entry already stored under this id
  // unchanged.
  data.instances.at(kTarget) = target;
  write_ledger(data);
  EXPECT_TRUE(verify(request(kTarget, "8"), DirectoryLayout::Root));
}

TEST_F(MaintenanceOnEngine, RootLayoutTargetMustHaveStopped) {
  for (RunAs run : {RunAs::Exited, RunAs::Running}) {
    // Recorded as Stopped in both rounds, so the ledger alone cannot tell them apart; the
    // container's state decides.
    Entry target = entry(kTarget, leased(), "/data");
    bind_container(target, Value::array({bind(leased(), "/data")}), run);
    Data data;
    data.instances.emplace(kTarget, target);
    write_ledger(data);
    lease(leased(), kTarget);
    auto got = verify(request(kTarget, "8"), DirectoryLayout::Root);
    if (run == RunAs::Exited) {
      EXPECT_TRUE(got) << got.error().message;
      // The run view was brought up to date and saved.
      EXPECT_EQ(ledger().instances.at(kTarget).instance.state, InstanceState::Exited);
    } else {
      EXPECT_EQ(got.error(), refused(kTargetStillRunning));
    }
  }
}

TEST_F(MaintenanceOnEngine, OtherInstancesContainers) {
  struct Case {
    const char* name;
    Value mounts;
    bool overlaps;
  };
  // What counts is the host source, not the path inside the container: binds at /srv and /opt/game
  // overlap although neither is at /data. The read-only bind counts as well, while a tmpfs has no
  // host directory that could overlap.
  const Case cases[] = {
      {"bind of the parent directory", Value::array({bind(leased().parent_path(), "/srv")}), true},
      {"bind of the directory", Value::array({bind(leased(), "/opt/game", true)}), true},
      {"bind beside it", Value::array({bind(elsewhere(), "/data")}), false},
      {"tmpfs only", Value::array({tmpfs("/data")}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The definition was changed after the container was made: only the
    // container still uses the leased directory.
    Entry other = entry(kOther, elsewhere(), "/data");
    bind_container(other, c.mounts, RunAs::Exited);
    Data data;
    data.instances.emplace(kOther, other);
    write_ledger(data);
    lease(leased(), std::nullopt);
    // Without an instance in the request there is no target, so kOther is judged as another user
    // of the directory.
    auto got = verify(request(std::nullopt, std::nullopt), DirectoryLayout::Server);
    if (c.overlaps) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), refused(lease_check::kDataMountOverlap));
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
}

TEST_F(MaintenanceOnEngine, SettledOperationsStayWhenALaterCheckRefuses) {
  // Another instance whose create was interrupted after the Engine made its
  // container: the reconciliation settles it. The target comes later in id
  // order and is refused.
  Entry other = entry(kOther, elsewhere(), "/data");
  bind_container(other, Value::array({bind(elsewhere(), "/data")}));
  // Leaves the ledger as the interruption would: nonce and digest are recorded, the container id
  // is not. The last expectation shows that the reconciliation filled it in again.
  other.binding->container_id.reset();
  Operation creating;
  creating.instance_id = kOther;
  creating.digest = "start-digest";
  creating.phase = Phase(PhaseCreating{});
  // Begins with 9c and so sorts after kOther, which begins with 7b.
  const core::Uuid late = *core::Uuid::parse("9c000000-0000-4000-8000-000000000003");
  Data data;
  data.instances.emplace(kOther, other);
  data.instances.emplace(late, entry(late, leased(), "/data", InstanceState::Running));
  data.operations.emplace("create-task", creating);
  write_ledger(data);
  lease(leased(), late);
  EXPECT_EQ(verify(request(late, "8"), DirectoryLayout::Root).error(), refused(kTargetNotStopped));
  // Read back from disk, to show that the settled operation was saved although the call itself
  // ended in a refusal.
  const Data after = ledger();
  const Operation& settled = after.operations.at("create-task");
  // Settled means that the phase is gone and a result has taken its place.
  EXPECT_FALSE(settled.phase);
  EXPECT_TRUE(settled.result);
  EXPECT_TRUE(after.instances.at(kOther).binding->container_id);
}

TEST_F(MaintenanceOnEngine, MinecraftDeploymentContainer) {
  struct Case {
    const char* name;
    Value mounts;
    // Edits the Minecraft part of the request and the expected image after both have been filled
    // with matching values.
    std::function<void(lease_check::MinecraftCheck&, std::optional<std::string>&)> change;
    std::optional<ActionError> error;
  };
  // Does nothing, but has to be there: calling an empty std::function throws.
  const auto none = [](lease_check::MinecraftCheck&, std::optional<std::string>&) {};
  // Only the row with nothing at /data gets kNoWritableDataBind; a mount of the wrong kind, source
  // or mode there is reported as a differing container. The other image id has the usual form of
  // "sha256:" and 64 digits, so it fails for being different, not for being malformed.
  const Case cases[] = {
      {"its bind", Value::array({bind(leased(), "/data")}), none, std::nullopt},
      {"read-only bind", Value::array({bind(leased(), "/data", true)}), none, refused(kContainerDiffers)},
      {"another mount under /data", Value::array({bind(leased(), "/data"), bind(elsewhere(), "/data/mods")}), none,
       refused(kContainerDiffers)},
      {"tmpfs at /data", Value::array({tmpfs("/data")}), none, refused(kContainerDiffers)},
      {"bind from another directory", Value::array({bind(elsewhere(), "/data")}), none, refused(kContainerDiffers)},
      {"nothing at /data", Value::array({bind(leased(), "/srv")}), none, refused(kNoWritableDataBind)},
      {"another image", Value::array({bind(leased(), "/data")}),
       [](lease_check::MinecraftCheck&, std::optional<std::string>& image) {
         image = "sha256:" + std::string(64, 'f');
       },
       refused(kContainerDiffers)},
      {"another Engine", Value::array({bind(leased(), "/data")}),
       [](lease_check::MinecraftCheck& m, std::optional<std::string>&) { *m.engine_id += "X"; },
       refused(kEngineNotRecorded)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry target = entry(kTarget, leased(), "/data");
    target.instance.config.image = std::string(kMinecraftProjectImage);
    target.instance.config.working_dir = "/data";
    // The definition keeps the program and its arguments in one list. The request below splits it:
    // the first element is `program`, the other two are `args`.
    target.instance.config.args = {"/usr/local/bin/java21", "-jar", "server.jar"};
    bind_container(target, c.mounts);
    Data data;
    data.instances.emplace(kTarget, target);
    write_ledger(data);
    lease(leased(), kTarget);
    lease_check::CheckRequest r = request(kTarget, "8");
    r.minecraft.emplace();
    r.minecraft->mode = "docker";
    r.minecraft->program = "/usr/local/bin/java21";
    r.minecraft->args = {"-jar", "server.jar"};
    r.minecraft->engine_id = engine_id_;
    std::optional<std::string> expected_image = image_id_;  // the container's image
    // Works on this round's copies, so neither `engine_id_` nor `image_id_` is altered for the
    // next row.
    c.change(*r.minecraft, expected_image);
    // The Server layout is passed although the bind is at /data: a Minecraft request is checked at
    // /data under either layout.
    auto got = verify(r, DirectoryLayout::Server, expected_image);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().message;
    }
  }
}

}  // namespace
}  // namespace vantreel::maintenance
