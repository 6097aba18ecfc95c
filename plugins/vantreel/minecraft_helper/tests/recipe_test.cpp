/*
 * Pins the container body for probe and installer stages and the reasons for which host paths are
 * refused. Probe tests use paths that need not exist, since a probe looks at none. Installer tests
 * build a small tree of state, instance, socket and installer in a temporary directory, then bend
 * one part of it at a time and compare the error.
 */
#include "vantreel/minecraft_helper/recipe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::minecraft_helper {
namespace {

using core::json::Value;
using testing::TempDir;
using testing::write_file;

// Exit code 90 means Java did not start, 91 that its version differs and 92 that the installer
// failed. Java prints its version to stderr, hence 2>&1. Java 8 calls itself 1.8, so that major is
// rewritten, and the character required after the major keeps 17 from matching 170.
constexpr std::string_view kScript = R"script(set -eu
java="$1"; major="$2"; shift 2
actual=$("$java" -version 2>&1) || exit 90
if [ "$major" = 8 ]; then major='1\.8'; fi
printf '%s\n' "$actual" | grep -Eq "^(openjdk|java) version \"${major}([._+\"-])" || exit 91
if [ "$#" != 0 ]; then "$java" "$@" || exit 92; fi)script";

const core::Uuid kNode = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");

// The task id must match the one in the fixture's installer path. The default directory serves
// only stages whose paths are not checked.
Run make_run(Stage stage, std::string directory = "/nowhere/at/all", std::uint32_t major = 17) {
  Run run;
  run.task_id = *core::Uuid::parse("6f1c3c36-3f8e-4d53-9a52-0d6a3c1f2b10");
  run.nonce = *core::Uuid::parse("0b4e2a4c-7d2e-4c8e-8f0b-3c1d2e4f5a60");
  run.engine_id = "ENGINE";
  run.expected_image_id = "sha256:" + std::string(64, 'c');
  run.directory = std::move(directory);
  run.java_major = major;
  run.stage = std::move(stage);
  run.timeout_seconds = 60;
  return run;
}

TEST(MinecraftHelperRecipe, JavaCheckScriptIsExact) {
  EXPECT_EQ(kJavaCheckScript, kScript);
  EXPECT_EQ(kJavaCheckScript.size(), 268u);
}

TEST(MinecraftHelperRecipe, ProbeBody) {
  const minecraft_helper::Run run = make_run(stage::Probe{});
  auto body = create_minecraft_helper_container(run, "/var/lib/node", "/var/run/docker.sock",
                                                minecraft_helper_labels(kNode, run), 1000, 1001);
  ASSERT_TRUE(body.has_value()) << body.error();
  Value expected = Value::parse(R"({
    "Cmd": ["-c", "SCRIPT", "zelk-minecraft", "/usr/local/bin/java17", "17"],
    "Entrypoint": ["/bin/sh"],
    "Env": ["HOME=/tmp"],
    "HostConfig": {"AutoRemove": false, "CapDrop": ["ALL"], "LogConfig": {"Type": "none"}, "Mounts": [],
                   "NetworkMode": "none", "SecurityOpt": ["no-new-privileges"]},
    "Image": "sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "Labels": {"io.zelk.minecraft.helper": "0b4e2a4c-7d2e-4c8e-8f0b-3c1d2e4f5a60",
               "io.zelk.minecraft.node": "11111111-2222-4333-8444-555555555555",
               "io.zelk.minecraft.task": "6f1c3c36-3f8e-4d53-9a52-0d6a3c1f2b10"},
    "OpenStdin": false,
    "Tty": true,
    "User": "1000:1001",
    "WorkingDir": "/"
  })");
  // The script has quotes and line breaks that would need escaping inside the JSON text, so it is
  // put in afterwards.
  expected["Cmd"][1] = std::string(kScript);
  EXPECT_EQ(*body, expected);
  const std::string text = body->dump();
  // Comparing values does not show the order of keys, so the text is checked too: "Cmd" comes
  // first although "Image" is set before it, because keys are written in sorted order.
  EXPECT_TRUE(text.starts_with(R"({"Cmd":["-c",)")) << text;
  EXPECT_LT(text.find("\"User\""), text.find("\"WorkingDir\""));
  EXPECT_EQ(minecraft_helper_name(run.nonce), "zelk-minecraft-0b4e2a4c-7d2e-4c8e-8f0b-3c1d2e4f5a60");
}

TEST(MinecraftHelperRecipe, JavaEightKeepsItsMajor) {
  const minecraft_helper::Run run = make_run(stage::Probe{}, "/x", 8);
  auto body = create_minecraft_helper_container(run, "/state", "/run/docker.sock", {}, 0, 0);
  ASSERT_TRUE(body.has_value());
  // The command keeps the plain 8; turning it into 1.8 is left to the script.
  EXPECT_EQ((*body)["Cmd"][3], "/usr/local/bin/java8");
  EXPECT_EQ((*body)["Cmd"][4], "8");
}

TEST(MinecraftHelperRecipe, PublicationIsNoHelper) {
  EXPECT_FALSE(create_minecraft_helper_container(make_run(stage::PublishMod{}), "/s", "/sock", {}, 0, 0));
}

// A node state directory, an instance directory beside it, a socket
// directory and a staged installer owned by the test's user.
class InstallerRecipe : public ::testing::Test {
 protected:
  // The installer is written by the test process, so its owner is the effective user that build()
  // passes by default.
  InstallerRecipe() {
    std::filesystem::create_directories(state());
    std::filesystem::create_directories(instance());
    std::filesystem::create_directories(root_ / "run");
    write_file(socket(), "");
    std::filesystem::create_directories(installer().parent_path());
    write_file(installer(), "echo install\n");
  }
  std::filesystem::path state() const { return root_ / "state"; }
  std::filesystem::path instance() const { return root_ / "srv" / "one"; }
  std::filesystem::path socket() const { return root_ / "run" / "docker.sock"; }
  // Written out in full, so that a change of the staging layout or of the installer's file name
  // shows up here.
  std::filesystem::path installer() const {
    return state() / "minecraft-deployment-data" / "staging" / "6f1c3c36-3f8e-4d53-9a52-0d6a3c1f2b10" /
           "installer.jar";
  }
  // The uid is a parameter so that a test can ask for an owner other than the real one.
  std::expected<Value, std::string> build(const Stage& stage, const std::string& directory,
                                          std::uint32_t uid = ::geteuid()) {
    return create_minecraft_helper_container(make_run(stage, directory), state(), socket().string(), {}, uid,
                                             ::getegid());
  }
  TempDir root_;
};

TEST_F(InstallerRecipe, ForgeBody) {
  // The trailing slash must be accepted, and the mount source expected below no longer has it.
  auto body = build(stage::Forge{}, instance().string() + "/");
  ASSERT_TRUE(body.has_value()) << body.error();
  const Value& cmd = (*body)["Cmd"];
  // Five words come before the stage arguments (-c, the script, $0, the Java path and the major),
  // and Forge adds four.
  ASSERT_EQ(cmd.size(), 9u);
  EXPECT_EQ(cmd[5], "-jar");
  EXPECT_EQ(cmd[6], "/tmp/zelk-installer.jar");
  EXPECT_EQ(cmd[7], "--installServer");
  EXPECT_EQ(cmd[8], "/data");
  EXPECT_EQ((*body)["WorkingDir"], "/data");
  EXPECT_EQ((*body)["HostConfig"]["NetworkMode"], "bridge");
  EXPECT_EQ((*body)["HostConfig"]["Mounts"],
            Value::array({Value{{"Type", "bind"},
                                {"Source", instance().string()},
                                {"Target", "/data"},
                                {"ReadOnly", false},
                                {"BindOptions", Value{{"NonRecursive", true}}}},
                          Value{{"Type", "bind"},
                                {"Source", installer().string()},
                                {"Target", "/tmp/zelk-installer.jar"},
                                {"ReadOnly", true}}}));
}

TEST_F(InstallerRecipe, FabricArguments) {
  auto body = build(stage::Fabric{"1.20.1", "0.15.11"}, instance().string());
  ASSERT_TRUE(body.has_value()) << body.error();
  // Skips the same five leading words, leaving only what Java itself receives.
  const std::vector<std::string> tail((*body)["Cmd"].begin() + 5, (*body)["Cmd"].end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-jar", "/tmp/zelk-installer.jar", "server", "-dir", "/data",
                                            "-mcversion", "1.20.1", "-loader", "0.15.11", "-downloadMinecraft"}));
}

TEST_F(InstallerRecipe, PathChecks) {
  std::filesystem::create_symlink(instance(), root_ / "link");
  // Seen through linked-parent, "below" is a real directory, so looking at the last component
  // alone would not reveal the link.
  std::filesystem::create_directories(root_ / "real" / "below");
  std::filesystem::create_symlink(root_ / "real", root_ / "linked-parent");
  write_file(root_ / "plain-file", "");
  std::filesystem::create_directories(state() / "inner");

  struct Case {
    const char* name;
    std::string directory;
    std::string_view reason;  // empty: a system error text
  };
  // The run directory holds the socket but no state, so it reaches the socket comparison. The root
  // holds both and is already refused for the state.
  const Case cases[] = {
      {"a symbolic link to the directory", (root_ / "link").string(), kDirectoryRedirected},
      {"a directory below a symbolic link", (root_ / "linked-parent" / "below").string(), kDirectoryRedirected},
      {"a directory that does not exist", (root_ / "srv" / "missing").string(), ""},
      {"a file", (root_ / "plain-file").string(), kDirectoryRedirected},
      {"the state directory", state().string(), kMountExposesState},
      {"inside the state directory", (state() / "inner").string(), kMountExposesState},
      {"containing the state directory", root_.path().string(), kMountExposesState},
      {"containing the socket", (root_ / "run").string(), kMountExposesState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = build(stage::Forge{}, c.directory);
    ASSERT_FALSE(body.has_value());
    if (!c.reason.empty()) {
      EXPECT_EQ(body.error(), c.reason);
    } else {
      // Error 2 is ENOENT, the system's code for a path that does not exist.
      EXPECT_NE(body.error().find("os error 2"), std::string::npos) << body.error();
    }
  }
  // A probe looks at no path.
  EXPECT_TRUE(build(stage::Probe{}, (root_ / "srv" / "missing").string()).has_value());
}

TEST_F(InstallerRecipe, InstallerChecks) {
  // The file is intact and only the expected owner is off by one, which isolates the ownership
  // test.
  EXPECT_EQ(build(stage::Forge{}, instance().string(), ::geteuid() + 1).error(), kInstallerRefused);

  std::filesystem::remove(installer());
  // A missing installer gives the system error, not the refusal text used for a wrong kind of
  // file.
  EXPECT_NE(build(stage::Forge{}, instance().string()).error().find("os error 2"), std::string::npos);

  write_file(root_ / "elsewhere.jar", "");
  // The link leads to a regular file of the right owner, so following it would wrongly pass.
  std::filesystem::create_symlink(root_ / "elsewhere.jar", installer());
  EXPECT_EQ(build(stage::Forge{}, instance().string()).error(), kInstallerRefused);

  std::filesystem::remove(installer());
  // A directory has the right owner and no link in its path, but it is not a regular file.
  std::filesystem::create_directory(installer());
  EXPECT_EQ(build(stage::Forge{}, instance().string()).error(), kInstallerRefused);

  // The staging directory of the task itself redirected elsewhere.
  std::filesystem::remove(installer());
  // Taken before the rename, since the same path is needed afterwards as the place of the link.
  const auto task_dir = installer().parent_path();
  std::filesystem::rename(task_dir, root_ / "moved");
  write_file(root_ / "moved" / "installer.jar", "");
  std::filesystem::create_symlink(root_ / "moved", task_dir);
  // Through the linked directory the installer is a regular file with the right owner, so only the
  // comparison with its resolved path can refuse it.
  EXPECT_EQ(build(stage::Forge{}, instance().string()).error(), kInstallerRefused);
}

}  // namespace
}  // namespace vantreel::minecraft_helper
