// The image list result and the conversions of the image actions' Engine
// errors.
#include <gtest/gtest.h>

#include "vantreel/engine/images/remove.hpp"
#include "vantreel/images/actions.hpp"
#include "vantreel/images/image_list.hpp"

namespace vantreel::images {
namespace {

using engine::DockerError;

// A well-formed digest: the prefix and 64 lowercase hex digits.
const std::string kId = "sha256:" + std::string(64, 'a');

TEST(ImageListTest, EntriesInOrderAndAnyBadIdFailsTheWholeList) {
  // Three entries with the same id, differing in their tags: two tags, null, and no RepoTags key
  // at all. The Size of the first must not appear in the output.
  auto entries = read_image_list(R"([{"Id":")" + kId + R"(","RepoTags":["a:1","b:2"],"Size":1},)"
                                 R"({"Id":")" + kId + R"(","RepoTags":null},{"Id":")" + kId + R"("}])");
  ASSERT_TRUE(entries) << entries.error();
  std::vector<Value> out;
  image_list_entries_to_json(std::move(*entries), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(core::json::dump_compact(out[0]), R"({"id":")" + kId + R"(","tags":["a:1","b:2"]})");
  // Null tags become an empty array, so a reader of the list finds an array for an untagged image
  // too.
  EXPECT_EQ(core::json::dump_compact(out[1]), R"({"id":")" + kId + R"(","tags":[]})");

  // The first entry is good and the second has a short, uppercase digest. No partial list is
  // returned: the error replaces both.
  auto bad = read_image_list(R"([{"Id":")" + kId + R"(","RepoTags":[]},{"Id":"sha256:ABC","RepoTags":[]}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), DockerError::protocol(std::string(kBadListedImageId)));
  std::vector<Value> none;
  // An empty list is a success that adds nothing, not an error.
  image_list_entries_to_json(read_image_list("[]").value(), none);
  EXPECT_TRUE(none.empty());
}

// The same kinds of error end differently: a pull keeps the Engine's text behind a prefix, while a
// removal puts a fixed text in place of most.
TEST(ImageErrorsTest, PullAndRemovalConversions) {
  EXPECT_EQ(pull_action_error(DockerError::uncertain("x")),
            ActionError::unknown("Docker 请求已尝试派发，结果未知：x"));
  EXPECT_EQ(pull_action_error(DockerError::connect("x")), ActionError::unavailable("Docker Engine：Docker 请求未派发：x"));

  EXPECT_EQ(remove_action_error(DockerError::uncertain("等待 Engine HTTP 回执超时")),
            ActionError::unknown(std::string(engine::kImageOutcomeUnknown)));
  // The one kind whose message goes through a removal unchanged.
  EXPECT_EQ(remove_action_error(DockerError::protocol(std::string(engine::kImageChanged))),
            ActionError::unavailable(std::string(engine::kImageChanged)));
  // Three kinds with different messages, and none of "c", "i" or "h" may show in the answer.
  for (const auto& e : {DockerError::connect("c"), DockerError::invalid("i"), DockerError::http(500, "h")}) {
    EXPECT_EQ(remove_action_error(e), ActionError::unavailable(std::string(engine::kImageUnavailable)));
  }
}

}  // namespace
}  // namespace vantreel::images
