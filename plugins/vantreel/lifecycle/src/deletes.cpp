// The deletes once admission handed them to the executor: the container
// removed after the mount-ownership checks (deleteOwned), the journal
// directories of the instance's recorded runs cleaned first (deleteOwned),
// and the Entry removed last (the admission saves it with the result).
#include <string>

#include <fmt/format.h>

#include "branches.hpp"
#include "unrecorded.hpp"
#include "vantreel/lifecycle/recorded_container.hpp"
#include "vantreel/operations/admission.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/records/action_params.hpp"

namespace vantreel::lifecycle {

using reconcile::RemovableContainer;
using reconcile::is_container_settled_stopped;
using reconcile::unrecorded_container_refusal;

using operations::ExecutorCall;
using operations::cleanup_terminal_directory;
using operations::instance_deleted_result;
using operations::kKeepDataWithBinding;

namespace {

namespace asio = boost::asio;
using core::json::Value;

constexpr std::string_view kOwnedNoContainer = "找不到曾登记的原容器，无法核实挂载和数据清理结果";
constexpr std::string_view kOwnedNotStopped = "只允许清理已确认停止的 Docker 实例";
constexpr std::string_view kNoMountList = "Engine 未提供挂载清单，不能确认全部 Docker 数据的归属";
constexpr std::string_view kForeignMount = "容器挂载 {} 的数据归属无法核实；未删除容器或实例";
constexpr std::string_view kRemovalAfterCleanup = "已清理 {} 个插件终端目录；容器尚待核对：{}";

// The first mount whose type is neither "bind" nor "tmpfs".
const engine::InspectMount* first_foreign_mount(const std::vector<engine::InspectMount>& mounts) {
  // For mounts of type bind, volume and tmpfs, in that order, the volume is returned. Null means
  // that no mount stands in the way, which is also the result for an empty list.
  for (const auto& mount : mounts) {
    if (mount.type != "bind" && mount.type != "tmpfs") return &mount;
  }
  return nullptr;
}

// The mount-ownership checks of deleteOwned on the container it removes.
ActionResult<void> check_owned_container(const engine::InspectedContainer& c) {
  if (!is_container_settled_stopped(c)) return std::unexpected(ActionError::invalid(std::string(kOwnedNotStopped)));
  // A missing list is not an empty one: an empty list passes, but without a list nothing shows
  // whose data the container holds.
  if (!c.mounts) return std::unexpected(ActionError::unknown(std::string(kNoMountList)));
  if (const auto* foreign = first_foreign_mount(*c.mounts)) {
    // A mount without a source leaves the place in the message blank.
    return std::unexpected(
        ActionError::unavailable(fmt::format(fmt::runtime(kForeignMount), foreign->source.value_or(""))));
  }
  return {};
}

// The refusals decided here come before the cleanup, and each failure returns before the erase, so
// the Entry is still there after a delete that stopped halfway.
asio::awaitable<ActionResult<Value>> delete_owned(ExecutorCall& call) {
  const core::Uuid id = call.request.instance_id;
  const bool bound = call.data.instances.at(id).binding.has_value();
  // The binding says that a container was recorded; without that container its mounts cannot be
  // checked, so nothing is cleaned.
  if (!call.container && bound) co_return std::unexpected(ActionError::unknown(std::string(kOwnedNoContainer)));
  // Without a binding, an unrecorded container is looked for before
  // anything is cleaned, so that a refusal removes nothing.
  std::optional<RemovableContainer> unrecorded;
  if (!bound) {
    auto found = co_await find_call_unrecorded(call);
    if (!found) co_return std::unexpected(std::move(found.error()));
    unrecorded = std::move(*found);
  }
  // Points into `call.container` or `unrecorded`, which both outlive its use. Null means there is
  // no container, and only the directories and the Entry go.
  const engine::InspectedContainer* container =
      call.container ? &*call.container : (unrecorded ? &unrecorded->container : nullptr);
  if (container) {
    auto checked = check_owned_container(*container);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto cleaned = co_await cleanup_terminal_directory(id, call.context.paths, call.data);
  if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
  const std::uint64_t removed = *cleaned;
  if (container) {
    ActionResult<void> deleted;
    if (unrecorded) {
      deleted = co_await remove_unrecorded_container(call, *unrecorded, true);
    } else {
      deleted = co_await delete_own_stopped_container(*call.container, call.context, call.lock, call.data,
                                                      call.client, call.task_id, id, true);
    }
    if (!deleted) {
      ActionError e = std::move(deleted.error());
      // The directories are gone by now, so the message says how many, for example 3, before
      // giving the reason. Only the text changes; the rest of the error stays as it was.
      e.message = fmt::format(fmt::runtime(kRemovalAfterCleanup), removed, e.message);
      co_return std::unexpected(std::move(e));
    }
  }
  // `id` is a copy, so it can still be used for the answer after the Entry is gone.
  call.data.instances.erase(id);
  co_return delete_result(id, container != nullptr, removed);
}

}  // namespace

asio::awaitable<ActionResult<Value>> delete_branch(ExecutorCall& call) {
  const core::Uuid id = call.request.instance_id;
  if (call.kind == OperationKind::DeleteOwned) co_return co_await delete_owned(call);
  const bool bound = call.data.instances.at(id).binding.has_value();
  // Refused before any lookup or removal, so below this point a DeleteKeepData has no binding.
  if (call.kind == OperationKind::DeleteKeepData && bound) {
    co_return std::unexpected(ActionError::unavailable(std::string(kKeepDataWithBinding)));
  }
  if (!bound) {
    // An instance without a binding may still have a container that was never recorded. Delete
    // removes it, DeleteKeepData refuses and names its id, and if none is found only the Entry
    // goes.
    auto unrecorded = co_await find_call_unrecorded(call);
    if (!unrecorded) co_return std::unexpected(std::move(unrecorded.error()));
    if (*unrecorded && call.kind == OperationKind::DeleteKeepData) {
      co_return std::unexpected(unrecorded_container_refusal({(*unrecorded)->container.id}));
    }
    if (*unrecorded) {
      auto deleted = co_await remove_unrecorded_container(call, **unrecorded, true);
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
  } else if (call.kind == OperationKind::Delete && call.container) {
    // A Delete with a binding but no container at hand skips this step and just loses its Entry,
    // where delete_owned would refuse with kOwnedNoContainer.
    auto deleted = co_await delete_own_stopped_container(*call.container, call.context, call.lock, call.data,
                                                         call.client, call.task_id, id, true);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  // Reached only when no container had to be removed or its removal succeeded.
  call.data.instances.erase(id);
  co_return instance_deleted_result(id);
}

}  // namespace vantreel::lifecycle
