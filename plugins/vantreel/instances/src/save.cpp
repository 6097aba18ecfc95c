#include "vantreel/instances/save.hpp"

#include <limits>
#include <utility>

#include "texts.hpp"
#include "vantreel/recipe/limits.hpp"
#include "vantreel/worker/host_records.hpp"

namespace vantreel {
namespace {

using instances::kNoSuchInstance;
using instances::kRetiring;

constexpr std::string_view kNameFault = "实例名称不能为空且不能超过 512 字节";
constexpr std::string_view kNilCreateId = "createId 不能是全零 UUID";
constexpr std::string_view kCreateIdTaken = "createId 对应的实例已存在，未修改定义；请查询原实例";
constexpr std::string_view kRevisionExhausted = "实例配置版本耗尽";
constexpr std::string_view kExpectedIdsUnpaired = "预期 Engine 和镜像 ID 须成对提交";
constexpr std::string_view kNotAvailable = "Docker 插件尚未提供此操作";

ActionResult<Value> fail(ActionError error) { return std::unexpected(std::move(error)); }

}  // namespace

ActionResult<Value> save_instance(DockerContext&, Save save, OperationsLock lock, Data data) {
  if (auto limits = validate_running_limits(save.config.limits); !limits) return fail(std::move(limits.error()));
  if (is_blank_text(save.name) || save.name.size() > kInstanceNameLimit) {
    return fail(ActionError::invalid(std::string(kNameFault)));
  }
  if (data.retiring) return fail(ActionError::unavailable(std::string(kRetiring)));
  if (save.create_id) {
    if (save.create_id->is_nil()) return fail(ActionError::invalid(std::string(kNilCreateId)));
    // A repeated creation never changes the instance it made the first time.
    if (data.instances.contains(*save.create_id)) return fail(ActionError::invalid(std::string(kCreateIdTaken)));
  }
  Entry* existing = nullptr;
  if (save.instance_id) {
    auto found = data.instances.find(*save.instance_id);
    if (found != data.instances.end()) existing = &found->second;
  }
  merge_config_for_save(save.config, existing != nullptr ? &existing->instance.config : nullptr);
  if (auto checked = validate_instance_config(save.config); !checked) return fail(std::move(checked.error()));
  // No maintenance lease of a Steam directory can exist on this node yet,
  // so no mount of the old or the new definition can overlap one.

  core::Uuid id;
  if (save.instance_id) {
    if (existing == nullptr) return fail(ActionError::missing(std::string(kNoSuchInstance)));
    Instance& instance = existing->instance;
    if (instance.revision == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ActionError::internal(std::string(kRevisionExhausted)));
    }
    instance.name = std::move(save.name);
    instance.config = std::move(save.config);
    ++instance.revision;
    id = *save.instance_id;
  } else {
    id = save.create_id ? *save.create_id : core::Uuid::v4();
    Entry entry;
    entry.instance.instance_id = id;
    entry.instance.name = std::move(save.name);
    entry.instance.revision = 1;
    entry.instance.state = InstanceState::Stopped;
    entry.instance.config = std::move(save.config);
    data.instances.emplace(id, std::move(entry));
  }
  if (auto saved = save_state(lock, data); !saved) return fail(std::move(saved.error()));
  return instance_to_json_value(data.instances.at(id).instance);
}

ActionResult<Value> save_instance_locked(DockerContext& context, Save save) {
  auto lock = acquire_operations_lock(context.paths);
  if (!lock) return fail(std::move(lock.error()));
  auto data = load_state(context.paths.data_dir);
  if (!data) return fail(std::move(data.error()));
  return save_instance(context, std::move(save), std::move(*lock), std::move(*data));
}

ActionResult<Value> run_instance_save(DockerContext& context, Save save) {
  const bool engine = save.expected_engine_id.has_value();
  const bool image = save.expected_image_id.has_value();
  if (engine != image) return fail(ActionError::invalid(std::string(kExpectedIdsUnpaired)));
  if (engine) return fail(ActionError::unavailable(std::string(kNotAvailable)));
  return save_instance_locked(context, std::move(save));
}

}  // namespace vantreel
