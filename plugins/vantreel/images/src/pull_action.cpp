// image.pull: preconditions, the tag lock, the Engine binding, the platform
// and the local image before, the streamed pull, and the checks after it.
#include <fmt/format.h>

#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/image_reference.hpp"
#include "vantreel/engine/images/pull.hpp"
#include "vantreel/images/actions.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"

namespace vantreel::images {

namespace json = core::json;
using engine::DockerError;
using engine::DockerErrorKind;

// An Uncertain error may have left its mark on the Engine, so it must reach the caller as unknown
// and not as a refusal. The other kinds go through the shared Engine wrapper.
ActionError pull_action_error(DockerError error) {
  if (error.kind() == DockerErrorKind::Uncertain) return ActionError::unknown(engine::to_string(error));
  return engine::wrap_engine_error(std::move(error));
}

namespace {

// Only a JSON true counts. A missing key, null, 1 or "true" all give false, so a platform that was
// not clearly confirmed is refused.
bool linux_amd64(const json::Value& status) {
  auto it = status.find("linuxAmd64");
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

engine::PullProgressSink progress_sink(ombrel::TaskHandle tasks, std::string task_id) {
  // The handle and the task id are moved into the closure, so the sink does not depend on this
  // call's arguments once it has been handed to the stream.
  return [tasks = std::move(tasks), task_id = std::move(task_id)](const engine::PullProgressReport& report) {
    ombrel::TaskProgress progress;
    progress.phase = std::string(report.phase);
    progress.bytes_transferred = report.bytes_transferred;
    // Best effort: a report that cannot be delivered is dropped.
    (void)ombrel::report_task_progress(tasks, task_id, std::move(progress));
  };
}

// Steps from the Engine checks on; every failure is an Engine error.
ombrel::Async<engine::EngineResult<json::Value>> pull_on_engine(const engine::EngineClient& client,
                                                                const engine::PullRequest& pull,
                                                                const std::optional<std::string>& task_id,
                                                                const ombrel::TaskHandle& tasks) {
  const auto reference = engine::parse_image_reference(pull.reference);
  if (!reference) {
    co_return std::unexpected(DockerError::invalid("请提供带明确标签的仓库引用，不接受 URL、查询参数或缺失标签"));
  }
  // Owned copies, as both are moved into the stream call below; the inspections before and after
  // it go on using pull.reference.
  std::string repository(reference->repository);
  std::string tag(reference->tag);

  auto status = co_await engine::check_engine_platform(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!linux_amd64(*status)) co_return std::unexpected(DockerError::protocol("未确认 Engine 支持本机 linux/amd64"));

  // Two levels of result: an error means the inspection failed, an empty optional that the tag is
  // not on the Engine. The value is kept to the end, because the answer is built from the state
  // before as well as after.
  auto before = co_await engine::inspect_image_checked(client, pull.reference);
  if (!before) co_return std::unexpected(std::move(before.error()));
  if (pull.update && !before->has_value()) {
    co_return std::unexpected(DockerError::protocol("[IMAGE_MISSING] 更新前未找到目标标签，请刷新后选择安装"));
  }
  if (!pull.update && before->has_value()) {
    // A copy, because the same call also takes *before; moving the value out would hand it an
    // emptied "before".
    json::Value installed = **before;
    co_return engine::serialize_pull_result(std::move(installed), *before);
  }
  if (!pull.update) {
    // An install confirms the Engine's identity once more just before the pull.
    auto same = co_await engine::check_engine_identity(client);
    if (!same) co_return std::unexpected(std::move(same.error()));
  }

  // Checked this late on purpose of order: an image already installed is answered above without a
  // task, and only a real pull needs one.
  if (!task_id) co_return std::unexpected(DockerError::invalid(std::string(kPullNoTask)));
  engine::PullProgressSink sink = progress_sink(tasks, *task_id);
  auto pulled = co_await engine::pull_image_stream(client, pull, std::move(repository), std::move(tag), std::move(sink));
  // Passed on with its kind unchanged, so that pull_action_error can still tell an uncertain pull
  // from a refused one.
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));

  auto same_after = co_await engine::check_engine_identity(client);
  // From here on the pull has run, so each failed check is reported as uncertain whatever its own
  // kind was: the local image may already have changed.
  if (!same_after) co_return std::unexpected(DockerError::uncertain("拉取后无法核对原 Engine，请检查服务后刷新"));
  auto after = co_await engine::inspect_image_checked(client, pull.reference);
  if (!after) {
    co_return std::unexpected(
        DockerError::uncertain(fmt::format("拉取后核对失败：{}，请刷新后处理", engine::to_string(after.error()))));
  }
  if (!after->has_value()) co_return std::unexpected(DockerError::uncertain("拉取完成后未找到准确标签，请核对本机镜像"));
  // For an update the platform is confirmed a second time, and a failed query and a wrong platform
  // end in the same uncertain answer.
  if (pull.update) {
    auto platform = co_await engine::check_engine_platform(client);
    if (!platform || !linux_amd64(*platform)) {
      co_return std::unexpected(DockerError::uncertain("更新后无法核对原 Engine 和平台，请先查询原任务并刷新镜像"));
    }
  }
  co_return engine::serialize_pull_result(std::move(**after), *before);
}

}  // namespace

// The parameters are taken by value, so they live in the coroutine frame across every co_await;
// pull_on_engine gets references into this frame, which stays alive while it is awaited.
ombrel::Async<ActionResult<Value>> pull_image(std::shared_ptr<DockerContext> context, Pull params,
                                              std::optional<std::string> task_id, ombrel::TaskHandle tasks) {
  const engine::PullRequest request{std::move(params.reference), params.update, std::move(params.engine_id)};
  if (auto refused = engine::check_pull_preconditions(request)) {
    co_return std::unexpected(ActionError::invalid(*refused));
  }
  // Held until the coroutine ends, through the pull and the checks after it. remove_image takes
  // the same lock for its reference, so the two cannot overlap on one tag.
  auto lock = engine::acquire_pull_lock(context->paths.state_dir, request.reference);
  if (!lock) co_return std::unexpected(ActionError::unavailable(std::string(kPullBusy)));

  // The ledger is only read, for its Engine binding.
  std::optional<EngineBinding> binding;
  {
    auto data = co_await read_state_snapshot(context->paths.data_dir);
    if (!data) co_return std::unexpected(std::move(data.error()));
    // Only the binding is copied out; the snapshot goes at the end of this block and is not kept
    // through a long pull.
    binding = (*data)->engine;
  }
  auto client = co_await check_owner_socket_binding(*context, binding);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The Engine id is optional here: without one, the bound Engine is accepted as it is.
  if (request.engine_id && *request.engine_id != client->engine_id) {
    co_return std::unexpected(ActionError::unavailable(std::string(engine::kImageEngineChanged)));
  }

  auto result = co_await pull_on_engine(client->client, request, task_id, tasks);
  if (!result) co_return std::unexpected(pull_action_error(std::move(result.error())));
  co_return std::move(*result);
}

}  // namespace vantreel::images
