// The project image check and create against a scripted Engine, for the
// replies a real Engine cannot be made to give: another Engine ID or
// platform behind the socket, 404 replies with and without a message, a
// reply that never comes, and the create replies.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vantreel/engine/images/project_image.hpp"
#include "vantreel_testing/fake_engine.hpp"

namespace vantreel::engine {
namespace {

using testing::FakeEngine;
using testing::run_async;
using namespace std::chrono_literals;

// The host has a port, so the reference contains two colons and only the last one starts the tag.
const std::string kReference = "registry.example:5000/zelk/project:7";
const std::string kImage = "sha256:" + std::string(64, 'a');
// The ID equals the one client_for freezes, so this reply passes the identity check. The Engine
// says x86_64 where the image below says amd64; both mean the same platform.
const std::string kInfo = R"({"ID":"FAKE","OSType":"linux","Architecture":"x86_64"})";
// A reply that passes each image check: the id, the full reference among the tags, and the
// platform. The failing cases change one of these.
const std::string kInspect = R"({"Id":")" + kImage + R"(","RepoTags":[")" + kReference +
                             R"("],"Os":"linux","Architecture":"amd64"})";
// The length of 18 is that of the body below and has to follow it if the text changes.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n"
                              R"({"message":"none"})";

// The status is the code with its reason phrase, as both go into the first line of the reply.
std::string json_reply(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers /info, the image inspect and the create with the given replies
// (none: never answers, holding the connection until the client closes).
FakeEngine project_engine(std::optional<std::string> info, std::optional<std::string> image,
                          std::optional<std::string> create = std::nullopt) {
  return FakeEngine([info, image, create](int fd, FakeEngine& self) {
    while (true) {
      const std::string request = self.read_request(fd);
      if (request.empty()) return;
      // Tells three situations apart: a null pointer for a request the script does not know, which
      // ends it; a pointer to an empty optional for a reply that never comes; and a pointer to the
      // text to send.
      const std::optional<std::string>* reply = nullptr;
      if (request.starts_with("GET /v1.44/info ")) reply = &info;
      if (request.starts_with("GET /v1.44/images/")) reply = &image;
      if (request.starts_with("POST /v1.44/containers/create")) reply = &create;
      if (reply == nullptr) return;
      if (!*reply) return FakeEngine::wait_for_close(fd);
      // The first star follows the pointer, the second opens the optional.
      FakeEngine::send_all(fd, **reply);
    }
  });
}

// Without the frozen identity the check refuses to start, as the unprobed client further down
// shows. Freezing it also spares the scripts a probe.
EngineClient client_for(const FakeEngine& fake) {
  auto client = new_engine_client(fake.path()).value();
  client.freeze_identity({{1, 44}, "FAKE"});
  return client;
}

using CheckResult = EngineResult<std::optional<core::json::Value>>;

// There are three outcomes: an error, a result that holds no value when the expected image is not
// there, and a value. Without a create request the value is the image record, with one it is the
// Engine's reply to the create.
CheckResult check(const EngineClient& client, std::optional<ProjectCreateRequest> create = std::nullopt) {
  return run_async([&]() { return create_with_image_check(client, kReference, kImage, create); });
}

// The create is the only POST the script answers, so this tells whether one was sent and whether
// it was repeated.
std::size_t posts(FakeEngine& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.starts_with("POST ") ? 1 : 0;
  return n;
}

// An Engine that answers with another ID or platform counts as changed; one whose info cannot be
// read counts as unavailable. For the image, a 404 counts as absence only if it carries the
// Engine's message. A bare 404, a 500, a missing exact tag or another architecture gives
// unavailable, so that a doubtful reply is not taken for a missing image.
TEST(ProjectImageFaultTest, EngineAndImageReplies) {
  const DockerError unavailable = DockerError::connect(std::string(kProjectImageUnavailable));
  const DockerError changed = DockerError::connect(std::string(kProjectImageChanged));
  struct Case {
    const char* name;
    std::optional<std::string> info, image;
    std::optional<DockerError> error;  // none: a result
    // Marks the cases that succeed without a value, so it matters only when error is empty.
    bool absent = false;
  };
  const Case cases[] = {
      {"x86_64 and the exact tag", json_reply(kInfo), json_reply(kInspect), std::nullopt},
      {"amd64", json_reply(R"({"ID":"FAKE","OSType":"linux","Architecture":"amd64"})"), json_reply(kInspect),
       std::nullopt},
      {"another Engine", json_reply(R"({"ID":"OTHER","OSType":"linux","Architecture":"x86_64"})"),
       json_reply(kInspect), changed},
      {"arm64", json_reply(R"({"ID":"FAKE","OSType":"linux","Architecture":"arm64"})"), json_reply(kInspect), changed},
      {"windows", json_reply(R"({"ID":"FAKE","OSType":"windows","Architecture":"x86_64"})"), json_reply(kInspect),
       changed},
      {"info not found", kNotFound, json_reply(kInspect), unavailable},
      {"info not JSON", json_reply("{"), json_reply(kInspect), unavailable},
      {"image not found", json_reply(kInfo), kNotFound, std::nullopt, true},
      {"image 404 without a message", json_reply(kInfo), json_reply("{}", "404 Not Found"), unavailable},
      {"image 500", json_reply(kInfo), json_reply(R"({"message":"x"})", "500 Internal Server Error"), unavailable},
      {"tag not among the tags", json_reply(kInfo),
       json_reply(R"({"Id":")" + kImage + R"(","RepoTags":["zelk/project:7"],"Os":"linux","Architecture":"amd64"})"),
       unavailable},
      {"arm64 image", json_reply(kInfo),
       json_reply(R"({"Id":")" + kImage + R"(","RepoTags":[")" + kReference + R"("],"Os":"linux","Architecture":"arm64"})"),
       unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine fake = project_engine(c.info, c.image);
    auto got = check(client_for(fake));
    if (c.error) {
      // Stops the test before error() is read from a result that has none.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << debug_string(got.error());
      EXPECT_EQ(got->has_value(), !c.absent);
      if (got->has_value()) {
        // The lower-case key is that of the record the check builds; the Engine's own reply spells
        // it "Id".
        EXPECT_EQ((**got)["id"], kImage);
      }
    }
  }
  // The reference reaches the Engine percent-encoded, on one connection.
  FakeEngine fake = project_engine(json_reply(kInfo), json_reply(kInspect));
  ASSERT_TRUE(check(client_for(fake)));
  const auto requests = fake.requests();
  // The info and then the inspect: a check without a create request sends nothing that changes the
  // Engine.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /v1.44/images/registry.example%3A5000%2Fzelk%2Fproject%3A7/json HTTP/1.1\r\n"))
      << requests[1];
}

TEST(ProjectImageFaultTest, DeadlineAndUnprobedClient) {
  // The info is answered and the inspect is not, so it is the second request that runs into the
  // limit of 300 ms.
  FakeEngine fake = project_engine(json_reply(kInfo), std::nullopt);
  auto client = client_for(fake);
  client.set_request_timeout(300ms);
  auto got = check(client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DockerError::uncertain("等待 Engine HTTP 回执超时"));

  // A client on the same socket whose identity was never frozen. The check fails for that reason
  // and not for the lack of an Engine.
  auto fresh = new_engine_client(fake.path()).value();
  EXPECT_EQ(check(fresh).error(), DockerError::connect("未完成本机 Engine 身份探测"));
}

// The create may follow only when the tag leads to the expected id. With another id behind the
// same tag the result is the same as for a missing image, and no create is sent.
TEST(ProjectImageFaultTest, CreateOnlyFromTheExpectedImage) {
  const ProjectCreateRequest create{"/v1.44/containers/create?name=zelk-minecraft-x", R"({"Image":"x"})"};
  struct Case {
    const char* name;
    std::string image;
    std::optional<std::string> reply;
    std::size_t posts;
    std::optional<DockerError> error;
    bool absent = false;
  };
  // Differs from the usual inspect reply in the id alone, so nothing else can explain the refusal.
  const std::string other = R"({"Id":"sha256:)" + std::string(64, 'b') + R"(","RepoTags":[")" + kReference +
                            R"("],"Os":"linux","Architecture":"amd64"})";
  const Case cases[] = {
      {"created", json_reply(kInspect), json_reply(R"({"Id":"c","Warnings":[]})", "201 Created"), 1, std::nullopt},
      {"another image id", json_reply(other), std::nullopt, 0, std::nullopt, true},
      {"image absent", kNotFound, std::nullopt, 0, std::nullopt, true},
      {"empty create reply", json_reply(kInspect), json_reply("", "201 Created"), 1,
       DockerError::uncertain("Minecraft helper 创建回执无效")},
      {"name taken", json_reply(kInspect), json_reply(R"({"message":"name in use"})", "409 Conflict"), 1,
       DockerError::http(409, "name in use")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine fake = project_engine(json_reply(kInfo), c.image, c.reply);
    auto got = check(client_for(fake), create);
    // Comes before the checks on the result, because a failed ASSERT there leaves the test and the
    // count would go unseen.
    EXPECT_EQ(posts(fake), c.posts);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << debug_string(got.error());
      EXPECT_EQ(got->has_value(), !c.absent);
      if (got->has_value()) {
        // The Engine's reply is handed on with its own spelling of the key.
        EXPECT_EQ((**got)["Id"], "c");
      }
    }
  }
}

}  // namespace
}  // namespace vantreel::engine
