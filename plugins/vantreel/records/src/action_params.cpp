/*
 * Turns the JSON parameters of host actions into typed records and reports refused input as an
 * invalid-argument ActionError. The plain readers only call read_params; the save, event-policy,
 * force-stop and lifecycle readers add checks before or after it. Lifecycle input goes through
 * read_lifecycle_input, which first shapes it by operation kind into one LifecycleRequest and then
 * checks ids and stop input. delete_result works the other way and builds the answer to a
 * deletion.
 */
#include "vantreel/records/action_params.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace vantreel {
namespace {

constexpr std::string_view kParamsFault = "Docker 参数无效：{}";
constexpr std::string_view kCreateIdFault = "createId 必须为 UUID 字符串且不能与 instanceId 同时提交";
constexpr std::string_view kExpectedIdFault = "预期 Engine 和镜像 ID 必须为字符串";
constexpr std::string_view kTargetMismatch = "实例及运行代次参数不匹配";
constexpr std::string_view kStopInputFault =
    "Docker 停止命令不能包含空字符，UTF-8 编码后不能超过 4096 字节；未发送输入";
constexpr std::size_t kStopInputMaxBytes = 4096;

// Reads the record by its declarative table; the reader's own message fills the one placeholder of
// kParamsFault, so the caller sees which member was refused.
template <class T>
ActionResult<T> read_params(const Value& input) {
  auto record = core::json::read_value<T>(input);
  if (!record) return std::unexpected(ActionError::invalid(fmt::format(fmt::runtime(kParamsFault), record.error())));
  return std::move(*record);
}

}  // namespace

ActionResult<Empty> read_empty_params(const Value& input) { return read_params<Empty>(input); }
ActionResult<Key> read_key_params(const Value& input) { return read_params<Key>(input); }
ActionResult<Target> read_target_params(const Value& input) { return read_params<Target>(input); }
ActionResult<Task> read_task_params(const Value& input) { return read_params<Task>(input); }
ActionResult<EventsSave> read_events_save_params(const Value& input) { return read_params<EventsSave>(input); }
ActionResult<ResourceQuery> read_resource_query(const Value& input) { return read_params<ResourceQuery>(input); }
ActionResult<Pull> read_image_pull_params(const Value& input) { return read_params<Pull>(input); }
ActionResult<Remove> read_image_remove_params(const Value& input) { return read_params<Remove>(input); }

// The checks on the raw object come before the record is read so that these members get their own
// messages instead of the general one. A null createId is refused, and an instanceId key beside
// createId is a conflict whatever its value. Only the string type is tested here, not the UUID
// form. Input that is not an object goes straight to read_params.
ActionResult<Save> read_save_params(const Value& input) {
  if (input.is_object()) {
    const auto create_id = input.find("createId");
    if (create_id != input.end() && (!create_id->is_string() || input.contains("instanceId"))) {
      return std::unexpected(ActionError::invalid(std::string(kCreateIdFault)));
    }
    for (const char* key : {"expectedEngineId", "expectedImageId"}) {
      const auto member = input.find(key);
      if (member != input.end() && !member->is_string()) {
        return std::unexpected(ActionError::invalid(std::string(kExpectedIdFault)));
      }
    }
  }
  return read_params<Save>(input);
}

// Chooses the parameter record by kind: a target for kill and restart, a target with console input
// for stop, and a bare key for the rest. The result is not yet checked; a missing run id passes
// here and is refused by check_lifecycle_request.
ActionResult<LifecycleRequest> read_stop_target(OperationKind kind, const Value& input) {
  switch (kind) {
    case OperationKind::Kill:
    case OperationKind::Restart: {
      auto target = read_target_params(input);
      if (!target) return std::unexpected(std::move(target.error()));
      return LifecycleRequest{target->instance_id, target->run_id, {}};
    }
    case OperationKind::Stop: {
      auto target = read_params<StopTarget>(input);
      if (!target) return std::unexpected(std::move(target.error()));
      return LifecycleRequest{target->instance_id, target->run_id, std::move(target->stop_input)};
    }
    case OperationKind::Start:
    case OperationKind::Delete:
    case OperationKind::DeleteKeepData:
    case OperationKind::DeleteOwned:
      break;
  }
  auto key = read_key_params(input);
  if (!key) return std::unexpected(std::move(key.error()));
  return LifecycleRequest{key->instance_id, std::nullopt, {}};
}

// Works on its own copy of the input and rewrites the four policy numbers as unsigned integers, so
// 5.0 becomes 5 before the record is read. A member that is absent is skipped, but one that is
// present as null or text is refused.
ActionResult<Value> read_event_policy_numbers(Value input) {
  static constexpr std::string_view kPointers[] = {
      "/events/crashRestart/delaySeconds",
      "/events/crashRestart/maxRetries",
      "/events/crashRestart/stableWindowSeconds",
      "/events/autoStart/delaySeconds",
  };
  for (std::string_view pointer : kPointers) {
    // Every level is an object member: walk it by hand so that a level of
    // another type simply means "not there".
    Value* at = &input;
    std::string_view rest = pointer.substr(1);
    while (at != nullptr) {
      const auto slash = rest.find('/');
      // On the last name slash is npos, so substr takes the whole rest.
      const std::string name(rest.substr(0, slash));
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      auto member = at->find(name);
      at = member == at->end() ? nullptr : &*member;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (at == nullptr) continue;
    double d = 0;
    bool number = true;
    if (at->is_number_unsigned()) {
      // Large integers may round as doubles, but only above 2^53, far beyond the limit, so the
      // range test below still decides correctly: 4294967296 is exact and refused.
      d = static_cast<double>(at->get<std::uint64_t>());
    } else if (at->is_number_integer()) {
      d = static_cast<double>(at->get<std::int64_t>());
    } else if (at->is_number_float()) {
      d = at->get<double>();
    } else {
      number = false;
    }
    // The range is tested in negated form so that NaN, which fails each comparison, is refused
    // too. Passing it also makes the cast below exact.
    if (!number || !(d >= 0 && d <= 4294967295.0 && d == std::trunc(d))) {
      return std::unexpected(
          ActionError::invalid(fmt::format("事件策略字段 {} 须为非负整数且不超过 {}", pointer, 4294967295u)));
    }
    *at = static_cast<std::uint64_t>(d);
  }
  return input;
}

// The limit counts bytes, not characters: 1365 three-byte characters (4095 bytes) pass, 1366 (4098
// bytes) do not. Empty input passes.
ActionResult<void> validate_stop_input(const LifecycleRequest& request) {
  const auto& input = request.stop_input;
  if (input.size() > kStopInputMaxBytes || input.find('\0') != std::string::npos) {
    return std::unexpected(ActionError::invalid(std::string(kStopInputFault)));
  }
  return {};
}

// The run id must be present exactly for stop, kill and restart: a stop without one and a start
// with one both fail. Nil ids are refused as well.
ActionResult<void> check_lifecycle_request(OperationKind kind, const LifecycleRequest& request) {
  const bool needs_run = kind == OperationKind::Stop || kind == OperationKind::Kill || kind == OperationKind::Restart;
  if (request.instance_id.is_nil() || (request.run_id && request.run_id->is_nil()) ||
      request.run_id.has_value() != needs_run) {
    return std::unexpected(ActionError::invalid(std::string(kTargetMismatch)));
  }
  return validate_stop_input(request);
}

// Numbers are normalised first, since the record reader gets the rewritten copy.
ActionResult<EventsSave> read_events_save_input(const Value& input) {
  auto normalised = read_event_policy_numbers(input);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  return read_events_save_params(*normalised);
}

// The run id is optional in Target but required here, with its own message when absent.
ActionResult<Target> read_force_stop_input(const Value& input) {
  auto target = read_target_params(input);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!target->run_id) return std::unexpected(ActionError::invalid(std::string(kMissingRunId)));
  return target;
}

ActionResult<LifecycleRequest> read_lifecycle_input(OperationKind kind, const Value& input) {
  auto request = read_stop_target(kind, input);
  if (!request) return std::unexpected(std::move(request.error()));
  if (auto checked = check_lifecycle_request(kind, *request); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return request;
}

// "deleted" is fixed to true, so a failed deletion has to be reported as an error instead.
Value delete_result(const core::Uuid& instance_id, bool container_removed, std::uint64_t journal_directories_removed) {
  Value out = Value::object();
  out["instanceId"] = instance_id.str();
  out["deleted"] = true;
  out["containerRemoved"] = container_removed;
  out["journalDirectoriesRemoved"] = journal_directories_removed;
  return out;
}

}  // namespace vantreel
