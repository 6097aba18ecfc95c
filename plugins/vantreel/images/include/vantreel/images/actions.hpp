// The image actions: image.pull (install or update one tag, with progress
// for the call's host task), image.remove (untag one verified image) and
// image.list (the Engine's images).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ombrel/async.hpp"
#include "ombrel/tasks.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/state/action_row.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/action_params.hpp"

namespace vantreel::images {

// image.pull: a host task (progress goes to it); image.remove: a host task;
// image.list: an ordinary call without parameters.
extern const ActionRow kImagePullAction;
extern const ActionRow kImageRemoveAction;
extern const ActionRow kImageListAction;

inline constexpr std::string_view kPullBusy = "[IMAGE_BUSY] 已有拉取任务或无法加锁，请先查询原任务";
inline constexpr std::string_view kPullNoTask = "缺少宿主拉取任务";
inline constexpr std::string_view kRemoveForm = "移除需要明确镜像标签和完整的 sha256 镜像 ID";
inline constexpr std::string_view kRemoveEngineForm = "移除需要有效的 Engine 标识，请重新探测后再试";
inline constexpr std::string_view kRemoveTagBusy = "[IMAGE_BUSY] 同标签有在途维护或锁不可用，请先查询原任务";
inline constexpr std::string_view kRemoveLedgerBusy = "[IMAGE_BUSY] Docker 实例操作在途或锁不可用，请先查询原任务";

// `task_id` is the call's host task; progress goes to it through `tasks`.
ombrel::Async<ActionResult<Value>> pull_image(std::shared_ptr<DockerContext> context, Pull pull,
                                              std::optional<std::string> task_id, ombrel::TaskHandle tasks);

ombrel::Async<ActionResult<Value>> remove_image(std::shared_ptr<DockerContext> context, Remove remove);

ombrel::Async<ActionResult<Value>> list_images(std::shared_ptr<DockerContext> context);

// The action errors of the Engine errors of a pull: Uncertain is Unknown
// with its display text, everything else Unavailable "Docker Engine：…".
ActionError pull_action_error(engine::DockerError error);
// The action errors of the removal exchange.
ActionError remove_action_error(engine::DockerError error);

}  // namespace vantreel::images
