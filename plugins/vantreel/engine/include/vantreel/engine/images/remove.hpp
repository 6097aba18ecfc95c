// Image removal: the checks that run on one Engine connection before the
// delete request, the rule that decides whether an instance definition
// refers to the image, the check of the Engine's delete reply, and the
// removal exchange that proves afterwards what happened. The delete is sent
// at most once; an outcome it cannot prove is Uncertain.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::engine {

inline constexpr std::string_view kImageUnavailable =
    "[IMAGE_UNAVAILABLE] 未能核实镜像或容器清单，未移除，请检查 Engine 后刷新";
inline constexpr std::string_view kImageMissing = "[IMAGE_MISSING] 未找到准确镜像标签，请刷新列表";
inline constexpr std::string_view kImageChanged = "[IMAGE_CHANGED] 镜像标签或 ID 已变化，请刷新后重新确认";
inline constexpr std::string_view kImageInUse = "[IMAGE_IN_USE] 仍有实例配置或容器引用目标镜像，未移除";
inline constexpr std::string_view kImageOutcomeUnknown =
    "[IMAGE_OUTCOME_UNKNOWN] 未确认标签移除结果，请核对原任务与镜像清单，不要重发";

inline constexpr std::chrono::seconds kRemoveTimeout{60};

// The tag to remove, the Engine and the image id the caller saw.
struct RemoveRequest {
  std::string reference;
  std::string engine_id;
  std::string expected_image_id;
};

// The image's RepoTags in full form; Protocol kImageUnavailable when it is
// not an array of tagged references.
EngineResult<std::vector<std::string>> read_repo_tags(const core::json::Value& inspect);
// Whether a container of the list was made from `image_id`; Protocol
// kImageUnavailable for an entry without a full ImageID.
EngineResult<bool> read_container_image_ids(const core::json::Value& containers, std::string_view image_id);
// Whether one of the configured image references of the instances refers to
// the image: by its tag, by its id when the tag is its only one, or by a
// digest of its repository when no other tag shares that repository.
bool match_verified_tag(const std::vector<std::string>& instance_images, const RemoveRequest& remove,
                        std::string_view verified_tag, const core::json::Value& inspect,
                        const std::vector<std::string>& image_tags);
// Whether a 200 delete reply confirms exactly the untagging (and, without
// other tags, the deletion) that was asked for.
bool check_image_removal_reply(const core::json::Value& reply, const RemoveRequest& remove, std::string_view verified_tag,
                               bool other_tags_exist);
// Every text of `items` occurs in `among`.
bool all_listed_in(const std::vector<std::string>& items, const std::vector<std::string>& among);

// The removal result {engineId, id, reference, removed: true}.
core::json::Value removal_result(const RemoveRequest& remove);

// The whole removal on one connection under a 60 s deadline: checks (within
// the client's request timeout), DELETE, and the lookups that prove it.
// `instance_images` are the image references of the ledger's instances.
boost::asio::awaitable<EngineResult<core::json::Value>> remove_image(const EngineClient& client, const RemoveRequest& remove,
                                                                     std::vector<std::string> instance_images);
boost::asio::awaitable<EngineResult<core::json::Value>> remove_image_within(
    const EngineClient& client, const RemoveRequest& remove, std::vector<std::string> instance_images,
    std::chrono::nanoseconds timeout);

}  // namespace vantreel::engine
