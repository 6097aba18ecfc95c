// The project image lock and the mapping of failure texts to bridge errors.
#include <gtest/gtest.h>

#include <string>

#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::minecraft_image {
namespace {

using testing::TempDir;

// The temporary directory itself is the state directory, where the lock files go. The other two
// paths are only named, not created.
StatePaths paths_in(const TempDir& dir) {
  StatePaths paths;
  paths.state_dir = dir.path();
  paths.data_dir = dir / "vantreel-data";
  paths.terminal_dir = paths.data_dir / "terminal";
  return paths;
}

TEST(MinecraftImageLockTest, OneHolderAtATimeAndPullsOfTheTagAreKeptOut) {
  TempDir dir;
  const StatePaths paths = paths_in(dir);
  const std::string reference = "registry.example/zelk/project:1";
  {
    // The inner blocks set how long each guard lives: this one must be gone before the pull below
    // can take the same tag.
    auto first = lock_minecraft_project_image(paths, reference);
    ASSERT_TRUE(first) << first.error();
    // A second Minecraft run, and a pull, update or removal of the tag.
    auto second = lock_minecraft_project_image(paths, reference);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kMinecraftImageUnavailable);
    // Both sides go through the same pull lock, so exclusion has to work whichever comes first.
    // This block has the image lock first, the next one the pull.
    EXPECT_FALSE(engine::acquire_pull_lock(paths.state_dir, reference));
    // Another tag is not held by it.
    EXPECT_TRUE(lock_minecraft_project_image(paths, "registry.example/zelk/project:2"));
  }
  {
    // Released with the guard; a pull holding the tag keeps the check out.
    auto pull = engine::acquire_pull_lock(paths.state_dir, reference);
    ASSERT_TRUE(pull);
    auto refused = lock_minecraft_project_image(paths, reference);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kMinecraftImageUnavailable);
  }
  // The pull's guard ended with its block, and the refused attempt must not have left anything
  // locked.
  EXPECT_TRUE(lock_minecraft_project_image(paths, reference));
}

TEST(MinecraftImageLockTest, UnusableLockFilesAreUnavailable) {
  TempDir dir;
  StatePaths paths = paths_in(dir);
  // Nothing creates this directory, so there is no place for a lock file.
  paths.state_dir = dir / "missing";
  auto refused = lock_minecraft_project_image(paths, kMinecraftProjectImage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kMinecraftImageUnavailable);

  // The node-wide pull lock file is a directory.
  std::filesystem::create_directory(dir / "docker-pull.lock");
  DockerContext context;
  // Setting the paths is enough, because the check reads nothing else from the context.
  context.paths = paths_in(dir);
  auto held = check_minecraft_project_image_reference(context);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), kMinecraftImageUnavailable);
}

TEST(MinecraftImageErrorTest, OnlyTheExactChangedTextIsImageChanged) {
  const std::string changed(kMinecraftImageChanged);
  std::string one_off = changed;
  // Replaces only the last byte and keeps the length, which would catch a comparison by size or by
  // prefix.
  one_off.back() = '!';
  struct Case {
    std::string text;
    std::string_view code;
  };
  // The near misses differ from the changed text by one byte that is replaced, added or dropped.
  const Case cases[] = {
      {changed, "imageChanged"},
      {std::string(kMinecraftImageUnavailable), "imageUnavailable"},
      {one_off, "imageUnavailable"},
      {changed + " ", "imageUnavailable"},
      {changed.substr(0, changed.size() - 1), "imageUnavailable"},
      {"等待 Engine HTTP 回执超时", "imageUnavailable"},
      {"", "imageUnavailable"},
  };
  for (const Case& c : cases) {
    const ombrel::BridgeError error = minecraft_image_error(c.text);
    EXPECT_EQ(error.code, c.code) << c.text;
    // The message follows the code, so an unknown text is replaced by the fixed one and not passed
    // on.
    EXPECT_EQ(error.message, c.code == "imageChanged" ? kMinecraftImageChanged : kMinecraftImageUnavailable) << c.text;
  }
  // size() counts bytes, not characters. An edit that alters the length of either text fails here.
  EXPECT_EQ(kMinecraftImageUnavailable.size(), 125u);
  EXPECT_EQ(kMinecraftImageChanged.size(), 104u);
}

}  // namespace
}  // namespace vantreel::minecraft_image
