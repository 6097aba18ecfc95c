// The Steam image check on the real Engine, with references of the test's
// own: an image found under its tag, a missing tag, and an image of another
// platform.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/uuid.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/steam/image.hpp"
#include "vantreel_testing/env.hpp"

namespace vantreel::steam {
namespace {


// Returns the standard output without its trailing newlines. The exit status is dropped, so a
// failed command shows only through output that a test compares.
std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class SteamImageEngine : public ::testing::Test {
 protected:
  // The image check fails on a client whose engine identity is not yet known, so the probe has to
  // succeed before each test body runs.
  void SetUp() override {
    auto probed = ombrel::testing::run_async(engine::probe_engine_identity(client_));
    ASSERT_TRUE(probed.has_value()) << probed.error();
  }
  // Output and errors are discarded because a tag may not exist: the platform test creates short_
  // but not full_.
  void TearDown() override { sh(docker_ + "image rm " + full_ + " " + short_ + " >/dev/null 2>&1"); }

  std::string docker_ = "docker -H unix://" + vantreel::testing::machine::engine_socket() + " ";
  // The random part keeps runs on one engine apart and lets the first check of a test expect no
  // image. Members are initialised in declaration order, so repo_ must stay above full_ and
  // short_.
  std::string repo_ = "zelk-test/steam-image-" + core::Uuid::v4().str().substr(0, 8);
  std::string full_ = "127.0.0.1:5000/" + repo_ + ":steam-games-latest";
  std::string short_ = repo_ + ":steam-games-latest";
  engine::EngineClient client_ =
      engine::new_engine_client(vantreel::testing::machine::engine_socket()).value();
};

TEST_F(SteamImageEngine, FindsTheTaggedImageOrNone) {
  auto none = ombrel::testing::run_async(check_steam_image(client_, full_, short_));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  const std::string image = vantreel::testing::machine::test_image();
  // Both tags point at one image, so the check has to treat two matching references as a single
  // result.
  sh(docker_ + "tag " + image + " " + short_);
  sh(docker_ + "tag " + image + " " + full_);
  const std::string id = sh(docker_ + "image inspect -f '{{.Id}}' " + image);
  auto found = ombrel::testing::run_async(check_steam_image(client_, full_, short_));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, id);
}

TEST_F(SteamImageEngine, AnImageOfAnotherPlatformIsRefused) {
  const std::string dir = sh("mktemp -d /tmp/steam-arm64-XXXXXX");
  sh("echo x >" + dir + "/x && tar -C " + dir + " -cf " + dir + ".tar x && " + docker_ +
     "import --platform linux/arm64 " + dir + ".tar " + short_ + " >/dev/null; rm -rf " + dir + " " + dir + ".tar");
  // Since sh reports no failure, this confirms that the import worked; without it the refusal
  // below could be looked for with no arm64 image in place.
  ASSERT_EQ(sh(docker_ + "image inspect -f '{{.Architecture}}' " + short_), "arm64");
  auto got = ombrel::testing::run_async(check_steam_image(client_, full_, short_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), engine::DockerError::protocol(std::string(kSteamImagePlatform)));
}

}  // namespace
}  // namespace vantreel::steam
