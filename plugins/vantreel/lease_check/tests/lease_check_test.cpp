// The lease check of an instance's tasks against the maintenance leases.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel_testing/runtime.hpp"
#include "vantreel/lease_check/lease_check.hpp"
#include "vantreel_testing/leases.hpp"

namespace vantreel::lease_check {
namespace {

namespace fs = std::filesystem;
using ScratchDir = vantreel::testing::TempDir;
using testing::LeaseSpec;
using testing::scope_of;
using testing::write_leases;

constexpr std::string_view kTaskA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kTaskB = "22222222-2222-4333-8444-555555555555";
constexpr std::string_view kInstance = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The full refusal text for a conflict with `task`. Comparing all of it proves which lease was
// reported, not merely that some lease was in the way.
std::string conflict(std::string_view task) {
  return "实例或目录与维护任务 " + std::string(task) + " 重叠；请先核对原任务";
}

// Gives each test its own state directory with a small host tree inside it. `check` runs the
// coroutine to completion and returns the held leases, so the lifetime of its result matters:
// while one is alive, a second check on the same directory finds the lock busy.
class InstanceLeaseCheck : public ::testing::Test {
 protected:
  InstanceLeaseCheck() {
    // srv/gamesx begins with the text of srv/games but lies beside it, which tells a comparison by
    // path component from one by string prefix.
    for (const char* d : {"srv/games/a", "srv/gamesx", "other"}) fs::create_directories(host(d));
  }
  fs::path host(std::string_view rel) const { return dir / "host" / rel; }
  Config mounting(std::vector<std::string> sources) const {
    Config config;
    for (auto& source : sources) config.mounts.push_back(Mount{std::move(source), "/data", false});
    return config;
  }
  ActionResult<sorvane::HeldLeases> check(const Config& config) const {
    const core::Uuid instance = *core::Uuid::parse(kInstance);
    return ombrel::testing::run_async(check_instance_maintenance_lease(dir.path(), instance, config));
  }
  ScratchDir dir;
};

TEST_F(InstanceLeaseCheck, NoLeasesRefuseNothing) {
  auto held = check(mounting({host("srv/games").string()}));
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(held->leases().empty());
  // Even a check that finds no leases leaves the lease directory behind.
  EXPECT_TRUE(fs::is_directory(dir / "sorvane"));
}

TEST_F(InstanceLeaseCheck, RefusesMountsInsideOrAboveALeasedDirectory) {
  write_leases(dir.path(), {LeaseSpec{std::string(kTaskA), std::nullopt, scope_of(host("srv/games"))}});
  struct Case {
    std::string what;
    std::vector<std::string> sources;
    bool refused;
  };
  // Overlap counts in both directions: srv/games/a lies inside the leased srv/games, and srv
  // contains it. A path that does not exist yet must be refused too, since the task could create
  // it inside the leased directory.
  const Case cases[] = {
      {"the directory", {host("srv/games").string()}, true},
      {"a child", {host("srv/games/a").string()}, true},
      {"the parent", {host("srv").string()}, true},
      {"a sibling with a longer name", {host("srv/gamesx").string()}, false},
      {"a child not made yet", {host("srv/games/new").string()}, true},
      {"relative sources are skipped", {"srv/games", "volume-name"}, false},
      {"no mounts", {}, false},
  };
  for (const Case& c : cases) {
    // `held` lives for one iteration, so an accepted case gives the lock back before the next one
    // asks for it.
    auto held = check(mounting(c.sources));
    if (c.refused) {
      ASSERT_FALSE(held) << c.what;
      EXPECT_EQ(held.error(), ActionError::unavailable(conflict(kTaskA))) << c.what;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is exactly when
      // there is an error to read.
      EXPECT_TRUE(held) << c.what << ": " << held.error().message;
    }
  }
}

TEST_F(InstanceLeaseCheck, ALeaseNamingTheInstanceRefusesWhateverItMounts) {
  // The lease covers `other`, which the instance does not mount, so only the instance id stored in
  // it can cause the refusal.
  write_leases(dir.path(),
               {LeaseSpec{std::string(kTaskB), std::string(kInstance), scope_of(host("other"))}});
  auto held = check(mounting({host("srv/gamesx").string()}));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, conflict(kTaskB));
  // Another instance with the same mounts is not concerned.
  EXPECT_TRUE(ombrel::testing::run_async(
      check_instance_maintenance_lease(dir.path(), core::Uuid::v4(), mounting({host("srv/gamesx").string()}))));
}

TEST_F(InstanceLeaseCheck, ReportsInstanceLeasesFirstThenMountsInOrderThenTaskOrder) {
  // A covers the second mount and sorts first; B names the instance.
  write_leases(dir.path(), {LeaseSpec{std::string(kTaskA), std::nullopt, scope_of(host("srv/games"))},
                            LeaseSpec{std::string(kTaskB), std::string(kInstance), scope_of(host("other"))}});
  // Task A covers this mount, so the answer would name A if mounts were compared before the
  // instance id.
  auto named = check(mounting({host("srv/games").string()}));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, conflict(kTaskB));

  // Both cover one mount: the task that sorts first by its bytes.
  write_leases(dir.path(), {LeaseSpec{std::string(kTaskB), std::nullopt, scope_of(host("srv"))},
                            LeaseSpec{std::string(kTaskA), std::nullopt, scope_of(host("srv/games"))}});
  // srv/games/a lies inside both leased directories. B is listed first above, yet A is expected,
  // because 1111 sorts before 2222.
  auto both = check(mounting({host("srv/games/a").string()}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, conflict(kTaskA));

  // An earlier mount is checked before a later one.
  write_leases(dir.path(), {LeaseSpec{std::string(kTaskA), std::nullopt, scope_of(host("srv/games"))},
                            LeaseSpec{std::string(kTaskB), std::nullopt, scope_of(host("other"))}});
  // The first mount meets B's lease and ends the loop, so A is not reported although its task
  // sorts first.
  auto ordered = check(mounting({host("other").string(), host("srv/games").string()}));
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().message, conflict(kTaskB));
}

TEST_F(InstanceLeaseCheck, LeaseStateFailuresAreRefusals) {
  fs::create_directories(dir / "sorvane");
  vantreel::testing::write_file(dir / "sorvane" / "leases.json", "");
  // With no mounts to compare, the refusal can only come from reading the lease file.
  auto broken = check(mounting({}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ActionError::unavailable(std::string(sorvane::kLeaseFileUnparsable)));
  fs::remove(dir / "sorvane" / "leases.json");

  // `first` must stay a named variable: it keeps the lock held, so the next check runs out of
  // retries and reports busy. As a temporary it would release the lock at once.
  auto first = check(mounting({}));
  ASSERT_TRUE(first);
  auto busy = check(mounting({}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ActionError::unavailable(std::string(sorvane::kLockBusy)));
}

TEST(MaintenanceRefusals, ResolveOrRefuse) {
  ScratchDir dir;
  fs::create_directories(dir / "srv/games");
  const sorvane::Scope lease = scope_of(dir / "srv/games");
  EXPECT_EQ(resolve_scope_or_refuse(lease, (dir / "srv").string()), true);
  // srv/gamesx was not created in this test; a missing directory still resolves and is compared.
  EXPECT_EQ(resolve_scope_or_refuse(lease, (dir / "srv/gamesx").string()), false);
  auto relative = resolve_scope_or_refuse(lease, "srv");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), ActionError::unavailable(std::string(sorvane::kNotAbsolute)));
  EXPECT_EQ(data_mount_overlap_error(), ActionError::unavailable(std::string(kDataMountOverlap)));
}

}  // namespace
}  // namespace vantreel::lease_check
