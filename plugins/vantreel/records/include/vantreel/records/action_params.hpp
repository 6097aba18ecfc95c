// The parameter records of the host actions and their readers.
//
// Each reader takes the call's input value and returns the record, or an
// Invalid failure "Docker 参数无效：{reader fault}". Every record refuses keys
// it does not define and may also be given as an array of its fields in
// declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/event_policy.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel/records/lifecycle_request.hpp"

namespace vantreel {

// No parameters.
struct Empty {};

// One existing instance.
struct Key {
  core::Uuid instance_id;
};

// One run generation of an instance; the run id may be left out.
struct Target {
  core::Uuid instance_id;
  std::optional<core::Uuid> run_id;
};

// The input of instance.stop: an empty stop input means a stop by the Engine.
struct StopTarget {
  core::Uuid instance_id;
  core::Uuid run_id;
  std::string stop_input;
};

// The input of instance.save.
struct Save {
  std::optional<core::Uuid> instance_id;
  std::optional<core::Uuid> create_id;
  std::optional<std::string> expected_engine_id;
  std::optional<std::string> expected_image_id;
  std::string name;
  Config config;
};

// The input of instance.events.save.
struct EventsSave {
  core::Uuid instance_id;
  EventPolicy events;
  bool reset_circuit = false;
};

// The input of instance.operation: any text, the empty one included.
struct Task {
  std::string task_id;
};

// The input of image.pull.
struct Pull {
  std::string reference;
  bool update = false;
  std::optional<std::string> engine_id;
};

// The input of image.remove.
struct Remove {
  std::string reference;
  std::string engine_id;
  std::string expected_image_id;
};

ActionResult<Empty> read_empty_params(const Value& input);
ActionResult<Key> read_key_params(const Value& input);
ActionResult<Target> read_target_params(const Value& input);
ActionResult<Task> read_task_params(const Value& input);
ActionResult<Save> read_save_params(const Value& input);
ActionResult<EventsSave> read_events_save_params(const Value& input);
ActionResult<ResourceQuery> read_resource_query(const Value& input);
ActionResult<Pull> read_image_pull_params(const Value& input);
ActionResult<Remove> read_image_remove_params(const Value& input);

// Reads Target for Kill and Restart, StopTarget for Stop and Key for the
// others, and gives the lifecycle request with what the record lacks absent.
ActionResult<LifecycleRequest> read_stop_target(OperationKind kind, const Value& input);

// Normalises the four event policy numbers that are present to unsigned
// integers (5.0 reads as 5), refusing any that is not a whole number from 0
// to 4294967295 with "事件策略字段 {pointer} 须为非负整数且不超过 4294967295".
ActionResult<Value> read_event_policy_numbers(Value input);

// The checks of a lifecycle request after its read: a nil instance id, a nil
// run id, or a run id whose presence does not fit the kind
// ("实例及运行代次参数不匹配"), then the stop input rule.
ActionResult<void> check_lifecycle_request(OperationKind kind, const LifecycleRequest& request);

// A stop input holds no NUL byte and is at most 4096 bytes; an empty one
// always passes.
ActionResult<void> validate_stop_input(const LifecycleRequest& request);

inline constexpr std::string_view kMissingRunId = "缺少 runId";

// The whole parameter reading of the actions whose record needs more than
// its reader:
//   instance.events.save: read_event_policy_numbers, then the record;
//   instance.forceStop: a Target whose run id is present ("缺少 runId");
//   the lifecycle tasks: read_stop_target, then check_lifecycle_request.
ActionResult<EventsSave> read_events_save_input(const Value& input);
ActionResult<Target> read_force_stop_input(const Value& input);
ActionResult<LifecycleRequest> read_lifecycle_input(OperationKind kind, const Value& input);
template <OperationKind Kind>
ActionResult<LifecycleRequest> read_lifecycle_input_of(const Value& input) {
  return read_lifecycle_input(Kind, input);
}

// The receipt of instance.deleteOwned.
Value delete_result(const core::Uuid& instance_id, bool container_removed, std::uint64_t journal_directories_removed);

}  // namespace vantreel

template <>
struct core::json::Record<vantreel::Empty> {
  static constexpr std::string_view expecting = "struct Empty";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct core::json::Record<vantreel::Key> {
  using T = vantreel::Key;
  static constexpr std::string_view expecting = "struct Key";
  static constexpr auto fields = std::make_tuple(field<&T::instance_id>("instanceId"));
};

template <>
struct core::json::Record<vantreel::Target> {
  using T = vantreel::Target;
  static constexpr std::string_view expecting = "struct Target";
  static constexpr auto fields = std::make_tuple(field<&T::instance_id>("instanceId"), field<&T::run_id>("runId"));
};

template <>
struct core::json::Record<vantreel::StopTarget> {
  using T = vantreel::StopTarget;
  static constexpr std::string_view expecting = "struct StopTarget";
  static constexpr auto fields = std::make_tuple(field<&T::instance_id>("instanceId"), field<&T::run_id>("runId"),
                                                 field<&T::stop_input>("stopInput").defaulted());
};

template <>
struct core::json::Record<vantreel::Save> {
  using T = vantreel::Save;
  static constexpr std::string_view expecting = "struct Save";
  static constexpr auto fields = std::make_tuple(
      field<&T::instance_id>("instanceId"), field<&T::create_id>("createId"),
      field<&T::expected_engine_id>("expectedEngineId"), field<&T::expected_image_id>("expectedImageId"),
      field<&T::name>("name"), field<&T::config>("config"));
};

template <>
struct core::json::Record<vantreel::EventsSave> {
  using T = vantreel::EventsSave;
  static constexpr std::string_view expecting = "struct EventsSave";
  static constexpr auto fields = std::make_tuple(field<&T::instance_id>("instanceId"), field<&T::events>("events"),
                                                 field<&T::reset_circuit>("resetCircuit").defaulted());
};

template <>
struct core::json::Record<vantreel::Task> {
  using T = vantreel::Task;
  static constexpr std::string_view expecting = "struct Task";
  static constexpr auto fields = std::make_tuple(field<&T::task_id>("taskId"));
};

template <>
struct core::json::Record<vantreel::Pull> {
  using T = vantreel::Pull;
  static constexpr std::string_view expecting = "struct Pull";
  static constexpr auto fields = std::make_tuple(field<&T::reference>("reference"),
                                                 field<&T::update>("update").defaulted(),
                                                 field<&T::engine_id>("engineId"));
};

template <>
struct core::json::Record<vantreel::Remove> {
  using T = vantreel::Remove;
  static constexpr std::string_view expecting = "struct Remove";
  static constexpr auto fields =
      std::make_tuple(field<&T::reference>("reference"), field<&T::engine_id>("engineId"),
                      field<&T::expected_image_id>("expectedImageId"));
};
