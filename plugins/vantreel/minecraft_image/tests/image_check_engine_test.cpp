// The project image check against the real Docker Engine. The images are
// private to this test process: tags zelk-test/mcimage-<run>:… made from
// the local test image or imported from a scratch tree, removed at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel_testing/provider.hpp"

namespace vantreel::minecraft_image {
namespace {

using ombrel::testing::run_async;

std::string socket_path() { return vantreel::testing::machine::engine_socket(); }
std::string base_image() { return vantreel::testing::machine::test_image(); }

// The static is built once per process, so all tests and the teardown agree on the name, while the
// random eight characters keep parallel runs apart.
const std::string& repository() {
  static const std::string name = "zelk-test/mcimage-" + core::Uuid::v4().str().substr(0, 8);
  return name;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// Asks the docker command line, so the expected ids do not come from the client under test.
std::string image_id(const std::string& reference) {
  return vantreel::testing::machine::capture_line("docker image inspect --format '{{.Id}}' " + reference + " 2>/dev/null");
}

// Ids of the images imported here; a re-pointed tag leaves its old image
// untagged.
std::vector<std::string>& imported() {
  // Kept for the whole process, so the teardown still knows the ids after the last test.
  static std::vector<std::string> ids;
  return ids;
}

// Imports a one-file tree as `reference` (a new image id each time).
void import_image(const std::string& reference, const std::string& platform = "linux/amd64") {
  // The fresh UUID in the stamp file makes each tree different, so importing twice under one
  // reference gives two ids. The script is wrapped in single quotes below and must therefore
  // contain none itself.
  const std::string script = "set -e; d=$(mktemp -d); echo " + core::Uuid::v4().str() +
                             " > $d/stamp; tar -C $d -c . | docker import --platform " + platform + " - " +
                             reference + " >/dev/null; rm -rf $d";
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(shell("sh -c '" + script + "'"), 0) << reference;
  imported().push_back(image_id(reference));
}

// Cleans up once, after all tests have run, and ignores failures of the docker commands.
class ImageCheckEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // Lists whatever tags exist under the repository, so new tests need not register theirs. With
    // an empty list, xargs -r runs nothing.
    shell("docker image ls --format '{{.Repository}}:{{.Tag}}' " + repository() +
          " | xargs -r docker rmi -f >/dev/null 2>&1");
    // Removal by id reaches the images that the listing by name above no longer shows.
    for (const std::string& id : imported()) shell("docker rmi -f " + id + " >/dev/null 2>&1");
  }
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object, so it is not deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ImageCheckEnvironment);

// The image check needs a client whose Engine identity is already known. A failed probe is
// recorded as a test failure, but the client is returned all the same.
engine::EngineClient probed_client() {
  auto client = engine::new_engine_client(socket_path()).value();
  auto probed = run_async([&]() -> boost::asio::awaitable<bool> {
    auto r = co_await engine::probe_engine_identity(client);
    co_return r.has_value();
  });
  EXPECT_TRUE(probed);
  return client;
}

MinecraftImageResult<std::string> check(const engine::EngineClient& client, const std::optional<std::string>& expected,
                                        const std::string& reference) {
  // The coroutine works on references to these parameters, which stay valid because run_async
  // hands back the result before this function returns.
  return run_async([&]() { return check_minecraft_image(client, expected, reference); });
}

// A well-formed id, so the case that uses it tests a mismatch and not a malformed value.
const std::string kOtherId = "sha256:" + std::string(64, 'e');

TEST(MinecraftImageCheckTest, TagPresentAbsentChangedAndMismatched) {
  const std::string tagged = repository() + ":project";
  ASSERT_EQ(shell("docker tag " + base_image() + " " + tagged), 0);
  const std::string id = image_id(tagged);
  // 71 is the 7 bytes of "sha256:" plus 64 hex digits, which shows that a full id was read.
  ASSERT_EQ(id.size(), 71u);
  // Only :latest exists under this repository's untagged name.
  const std::string untagged = repository();
  // Docker reads a name without a tag as :latest, so the bare name does find an image, yet that
  // name is not among the image's tags. This is why those rows expect "unavailable" even when the
  // right id is given.
  ASSERT_EQ(shell("docker tag " + base_image() + " " + untagged + ":latest"), 0);
  const std::string arm = repository() + ":arm64";
  import_image(arm, "linux/arm64");
  const std::string absent = repository() + ":absent";

  auto client = probed_client();
  const std::optional<std::string> none;
  const std::optional<std::string> same = id;
  const std::optional<std::string> other = kOtherId;
  const std::string unavailable(kMinecraftImageUnavailable);
  const std::string changed(kMinecraftImageChanged);
  struct Case {
    const char* name;
    std::string reference;
    std::optional<std::string> expected;
    std::optional<std::string> error;  // none: the id
  };
  // Compare the rows in pairs: an expected id turns an absent tag from "unavailable" into
  // "changed", but makes no difference when the exact tag is missing.
  const Case cases[] = {
      {"present", tagged, none, std::nullopt},
      {"present, expected", tagged, same, std::nullopt},
      {"another id expected", tagged, other, changed},
      {"absent", absent, none, unavailable},
      {"absent, expected", absent, same, changed},
      {"no exact tag", untagged, none, unavailable},
      {"no exact tag, expected", untagged, same, unavailable},
      {"arm64", arm, none, unavailable},
  };
  for (const Case& c : cases) {
    auto result = check(client, c.expected, c.reference);
    if (c.error) {
      // The text after << is evaluated only when the assertion fails, which is when a value exists
      // to be printed.
      ASSERT_FALSE(result) << c.name << ": " << *result;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(*result, id) << c.name;
    }
  }

  // An Engine whose identity was never probed cannot be verified.
  auto fresh = engine::new_engine_client(socket_path()).value();
  auto unprobed = check(fresh, none, tagged);
  ASSERT_FALSE(unprobed);
  EXPECT_EQ(unprobed.error(), unavailable);
  // Neither can one that does not answer.
  auto nowhere = engine::new_engine_client("/nonexistent/docker.sock").value();
  EXPECT_EQ(check(nowhere, none, tagged).error(), unavailable);
}

TEST(MinecraftImageCheckTest, TagRepointedAfterTheCallerReadItsId) {
  const std::string reference = repository() + ":repointed";
  import_image(reference);
  const std::string old_id = image_id(reference);
  auto client = probed_client();
  const std::optional<std::string> seen = old_id;
  // Shows that the id is accepted before the tag moves, so the later refusal is due to the move.
  ASSERT_EQ(check(client, seen, reference), MinecraftImageResult<std::string>(old_id));

  import_image(reference);
  const std::string new_id = image_id(reference);
  // Without a truly new id the checks below would say nothing about a moved tag.
  ASSERT_NE(new_id, old_id);
  auto run = check(client, seen, reference);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), kMinecraftImageChanged);
  const std::optional<std::string> none;
  // With no expected id there is nothing to contradict, so the image now under the tag is simply
  // the answer.
  EXPECT_EQ(check(client, none, reference), MinecraftImageResult<std::string>(new_id));

  // The tag deleted: changed for a run, unavailable for a preflight.
  ASSERT_EQ(shell("docker rmi -f " + reference + " >/dev/null"), 0);
  EXPECT_EQ(check(client, seen, reference).error(), kMinecraftImageChanged);
  EXPECT_EQ(check(client, none, reference).error(), kMinecraftImageUnavailable);
}

}  // namespace
}  // namespace vantreel::minecraft_image
