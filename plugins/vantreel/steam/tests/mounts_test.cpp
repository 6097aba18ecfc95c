// The recognition of Steam server configurations and the data mount check
// of their containers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantreel/steam/mounts.hpp"

namespace vantreel::steam {
namespace {

// A configuration that is_steam_server_container accepts. The cases below start from it and change
// one thing, so a refusal can be put down to that change.
Config steam_config() {
  Config c;
  c.image = steam_image_full_reference();
  c.args = {std::string(kSteamLauncher), "srcds"};
  c.working_dir = "/data/server";
  c.mounts = {{"/srv/instances/a/server", "/data/server", false}};
  return c;
}

// The mount cases fix what counts as reaching the data directory: "/", /data itself, paths below
// it and /srv/../data do, while /srv and /srv/data do not.
TEST(SteamServerContainer, LayoutOfTheLauncher) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Config&);
    bool steam;
  } cases[] = {
      {"as made", [](Config&) {}, true},
      {"short image form", [](Config& c) { c.image = steam_image_short_reference(); }, false},
      {"launcher alone", [](Config& c) { c.args.pop_back(); }, false},
      {"other program", [](Config& c) { c.args.front() = "/bin/sh"; }, false},
      {"other working dir", [](Config& c) { c.working_dir = "/data"; }, false},
      {"no working dir", [](Config& c) { c.working_dir.reset(); }, false},
      {"read-only game files", [](Config& c) { c.mounts[0].read_only = true; }, false},
      {"first data mount elsewhere", [](Config& c) { c.mounts.insert(c.mounts.begin(), {"/x", "/data/mods", false}); }, false},
      {"second at /", [](Config& c) { c.mounts.push_back({"/x", "/", false}); }, false},
      {"second at /data", [](Config& c) { c.mounts.push_back({"/x", "/data", false}); }, false},
      {"second below /data", [](Config& c) { c.mounts.push_back({"/x", "/data/server/mods", true}); }, false},
      {"second through ..", [](Config& c) { c.mounts.push_back({"/x", "/srv/../data", false}); }, false},
      {"second at /srv", [](Config& c) { c.mounts.push_back({"/x", "/srv", false}); }, true},
      {"second at /srv/data", [](Config& c) { c.mounts.push_back({"/x", "/srv/data", false}); }, true},
      {"no mounts", [](Config& c) { c.mounts.clear(); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that no change carries over into the next one.
    Config config = steam_config();
    c.change(config);
    EXPECT_EQ(is_steam_server_container(config), c.steam) << c.name;
  }
}

// The values follow the field order of engine::InspectMount, with source before destination, while
// the parameters here name the destination first.
engine::InspectMount bind(std::string destination, std::string source, bool rw = true) {
  return {"bind", std::move(source), std::move(destination), std::nullopt, rw};
}
// The default source is an empty string, not an absent one; the check takes either for the
// launcher's parent.
engine::InspectMount tmpfs(std::string destination, std::string source = "") {
  return {"tmpfs", std::move(source), std::move(destination), std::nullopt, true};
}

// The two refusals differ in meaning: covered is for a mount that reaches the data directory but
// does not fit, missing is for a list that ends without the bind or the expected parent.
TEST(SteamDataMounts, OneWritableBindAndTheLauncherParent) {
  const std::string covered(kSteamMountsCovered);
  const std::string missing(kSteamMountsMissing);
  struct Case {
    const char* name;
    // Absent and empty lists are separate cases, and both give the missing text.
    std::optional<std::vector<engine::InspectMount>> mounts;
    bool launcher;
    std::string expected;  // the source, or the refusal
    // Says how to read expected: true for the bind's source, false for the refusal text.
    bool ok;
  } cases[] = {
      {"bind and parent", std::vector{tmpfs("/data"), bind("/data/server", "/srv/a")}, true, "/srv/a", true},
      {"parent after bind", std::vector{bind("/data/server", "/srv/a"), tmpfs("/data")}, true, "/srv/a", true},
      {"bind only, parent expected", std::vector{bind("/data/server", "/srv/a")}, true, missing, false},
      {"bind only, no parent expected", std::vector{bind("/data/server", "/srv/a")}, false, "/srv/a", true},
      {"parent without expecting one", std::vector{tmpfs("/data"), bind("/data/server", "/srv/a")}, false, covered, false},
      {"parent with a source", std::vector{tmpfs("/data", "x"), bind("/data/server", "/srv/a")}, true, covered, false},
      {"read-only bind", std::vector{tmpfs("/data"), bind("/data/server", "/srv/a", false)}, true, covered, false},
      {"bind below", std::vector{tmpfs("/data"), bind("/data/server", "/srv/a"), bind("/data/server/mods", "/m")},
       true, covered, false},
      {"second tmpfs", std::vector{tmpfs("/data"), tmpfs("/data"), bind("/data/server", "/srv/a")}, true, covered,
       false},
      {"unrelated bind", std::vector{tmpfs("/data"), bind("/srv/data", "/m"), bind("/data/server", "/srv/a")}, true,
       "/srv/a", true},
      {"no list", std::nullopt, true, missing, false},
      {"empty list", std::vector<engine::InspectMount>{}, false, missing, false},
  };
  for (const auto& c : cases) {
    engine::InspectedContainer container;
    // The mounts are the only part of the container that is filled in, as the check reads nothing
    // else from it.
    container.mounts = c.mounts;
    auto got = check_steam_data_mounts(container, c.launcher);
    if (c.ok) {
      // ASSERT stops the test at the first wrong outcome, so the value below is not read from a
      // failed result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Compares the whole error, so its kind has to be unavailable as well as its text being
      // right.
      EXPECT_EQ(got.error(), ActionError::unavailable(c.expected)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantreel::steam
