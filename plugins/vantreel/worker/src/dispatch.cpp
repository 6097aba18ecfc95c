#include "vantreel/worker/dispatch.hpp"

#include <algorithm>
#include <array>

#include "vantreel/worker/catalogue.hpp"

namespace vantreel {
namespace {

ActionReply fail(ActionError error) { co_return std::unexpected(std::move(error)); }

// A route that reads its record with `Reader` and hands it to `Handler`.
template <auto Reader, auto Handler>
ActionReply route(ActionEnv& env, Value input) {
  auto params = Reader(input);
  if (!params) return fail(std::move(params.error()));
  return Handler(env, std::move(*params));
}

template <OperationKind Kind>
ActionReply lifecycle_route(ActionEnv& env, Value input) {
  if (!env.task_id) return fail(ActionError::invalid(std::string(kMissingTaskId)));
  auto request = read_stop_target(Kind, input);
  if (!request) return fail(std::move(request.error()));
  if (auto checked = check_lifecycle_request(Kind, *request); !checked) return fail(std::move(checked.error()));
  return handle_lifecycle_task(env, Kind, std::move(*request));
}

ActionReply force_stop_route(ActionEnv& env, Value input) {
  auto target = read_target_params(input);
  if (!target) return fail(std::move(target.error()));
  if (!target->run_id) return fail(ActionError::invalid(std::string(kMissingRunId)));
  return handle_instance_force_stop(env, std::move(*target));
}

ActionReply events_save_route(ActionEnv& env, Value input) {
  auto normalised = read_event_policy_numbers(std::move(input));
  if (!normalised) return fail(std::move(normalised.error()));
  auto params = read_events_save_params(*normalised);
  if (!params) return fail(std::move(params.error()));
  return handle_instance_events_save(env, std::move(*params));
}

constexpr std::array<ActionRoute, 19> kRoutes{{
    {"instance.list", route<read_empty_params, handle_instance_list>},
    {"instance.get", route<read_key_params, handle_instance_get>},
    {"instance.events.get", route<read_key_params, handle_instance_events_get>},
    {"instance.events.save", events_save_route},
    {"instance.save", route<read_save_params, handle_instance_save>},
    {"instance.delete", lifecycle_route<OperationKind::Delete>},
    {"instance.start", lifecycle_route<OperationKind::Start>},
    {"instance.stop", lifecycle_route<OperationKind::Stop>},
    {"instance.kill", lifecycle_route<OperationKind::Kill>},
    {"instance.forceStop", force_stop_route},
    {"instance.restart", lifecycle_route<OperationKind::Restart>},
    {"instance.deleteKeepData", lifecycle_route<OperationKind::DeleteKeepData>},
    {"instance.deleteOwned", lifecycle_route<OperationKind::DeleteOwned>},
    {"instance.resources.get", route<read_resource_query, handle_instance_resources_get>},
    {"instance.operation", route<read_task_params, handle_instance_operation>},
    {"engine.probe", route<read_empty_params, handle_engine_probe>},
    {"image.pull", route<read_image_pull_params, handle_image_pull>},
    {"image.remove", route<read_image_remove_params, handle_image_remove>},
    {"image.list", route<read_empty_params, handle_image_list>},
}};

}  // namespace

std::span<const ActionRoute> action_routes() { return kRoutes; }

bool is_host_task_action(std::string_view action) {
  return std::find(kAsyncActions.begin(), kAsyncActions.end(), action) != kAsyncActions.end();
}

ombrel::Async<ActionResult<Value>> dispatch_action(ActionEnv env, std::string action, Value input,
                                                   std::span<const ActionRoute> routes) {
  if (is_host_task_action(action) != env.task_id.has_value()) {
    co_return std::unexpected(ActionError::invalid(std::string(kHostTaskRule)));
  }
  const auto found = std::find_if(routes.begin(), routes.end(), [&](const ActionRoute& r) { return r.name == action; });
  if (found == routes.end()) co_return std::unexpected(ActionError::missing(std::string(kUnknownAction)));
  auto result = co_await found->run(env, std::move(input));
  if (!result) co_return result;
  if (!result->is_object()) co_return std::unexpected(ActionError::internal(std::string(kReceiptNotObject)));
  co_return result;
}

ombrel::ErrorCode error_code_for(ActionErrorKind kind) {
  // The kit's code of the same name as the kind's host code.
  const auto& names = core::json::UnitEnum<ombrel::ErrorCode>::names;
  const auto found = std::find(names.begin(), names.end(), error_code_of(kind));
  if (found == names.end()) return ombrel::ErrorCode::Internal;
  return static_cast<ombrel::ErrorCode>(found - names.begin());
}

ombrel::Async<ombrel::CallOutcome> run_action_task(std::shared_ptr<const WorkerCell> cell, ombrel::CallContext call) {
  auto context = cell->get();
  if (!context) {
    co_return std::unexpected(
        ombrel::CallFailure{ombrel::ErrorCode::Unavailable, std::string(kWorkerNotInitialised)});
  }
  ActionEnv env{std::move(context), call.request_id, std::move(call.task_id), std::move(call.tasks)};
  auto result = co_await dispatch_action(std::move(env), std::move(call.action), std::move(call.input));
  if (!result) co_return std::unexpected(ombrel::CallFailure{error_code_for(result.error().kind),
                                                             std::move(result.error().message)});
  co_return std::move(*result);
}

}  // namespace vantreel
