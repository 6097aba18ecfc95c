// The Steam image check against a scripted Engine: the cases a real Engine
// cannot be made to show (two local images under the tag in its two forms,
// an invalid listed id, an inspect reply of another image or platform).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantreel/steam/image.hpp"
#include "vantreel_testing/fake_engine.hpp"

namespace vantreel::steam {
namespace {

using testing::FakeEngine;
using testing::run_async;

const std::string kFull = "registry.example/zelk/games:steam-games-latest";
const std::string kShort = "zelk/games:steam-games-latest";
// Both ids have the accepted form: the prefix and 64 lower-case hex digits.
const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');

// The length counts the bytes of the body, which tells the client where the reply ends.
std::string json_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Holds a copy of the recorded requests, so a test can look at them after the fake engine of
// check() is gone.
struct Checked {
  engine::EngineResult<std::optional<std::string>> result;
  std::vector<std::string> requests;
};

// The list reply, and the inspect reply for whatever id is asked.
Checked check(const std::string& list, const std::string& inspect) {
  // The lambda refers to list and inspect without copying them; the fake is a local of check(), so
  // it ends before they do.
  FakeEngine fake([&](int fd, FakeEngine& self) {
    const std::string request = self.read_request(fd);
    FakeEngine::send_all(fd, json_reply(request.starts_with("GET /v1.44/images/json ") ? list : inspect));
  });
  auto client = engine::new_engine_client(fake.path()).value();
  // Setting the identity by hand takes the place of a probe, so the recorded requests are those of
  // the check alone. Version 1.44 gives the /v1.44 prefix that the handler compares with.
  client.freeze_identity({{1, 44}, "FAKE"});
  Checked out{run_async(check_steam_image(client, kFull, kShort)), {}};
  // Copied only after run_async has returned, when the check has sent all it is going to send.
  out.requests = fake.requests();
  return out;
}

std::string inspect_of(const std::string& id, const std::string& os = "linux", const std::string& arch = "amd64") {
  return R"({"Id":")" + id + R"(","Os":")" + os + R"(","Architecture":")" + arch + R"(","Size":1})";
}

TEST(SteamImage, FindsTheOneLocalImageUnderEitherForm) {
  // kA is listed twice, once with both forms and once with the full one, and still counts as one
  // image. The kB entries, one with another tag and one with null tags, must neither match nor
  // cause a refusal.
  const std::string list = R"([{"Id":")" + kB + R"(","RepoTags":["other:1"]},{"Id":")" + kA + R"(","RepoTags":[")" +
                           kShort + R"(",")" + kFull + R"("]},{"Id":")" + kA + R"(","RepoTags":[")" + kFull +
                           R"("]},{"Id":")" + kB + R"(","RepoTags":null}])";
  const auto got = check(list, inspect_of(kA));
  ASSERT_TRUE(got.result.has_value()) << got.result.error();
  EXPECT_EQ(*got.result, kA);
  // One list request and one inspect request, in that order.
  ASSERT_EQ(got.requests.size(), 2u);
  // The id goes into the path with its colon escaped.
  EXPECT_TRUE(got.requests[1].starts_with("GET /v1.44/images/sha256%3A" + std::string(64, 'a') + "/json ")) << got.requests[1];
}

TEST(SteamImage, NoLocalImageIsNoneAndSendsNothingMore) {
  const auto got = check(R"([{"Id":")" + kA + R"(","RepoTags":["zelk/games:other"]}])", inspect_of(kA));
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(*got.result, std::nullopt);
  // Only the list was asked for; without a matching tag there is no id to inspect.
  EXPECT_EQ(got.requests.size(), 1u);
}

// Each case must end in a protocol error with its own text, which tells apart refusals that would
// otherwise look alike.
TEST(SteamImage, Refusals) {
  struct Case {
    const char* name;
    std::string list, inspect;
    std::string_view text;
  };
  const std::string one = R"([{"Id":")" + kA + R"(","RepoTags":[")" + kFull + R"("]}])";
  // A bad id refuses the whole list, even on an entry without the wanted tag or with no tags. The
  // platform is compared exactly, so neither "Linux" nor "x86_64" passes for linux and amd64.
  const Case cases[] = {
      {"two images, one under each form", R"([{"Id":")" + kA + R"(","RepoTags":[")" + kShort + R"("]},{"Id":")" + kB +
                                              R"(","RepoTags":[")" + kFull + R"("]}])",
       inspect_of(kA), kSteamImageAmbiguous},
      {"an unrelated upper-case id", R"([{"Id":"sha256:)" + std::string(64, 'A') + R"(","RepoTags":["x:1"]},{"Id":")" +
                                         kA + R"(","RepoTags":[")" + kFull + R"("]}])",
       inspect_of(kA), kImageListBadId},
      {"an id without its prefix", R"([{"Id":")" + std::string(64, 'a') + R"(","RepoTags":[]}])", inspect_of(kA),
       kImageListBadId},
      {"inspect of another id", one, inspect_of(kB), kSteamImageInspectMismatch},
      {"arm64", one, inspect_of(kA, "linux", "arm64"), kSteamImagePlatform},
      {"capital Linux", one, inspect_of(kA, "Linux", "amd64"), kSteamImagePlatform},
      {"x86_64", one, inspect_of(kA, "linux", "x86_64"), kSteamImagePlatform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check(c.list, c.inspect);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(), engine::DockerError::protocol(std::string(c.text)));
  }
}

// The handler never replies, as no request is expected. The empty request list shows that the
// check gave up before sending anything.
TEST(SteamImage, NeedsTheFrozenIdentity) {
  FakeEngine fake([](int fd, FakeEngine& self) { self.read_request(fd); });
  auto client = engine::new_engine_client(fake.path()).value();
  const auto got = run_async(check_steam_image(client, kFull, kShort));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), engine::DockerErrorKind::Connect);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vantreel::steam
