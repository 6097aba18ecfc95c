// The instance container recipe: the create body written from a
// configuration, the create reply's warnings, and the Inspect checks before
// a start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantreel/recipe/container.hpp"
#include "vantreel/steam/mounts.hpp"

namespace vantreel::recipe {

using steam::kSteamLauncher;
using steam::kSteamMountsMissing;
using steam::steam_image_full_reference;

namespace {

// Fixed ids, so the name and the labels can be compared as literal text.
const core::Uuid kNode = core::Uuid::parse("3a0e9c1b-5d2f-4e6a-8b7c-9d0e1f2a3b4c").value();
const core::Uuid kInstance = core::Uuid::parse("6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f").value();
const core::Uuid kNonce = core::Uuid::parse("0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b").value();

// Runs the whole path from configuration to JSON: spec, body, then the Engine module's writer.
// Comparing the text also pins the order of the keys and which unset fields are left out.
std::string body_of(const Config& config, const EngineLimits& limits) {
  auto labels = engine::build_owner_labels(kNode, kInstance, kNonce, "d1");
  return engine::write_create_body(build_create_body(build_container_spec(config, labels, limits))).value();
}

TEST(ContainerRecipe, NameAndBody) {
  EXPECT_EQ(container_name(kNode, kInstance),
            "zelk-3a0e9c1b-5d2f-4e6a-8b7c-9d0e1f2a3b4c-6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f");

  // Shared by both full comparisons below, as the labels depend on the ids and the "d1" given to
  // body_of, not on the configuration.
  const std::string labels =
      R"("Labels":{"io.zelk.config":"d1","io.zelk.create":"0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b",)"
      R"("io.zelk.instance":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f","io.zelk.node":"3a0e9c1b-5d2f-4e6a-8b7c-9d0e1f2a3b4c",)"
      R"("io.zelk.provider":"vantreel"})";
  // With only an image set, Env, WorkingDir, CpusetCpus and the limits are missing from the body,
  // while Cmd, ExposedPorts, PortBindings and Mounts are written empty.
  Config bare;
  bare.image = "img:1";
  EXPECT_EQ(body_of(bare, {}), R"({"Image":"img:1","Cmd":[],"Tty":true,"OpenStdin":true,"StdinOnce":false,)" +
                                   labels +
                                   R"(,"ExposedPorts":{},"HostConfig":{"AutoRemove":false,"NetworkMode":"bridge",)"
                                   R"("PortBindings":{},"Mounts":[]}})");

  Config full = bare;
  full.args = {"sh", "-c", "echo hi"};
  // Given out of order on purpose of the comparison: the body must list A before B.
  full.env = {{"B", "2"}, {"A", "1"}};
  full.working_dir = "/w";
  full.network_mode = NetworkMode::Host;
  full.cpu_cores = std::vector<std::uint16_t>{0, 2};
  // The host port comes first in each entry. The second differs from its container port, so
  // swapping the two would show, and it shares the key "27015/tcp" with the first; the UDP entry
  // must not join them.
  full.ports = {{27015, 27015, std::nullopt, PortProtocol::Tcp},
                {27016, 27015, std::string("127.0.0.1"), PortProtocol::Tcp},
                {27015, 27015, std::nullopt, PortProtocol::Udp}};
  full.mounts = {{"/srv/a", "/a", true}, {"/srv/b", "/b", false}};
  // The CPU and memory values are the lowest that validate_running_limits lets through: 10
  // millicores and 6 MiB.
  EngineLimits limits{10'000'000, 6'291'456, 64};
  EXPECT_EQ(body_of(full, limits),
            R"({"Image":"img:1","Cmd":["sh","-c","echo hi"],"Env":["A=1","B=2"],"WorkingDir":"/w","Tty":true,)"
            R"("OpenStdin":true,"StdinOnce":false,)" +
                labels +
                R"(,"ExposedPorts":{"27015/tcp":{},"27015/udp":{}},"HostConfig":{"AutoRemove":false,)"
                R"("NetworkMode":"host","CpusetCpus":"0,2","PortBindings":{"27015/tcp":[{"HostIp":"","HostPort":"27015"},)"
                R"({"HostIp":"127.0.0.1","HostPort":"27016"}],"27015/udp":[{"HostIp":"","HostPort":"27015"}]},)"
                R"("Mounts":[{"Type":"bind","Source":"/srv/a","Target":"/a","ReadOnly":true},)"
                R"({"Type":"bind","Source":"/srv/b","Target":"/b","ReadOnly":false}],)"
                R"("NanoCpus":10000000,"Memory":6291456,"PidsLimit":64}})");

  // Together these settings make is_steam_server_container answer true, which the tmpfs in the
  // result depends on.
  Config steam;
  steam.image = steam_image_full_reference();
  steam.args = {std::string(kSteamLauncher), "srcds"};
  steam.working_dir = "/data/server";
  steam.mounts = {{"/srv/s", "/data/server", false}};
  const std::string body = body_of(steam, {});
  // Only the mounts are searched for, in this order: tmpfs first, then the bind below it. The mode
  // is octal 0755 written in decimal, 7 * 64 + 5 * 8 + 5 = 493.
  EXPECT_NE(body.find(R"("Mounts":[{"Type":"tmpfs","Target":"/data","TmpfsOptions":{"SizeBytes":1048576,"Mode":493}},)"
                      R"({"Type":"bind","Source":"/srv/s","Target":"/data/server","ReadOnly":false}])"),
            std::string::npos)
      << body;
}

TEST(ContainerRecipe, EngineLimitSupport) {
  engine::ResourceCapabilities all{true, true, true, true, true};
  EXPECT_TRUE(check_engine_limit_support({1, 1, 1}, all));
  // Nothing is asked for, so capabilities left at their defaults do not matter.
  EXPECT_TRUE(check_engine_limit_support({}, {}));
  auto no_quota = all;
  no_quota.cpu_cfs_quota = false;
  EXPECT_EQ(check_engine_limit_support({1, std::nullopt, std::nullopt}, no_quota).error().message, kCfsUnsupported);
  // The missing quota is harmless here because no CPU limit is requested.
  EXPECT_TRUE(check_engine_limit_support({std::nullopt, 1, 1}, no_quota));
  auto no_memory = all;
  no_memory.memory_limit = false;
  // All three limits are requested and the CPU check passes, so the memory message is the one
  // returned.
  EXPECT_EQ(check_engine_limit_support({1, 1, 1}, no_memory).error().message, kMemoryUnsupported);
  auto no_pids = all;
  no_pids.pids_limit = false;
  EXPECT_EQ(check_engine_limit_support({1, 1, 1}, no_pids).error().message, kPidsUnsupported);
}

TEST(ContainerRecipe, CreateWarnings) {
  using Warnings = std::optional<std::vector<std::string>>;
  const std::string present(kWarningsPresent);
  // An absent `refusal` means the reply is accepted; otherwise it is the whole expected message.
  struct Case {
    const char* name;
    Warnings warnings;
    std::optional<std::string> refusal;
  } cases[] = {
      {"empty list", std::vector<std::string>{}, std::nullopt},
      {"none (absent or null)", std::nullopt, std::string(kWarningsMissing)},
      {"one", std::vector<std::string>{"Your kernel does not support swap"},
       present + "Your kernel does not support swap"},
      {"line break and trim", std::vector<std::string>{"\nfirst\nline\t", "  second "},
       present + "first line    second"},
      {"budget", std::vector<std::string>{std::string(600, 'w')}, present + std::string(512, 'w')},
      {"budget across warnings", std::vector<std::string>{std::string(511, 'a'), "bc"},
       present + std::string(511, 'a')},
  };
  // In the line break case the tab after "line", the separator and the two spaces before "second"
  // make four spaces in a row, since only the ends of the joined text are trimmed. In the case
  // across warnings the separator uses up unit 512, so "bc" is lost and the trailing space is
  // trimmed.
  for (const auto& c : cases) {
    auto got = check_create_warnings(c.warnings);
    if (!c.refusal) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Compares the whole error, so its kind is checked together with the message.
      EXPECT_EQ(got.error(), ActionError::unavailable(*c.refusal)) << c.name;
    }
  }
  // The budget counts characters, not bytes.
  std::string wide;
  // Each round adds one character of three bytes, 600 characters in all.
  for (int i = 0; i < 600; ++i) wide += "\xe8\xad\xa6";
  auto got = check_create_warnings(std::vector<std::string>{wide});
  ASSERT_FALSE(got);
  // 512 characters are 1536 bytes; a budget in bytes would have stopped at 512, in the middle of a
  // character.
  EXPECT_EQ(got.error().message, present + wide.substr(0, 512 * 3));
}

// One container and one configuration are changed step by step, so each expectation builds on the
// values set above it.
TEST(ContainerRecipe, InspectBeforeStart) {
  Config config;
  config.image = "img:1";
  engine::InspectedContainer container;
  container.network_mode = "bridge";
  EXPECT_TRUE(check_inspect_before_start(container, config));
  container.network_mode = "default";
  EXPECT_TRUE(check_inspect_before_start(container, config));
  container.network_mode = "host";
  // A host network is refused while the configuration does not ask for it, and the same container
  // passes once it does.
  EXPECT_EQ(check_inspect_before_start(container, config).error().message, kNetworkModeUnconfirmed);
  config.network_mode = NetworkMode::Host;
  EXPECT_TRUE(check_inspect_before_start(container, config));
  container.cpuset_cpus = "1";
  // No cores are configured, so the expected text is empty and a reported "1" is a mismatch.
  EXPECT_EQ(check_inspect_before_start(container, config).error().message, kCpusetMismatch);
  config.cpu_cores = std::vector<std::uint16_t>{1, 3};
  // A partial match is not enough: "1" is reported where "1,3" is expected.
  EXPECT_EQ(check_inspect_before_start(container, config).error().message, kCpusetMismatch);
  container.cpuset_cpus = "1,3";
  EXPECT_TRUE(check_inspect_before_start(container, config));

  Config steam;
  steam.image = steam_image_full_reference();
  steam.args = {std::string(kSteamLauncher), "srcds"};
  steam.working_dir = "/data/server";
  steam.network_mode = NetworkMode::Host;
  steam.mounts = {{"/srv/s", "/data/server", false}};
  engine::InspectedContainer steam_container;
  steam_container.network_mode = "host";
  // The tmpfs on /data and the bind below it are the two mounts the Steam check looks for.
  steam_container.mounts = std::vector<engine::InspectMount>{
      {"tmpfs", "", "/data", std::nullopt, true}, {"bind", "/srv/s", "/data/server", std::nullopt, true}};
  EXPECT_TRUE(check_inspect_before_start(steam_container, steam));
  // Only the configuration changes; the container's mounts are still complete, so the refusal
  // comes from comparing the sources.
  steam.mounts[0].source = "/srv/other";
  EXPECT_EQ(check_inspect_before_start(steam_container, steam).error().message, kSteamSourceMismatch);
  // Removes the tmpfs. The source is still wrong too, but the missing mount is reported because
  // the mounts are checked first.
  steam_container.mounts->erase(steam_container.mounts->begin());
  EXPECT_EQ(check_inspect_before_start(steam_container, steam).error().message, kSteamMountsMissing);
}

TEST(ContainerRecipe, InspectedLimits) {
  EXPECT_TRUE(check_inspected_limits({}, {1, 2, 3}));
  // A limit that was not asked for is not compared.
  EXPECT_TRUE(check_inspected_limits({10'000'000, std::nullopt, std::nullopt}, {10'000'000, 0, -1}));
  // The CPU limit matches, so the loop goes on to Memory, where an unreported value prints as
  // None.
  EXPECT_EQ(check_inspected_limits({10'000'000, 6'291'456, 64}, {10'000'000, std::nullopt, 64}).error(),
            ActionError::unavailable("Docker Inspect 未确认请求的 Memory 限额（请求 6291456，实际 None），未派发启动"));
  EXPECT_EQ(check_inspected_limits({std::nullopt, std::nullopt, 64}, {std::nullopt, std::nullopt, 65}).error(),
            ActionError::unavailable("Docker Inspect 未确认请求的 PidsLimit 限额（请求 64，实际 Some(65)），未派发启动"));
  // All three values differ, and only the first in the order NanoCpus, Memory, PidsLimit is named.
  EXPECT_EQ(check_inspected_limits({20'000'000, 1, 1}, {10'000'000, 2, 2}).error().message,
            "Docker Inspect 未确认请求的 NanoCpus 限额（请求 20000000，实际 Some(10000000)），未派发启动");
}

}  // namespace
}  // namespace vantreel::recipe
