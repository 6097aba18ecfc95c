// The pieces of the image pull and removal that judge lines, replies and
// references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "vantreel/engine/images/pull.hpp"
#include "vantreel/engine/images/remove.hpp"

namespace vantreel::engine {
namespace {

namespace json = core::json;

// A literal that does not parse ends at value() here, so a broken fixture cannot pass for a
// refusal by the function under test.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// Both ids have the full form of sha256: and 64 hex digits, so a case that uses the wrong one
// fails on its value and not on its shape.
const std::string kId = "sha256:" + std::string(64, 'a');
const std::string kOtherId = "sha256:" + std::string(64, 'b');

// A tag is needed in each pull, an engineId only for an update. An engineId that is given must
// still be well formed: "a b" is refused although update is false.
TEST(PullPreconditionsTest, RefusesIncompleteRecords) {
  struct Case {
    PullRequest pull;
    // No value means the record is accepted.
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases = {
      {{"busybox:1", false, std::nullopt}, std::nullopt},
      {{"busybox", false, std::nullopt}, kPullNeedsTag},
      {{"busybox:1", true, std::nullopt}, kPullNeedsEngine},
      {{"busybox:1", false, "a b"}, kPullNeedsEngine},
      {{"busybox:1", true, "ENGINE"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check_pull_preconditions(c.pull);
    // Presence is compared first, so a missing refusal and an unexpected one both show; the texts
    // are compared only when both sides have one, since dereferencing an empty optional is
    // undefined.
    EXPECT_EQ(got.has_value(), c.refusal.has_value()) << c.pull.reference;
    if (got && c.refusal) {
      EXPECT_EQ(*got, *c.refusal);
    }
  }
}

// The lock belongs to the normalized reference and not to the text: nginx:1, library/nginx:1 and
// docker.io/library/nginx:1 compete for one lock, while nginx:2 has its own. It also excludes a
// second holder within the same process.
TEST(PullLockTest, SameShortFormExcludesOtherTagsRunSideBySide) {
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/pull-lock-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  {
    // The lock is held for as long as this object lives. The inner block ends that life, and the
    // acquire after the block proves that the release took place.
    auto first = acquire_pull_lock(dir, "nginx:1");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(acquire_pull_lock(dir, "library/nginx:1").has_value());
    EXPECT_FALSE(acquire_pull_lock(dir, "docker.io/library/nginx:1").has_value());
    // The lock taken here is a temporary and is released at the end of the statement.
    EXPECT_TRUE(acquire_pull_lock(dir, "nginx:2").has_value());
  }
  EXPECT_TRUE(acquire_pull_lock(dir, "nginx:1").has_value());
  std::filesystem::remove_all(dir);
}

// The total is the sum of the highest byte count seen for each layer. Layer a goes 100, 50, 150
// and counts 100, 100, 150; layer b adds 10 and makes 160. A negative or fractional count and a
// line without an id leave the total as it was.
TEST(PullProgressTest, LinesGivePhasesAndByteTotals) {
  // One state runs through all the steps, so each expected total depends on the steps before it
  // and their order matters.
  PullProgressState state;
  struct Step {
    std::string line;
    PullLineResult result;
    std::uint64_t total;
  };
  const std::vector<Step> steps = {
      {R"({"status":"Pulling fs layer","id":"a"})", PullPhase{"pulling"}, 0},
      {R"({"status":"Downloading","id":"a","progressDetail":{"current":100}})", PullPhase{"downloading"}, 100},
      {R"({"status":"Downloading","id":"a","progressDetail":{"current":50}})", PullPhase{"downloading"}, 100},
      {R"({"status":"Downloading","id":"a","progressDetail":{"current":150}})", PullPhase{"downloading"}, 150},
      {R"({"status":"Downloading","id":"b","progressDetail":{"current":10}})", PullPhase{"downloading"}, 160},
      {R"({"status":"Downloading","id":"b","progressDetail":{"current":-1}})", PullPhase{"downloading"}, 160},
      {R"({"status":"Downloading","id":"b","progressDetail":{"current":1.5}})", PullPhase{"downloading"}, 160},
      {R"({"status":"Downloading","progressDetail":{"current":500}})", PullPhase{"downloading"}, 160},
      {R"({"status":"Extracting","id":"a"})", PullPhase{"extracting"}, 160},
  };
  for (const auto& s : steps) {
    // The steps hold bare JSON; the parser is given whole lines, so the newline is added here.
    EXPECT_EQ(parse_pull_progress(state, s.line + "\n", false), s.result) << s.line;
    EXPECT_EQ(state.total, s.total) << s.line;
  }
  EXPECT_FALSE(state.finished);
  // The up-to-date text ends a pull just as a download does: it sets finished, which none of the
  // layer lines above did.
  EXPECT_EQ(parse_pull_progress(state, "{\"status\":\"Status: Image is up to date for x:1\"}\n", false),
            PullLineResult(PullPhase{"verifying"}));
  EXPECT_TRUE(state.finished);
}

// Strict mode changes what blank text means. A blank error is an incomplete reply when strict,
// while an empty one is a general registry failure when not; a blank status is malformed when
// strict and counts as pulling when not. A status that is missing altogether is malformed even
// without strict.
TEST(PullProgressTest, ErrorAndMalformedLines) {
  struct Case {
    std::string line;
    bool strict;
    PullLineResult result;
  };
  const std::vector<Case> cases = {
      {"\n", false, PullMalformed{"拉取回执格式错误"}},
      {R"({"error":"pull access denied"})", false, PullRegistryError{"仓库拒绝访问，请核对镜像访问权限"}},
      {R"({"errorDetail":{"message":"manifest unknown"}})", true,
       PullRegistryError{"镜像源未找到该标签，请核对发布状态或镜像代理"}},
      {R"({"error":"  "})", true, PullMalformed{"拉取错误回执不完整"}},
      {R"({"error":""})", false, PullRegistryError{"Engine 拉取失败，请核对本机 Docker 服务日志、镜像源和标签"}},
      {R"({"status":"  "})", true, PullMalformed{"拉取回执缺少状态"}},
      {R"({"status":"  "})", false, PullPhase{"pulling"}},
      {R"({"id":"a"})", false, PullMalformed{"拉取回执缺少状态"}},
      {R"({"status":"Downloading","id":")" + std::string(129, 'x') + R"(","progressDetail":{"current":1}})", false,
       PullMalformed{"镜像分层回执超出限制"}},
  };
  // The first case is a bare newline already, so no second one is added to it.
  for (const auto& c : cases) {
    // A fresh state for each case keeps the layers and the finished flag of one line from
    // affecting the next.
    PullProgressState state;
    EXPECT_EQ(parse_pull_progress(state, c.line + (c.line == "\n" ? "" : "\n"), c.strict), c.result) << c.line;
  }
}

// The first text contains both a denial and "not found"; the denial wins, and its capitals do not
// matter. The second contains "manifest" but is reported as a missing platform, not as a missing
// tag.
TEST(PullProgressTest, RegistryErrorWordsInOrder) {
  EXPECT_EQ(map_registry_error("UNAUTHORIZED: not found"), "仓库拒绝访问，请核对镜像访问权限");
  EXPECT_EQ(map_registry_error("no matching manifest for linux/amd64"), "仓库未提供匹配 linux/amd64 的镜像");
  EXPECT_EQ(map_registry_error("dial tcp: i/o timeout"), "镜像源连接或 TLS 校验失败，请检查网络和加速器后重试");
}

TEST(EnginePlatformTest, InfoAcceptsX86_64ButImageCheckDoesNot) {
  // The result is true when there is something to refuse, so EXPECT_FALSE means that the Engine
  // was accepted.
  EXPECT_FALSE(read_info_platform(parse(R"({"ID":"E","OSType":"linux","Architecture":"x86_64"})"), "E"));
  EXPECT_TRUE(read_info_platform(parse(R"({"ID":"E","OSType":"linux","Architecture":"arm64"})"), "E"));
  // The platform is linux on amd64 here; what differs is the ID, F against the expected E.
  EXPECT_TRUE(read_info_platform(parse(R"({"ID":"F","OSType":"linux","Architecture":"amd64"})"), "E"));
}

TEST(PullResultTest, AlreadyInstalledAndUpdated) {
  const json::Value after = parse(R"({"digests":[],"id":")" + kId + R"(","platform":"linux/amd64","reference":"x:1"})");
  // A copy, so that changing its id further down leaves the after record alone.
  json::Value before = after;
  // Without a record from before the pull, both flags are false: a first install is not an update.
  // The dump has its keys in alphabetical order, and the comparison is on the exact text.
  EXPECT_EQ(serialize_pull_result(after, std::nullopt).dump(),
            R"({"alreadyInstalled":false,"digests":[],"id":")" + kId +
                R"(","platform":"linux/amd64","reference":"x:1","updated":false})");
  EXPECT_EQ(serialize_pull_result(after, before)["updated"], false);
  // Only the id decides about updated. The same reference with another id gives updated and
  // alreadyInstalled together.
  before["id"] = kOtherId;
  EXPECT_EQ(serialize_pull_result(after, before)["updated"], true);
  EXPECT_EQ(serialize_pull_result(after, before)["alreadyInstalled"], true);
}

// The request keeps the short reference as a user would type it; the tests pass the full form
// separately as the verified tag.
RemoveRequest removal(std::string reference = "nginx:1") { return RemoveRequest{std::move(reference), "E", kId}; }

// An instance can name the image by tag, by id or by digest. A tag must normalize to the verified
// one, and a name without a tag does not match nginx:1. An id or a digest counts only while the
// verified tag is the sole one, because with nginx:2 present it still leads to the image after
// nginx:1 is gone.
TEST(RemovalChecksTest, InstanceReferencesToTheImage) {
  const std::string verified = "docker.io/library/nginx:1";
  const json::Value inspect =
      parse(R"({"RepoDigests":["nginx@sha256:)" + std::string(64, 'c') + R"("]})");
  const std::vector<std::string> only{verified};
  const std::vector<std::string> two{verified, "docker.io/library/nginx:2"};
  struct Case {
    std::string image;
    // Points at one of the two lists above, which outlive the cases.
    const std::vector<std::string>* tags;
    bool refers;
  };
  const std::vector<Case> cases = {
      {"nginx:1", &only, true},
      {"library/nginx:1", &only, true},
      {"nginx:2", &only, false},
      {"nginx", &only, false},
      {"aaaa", &only, true},                 // a shortened image id
      {"sha256:aaaa", &only, true},
      {"aaaa", &two, false},                 // the id names more than this tag
      {"nginx@sha256:" + std::string(64, 'c'), &only, true},
      {"nginx@sha256:" + std::string(64, 'c'), &two, false},  // another tag keeps the repository
      {"nginx@sha256:" + std::string(64, 'd'), &only, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_verified_tag({c.image}, removal(), verified, inspect, *c.tags), c.refers) << c.image;
  }
}

// The reply has to name the requested tag as untagged. A Deleted entry is accepted only with the
// expected id and only if no other tags exist, since an image with another tag should have
// survived. One object with both keys, an empty list and an object in place of the list are
// refused.
TEST(RemovalChecksTest, DeleteReplyMustConfirmExactlyTheRemoval) {
  const std::string verified = "docker.io/library/nginx:1";
  const std::string digest = "nginx@sha256:" + std::string(64, 'c');
  struct Case {
    std::string reply;
    bool other_tags;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"([{"Untagged":"nginx:1"}])", true, true},
      {R"([{"Untagged":"nginx:1"},{"Untagged":")" + digest + R"("},{"Deleted":")" + kId + R"("}])", false, true},
      {R"([{"Untagged":"nginx:1"},{"Deleted":")" + kId + R"("}])", true, false},
      {R"([{"Untagged":"nginx:1"},{"Deleted":")" + kOtherId + R"("}])", false, false},
      {R"([{"Untagged":"nginx:2"}])", true, false},
      {R"([{"Deleted":")" + kId + R"("}])", false, false},
      {R"([{"Untagged":"nginx:1","Deleted":")" + kId + R"("}])", false, false},
      {R"([])", false, false},
      {R"({"Untagged":"nginx:1"})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_image_removal_reply(parse(c.reply), removal(), verified, c.other_tags), c.accepted) << c.reply;
  }
}

TEST(RemovalChecksTest, ListsOfTheEngine) {
  // Tags come back in full form: nginx:1 gains the default registry and library, while a name with
  // its own registry host and port stays as it is.
  EXPECT_EQ(read_repo_tags(parse(R"({"RepoTags":["nginx:1","127.0.0.1:5000/a/b:c"]})")).value(),
            (std::vector<std::string>{"docker.io/library/nginx:1", "127.0.0.1:5000/a/b:c"}));
  EXPECT_FALSE(read_repo_tags(parse(R"({"RepoTags":null})")).has_value());
  // A tag list with one entry that has no tag is refused as a whole.
  EXPECT_FALSE(read_repo_tags(parse(R"({"RepoTags":["nginx"]})")).has_value());
  // There are two layers of result: no value means the list could not be judged, and the bool
  // inside says whether a container uses the image. The id "abc" is therefore an error and not a
  // "no", which would let a removal go ahead.
  EXPECT_TRUE(read_container_image_ids(parse(R"([{"ImageID":")" + kId + R"("}])"), kId).value());
  EXPECT_FALSE(read_container_image_ids(parse(R"([])"), kId).value());
  EXPECT_FALSE(read_container_image_ids(parse(R"([{"ImageID":"abc"}])"), kId).has_value());
  // An empty first list passes, as nothing in it can be missing from the second.
  EXPECT_TRUE(all_listed_in({}, {"a"}));
  EXPECT_FALSE(all_listed_in({"a", "b"}, {"a"}));
}

}  // namespace
}  // namespace vantreel::engine
