// The schemas are assembled from shared fragments, each copied by value into
// every place that uses it, so every emitted schema is complete in itself.
// Values keep their members ordered by key, which is the order the host sees.
#include "vantreel/worker/catalogue.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace vantreel {
namespace {

using core::json::Value;

using Member = std::pair<const char*, Value>;

Value obj(std::initializer_list<Member> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

Value strings(std::initializer_list<const char*> items) {
  Value out = Value::array();
  for (const char* item : items) out.push_back(item);
  return out;
}

Value arr(std::initializer_list<Value> items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Value open_object_schema(std::initializer_list<const char*> required, Value properties) {
  return obj({{"type", "object"}, {"required", strings(required)}, {"properties", std::move(properties)}});
}

Value u(std::uint64_t v) { return Value(v); }

Value integer_range(std::uint64_t min, std::uint64_t max) {
  return obj({{"type", "integer"}, {"minimum", u(min)}, {"maximum", u(max)}});
}

Value type_of(const char* type) { return obj({{"type", type}}); }

Value array_of(Value items) { return obj({{"type", "array"}, {"items", std::move(items)}}); }

struct Fragments {
  Value uuid = obj({{"type", "string"}, {"format", "uuid"}});
  Value instance_state = obj({{"enum", strings({"stopped", "starting", "running", "stopping", "exited", "unknown"})}});
  Value run_mode = obj({{"enum", strings({"docker"})}});
  Value decimal_u64 = obj({{"type", "string"}, {"pattern", "^[0-9]{1,20}$"}});
  Value engine_id = obj({{"type", "string"}, {"minLength", u(1)}, {"maxLength", u(256)}});
  Value image_id = obj({{"type", "string"}, {"pattern", "^sha256:[0-9a-f]{64}$"}});
  Value image_reference = obj({{"type", "string"}, {"minLength", u(3)}, {"maxLength", u(384)}});

  Value port = object_schema({"hostPort", "containerPort"},
                             obj({{"hostPort", integer_range(1, 65535)},
                                  {"containerPort", integer_range(1, 65535)},
                                  {"hostIp", type_of("string")},
                                  {"protocol", obj({{"enum", strings({"tcp", "udp"})}, {"default", "tcp"}})}}));

  Value mount = object_schema({"source", "target"}, obj({{"source", type_of("string")},
                                                         {"target", type_of("string")},
                                                         {"readOnly", type_of("boolean")}}));

  Value limits = object_schema({}, obj({{"cpuMillicores", integer_range(1, 4294967295u)},
                                        {"memoryBytes", decimal_u64},
                                        {"taskLimit", integer_range(1, 4294967295u)}}));

  Value config = object_schema(
      {"mode", "image"},
      obj({{"mode", run_mode},
           {"image", obj({{"type", "string"}, {"minLength", u(1)}})},
           {"args", array_of(type_of("string"))},
           {"mounts", array_of(mount)},
           {"ports", array_of(port)},
           {"limits", limits},
           {"cpuCores", obj({{"type", "array"},
                             {"uniqueItems", true},
                             {"items", integer_range(0, 65535)},
                             {"description", "逻辑 CPU 编号；仅普通进程和 Docker 支持。编辑省略保留，空数组解除，下次启动生效。"}})},
           {"networkMode", obj({{"type", "string"},
                                {"enum", strings({"bridge", "host"})},
                                {"default", "bridge"},
                                {"description", "编辑省略保留原模式；host 不允许端口映射。"}})},
           {"env", obj({{"type", "object"},
                        {"propertyNames", obj({{"minLength", u(1)}})},
                        {"additionalProperties", type_of("string")}})},
           {"workingDir", obj({{"type", "string"}, {"minLength", u(1)}})}}));

  Value run = open_object_schema({"runId", "mode", "state", "containerId"},
                                 obj({{"runId", uuid},
                                      {"mode", run_mode},
                                      {"state", instance_state},
                                      {"containerId", type_of("string")}}));

  Value instance = open_object_schema({"instanceId", "name", "revision", "state", "config"},
                                      obj({{"instanceId", uuid},
                                           {"name", type_of("string")},
                                           {"revision", type_of("integer")},
                                           {"state", instance_state},
                                           {"config", config},
                                           {"run", run},
                                           {"runningLimits", limits},
                                           {"stopMode", obj({{"enum", strings({"forced", "exited"})}})}}));

  Value crash_restart = object_schema(
      {}, obj({{"enabled", obj({{"type", "boolean"}, {"default", false}})},
               {"condition", obj({{"enum", strings({"on_failure", "always"})}, {"default", "on_failure"}})},
               {"delaySeconds", with_default(integer_range(1, 300), 3)},
               {"maxRetries", with_default(integer_range(0, 20), 3)},
               {"stableWindowSeconds", with_default(integer_range(10, 3600), 60)}}));

  Value auto_start = object_schema({}, obj({{"enabled", obj({{"type", "boolean"}, {"default", false}})},
                                            {"delaySeconds", with_default(integer_range(0, 300), 0)}}));

  Value event_policy = object_schema({}, obj({{"crashRestart", crash_restart}, {"autoStart", auto_start}}));

  Value event_record = obj(
      {{"type", strings({"object", "null"})},
       {"required", strings({"kind", "atMs", "outcome", "message"})},
       {"properties", obj({{"kind", obj({{"enum", strings({"crash_restart", "auto_start"})}})},
                           {"atMs", obj({{"type", "integer"}, {"minimum", u(0)}})},
                           {"outcome", obj({{"enum", strings({"restarted", "started", "circuit_open", "failed",
                                                               "skipped"})}})},
                           {"attempt", obj({{"type", strings({"integer", "null"})}})},
                           {"exitCode", obj({{"type", strings({"integer", "null"})}})},
                           {"signal", obj({{"type", strings({"string", "null"})}})},
                           {"message", type_of("string")}})}});

  Value event_state = object_schema({"crashRetries", "circuitOpen"},
                                    obj({{"crashRetries", obj({{"type", "integer"}, {"minimum", u(0)}})},
                                         {"circuitOpen", type_of("boolean")},
                                         {"circuitReason", obj({{"type", strings({"string", "null"})}})},
                                         {"pendingRestartAtMs", obj({{"type", strings({"integer", "null"})}})},
                                         {"lastEvent", event_record}}));

  Value empty_input = object_schema({}, Value::object());
  Value key_input = object_schema({"instanceId"}, obj({{"instanceId", uuid}}));
  Value target_input = object_schema({"instanceId", "runId"}, obj({{"instanceId", uuid}, {"runId", uuid}}));
  Value delete_result = open_object_schema({"instanceId", "deleted"},
                                           obj({{"instanceId", uuid}, {"deleted", type_of("boolean")}}));
  Value events_result = object_schema({"instanceId", "events", "eventState"},
                                      obj({{"instanceId", uuid}, {"events", event_policy}, {"eventState", event_state}}));

  static Value with_default(Value schema, std::uint64_t value) {
    schema["default"] = value;
    return schema;
  }
};

}  // namespace

Value object_schema(std::vector<std::string> required, Value properties) {
  Value names = Value::array();
  for (auto& name : required) names.push_back(std::move(name));
  return obj({{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(names)},
              {"additionalProperties", false}});
}

std::vector<CatalogueEntry> build_action_catalogue() {
  const Fragments f;

  Value events_save_input = object_schema(
      {"instanceId", "events"},
      obj({{"instanceId", f.uuid},
           {"events", f.event_policy},
           {"resetCircuit", obj({{"type", "boolean"}, {"default", false}})}}));

  Value save_input = object_schema(
      {"name", "config"},
      obj({{"instanceId", f.uuid},
           {"createId", obj({{"type", "string"},
                             {"format", "uuid"},
                             {"not", obj({{"const", "00000000-0000-0000-0000-000000000000"}})},
                             {"description", "仅创建：指定未使用的非全零实例 ID，不可与 instanceId 同传。"}})},
           {"name", obj({{"type", "string"}, {"minLength", u(1)}})},
           {"config", f.config},
           {"expectedEngineId", f.engine_id},
           {"expectedImageId", f.image_id}}));
  save_input["not"] = obj({{"required", strings({"instanceId", "createId"})}});
  save_input["if"] = obj({{"anyOf", arr({obj({{"required", strings({"expectedEngineId"})}}),
                                         obj({{"required", strings({"expectedImageId"})}})})}});
  save_input["then"] = obj({{"required", strings({"createId", "expectedEngineId", "expectedImageId"})}});

  Value stop_input = object_schema(
      {"instanceId", "runId"},
      obj({{"instanceId", f.uuid},
           {"runId", f.uuid},
           {"stopInput", obj({{"type", "string"},
                              {"maxLength", u(4096)},
                              {"description",
                               "主终端原样输入，UTF-8 不超过 4096 字节且不含空字符；Ctrl+C 传单字节 0x03，不附加回车。"
                               "留空使用 Engine 停止。"}})}}));

  Value list_output = open_object_schema({"instances"}, obj({{"instances", array_of(f.instance)}}));
  Value force_stop_output = object_schema({"accepted"}, obj({{"accepted", obj({{"const", true}})}}));
  Value delete_owned_output = object_schema({"instanceId", "deleted", "containerRemoved", "journalDirectoriesRemoved"},
                                            obj({{"instanceId", f.uuid},
                                                 {"deleted", obj({{"const", true}})},
                                                 {"containerRemoved", type_of("boolean")},
                                                 {"journalDirectoriesRemoved", type_of("integer")}}));
  Value resources_output = object_schema({"sampledAtUnixMs"},
                                         obj({{"sampledAtUnixMs", f.decimal_u64},
                                              {"cpuPercent", obj({{"type", "number"}, {"minimum", u(0)}})},
                                              {"memoryBytes", f.decimal_u64},
                                              {"memoryKind", type_of("string")},
                                              {"taskCount", f.decimal_u64},
                                              {"taskKind", type_of("string")},
                                              {"rxBytes", f.decimal_u64},
                                              {"txBytes", f.decimal_u64},
                                              {"readBytes", f.decimal_u64},
                                              {"writeBytes", f.decimal_u64},
                                              {"limits", f.limits}}));
  Value operation_input = object_schema({"taskId"}, obj({{"taskId", obj({{"type", "string"}, {"minLength", u(1)}})}}));
  Value operation_output = obj({{"type", "object"}, {"anyOf", arr({f.instance, f.delete_result})}});

  Value probe_output = open_object_schema({"ready", "status"},
                                          obj({{"ready", type_of("boolean")},
                                               {"status", type_of("string")},
                                               {"engineId", f.engine_id},
                                               {"registryMirrors", array_of(type_of("string"))},
                                               {"linuxAmd64", type_of("boolean")}}));

  Value pull_input = object_schema({"reference"}, obj({{"reference", f.image_reference},
                                                       {"update", obj({{"type", "boolean"}, {"default", false}})},
                                                       {"engineId", f.engine_id}}));
  pull_input["if"] = obj({{"required", strings({"update"})}, {"properties", obj({{"update", obj({{"const", true}})}})}});
  pull_input["then"] = obj({{"required", strings({"engineId"})}});
  Value pull_output = object_schema({"reference", "id", "platform", "alreadyInstalled", "updated", "digests"},
                                    obj({{"reference", type_of("string")},
                                         {"id", type_of("string")},
                                         {"platform", obj({{"const", "linux/amd64"}})},
                                         {"alreadyInstalled", type_of("boolean")},
                                         {"updated", type_of("boolean")},
                                         {"digests", array_of(type_of("string"))}}));

  Value remove_input = object_schema({"reference", "engineId", "expectedImageId"},
                                     obj({{"reference", f.image_reference},
                                          {"engineId", f.engine_id},
                                          {"expectedImageId", f.image_id}}));
  Value remove_output = object_schema({"reference", "engineId", "id", "removed"},
                                      obj({{"reference", type_of("string")},
                                           {"engineId", f.engine_id},
                                           {"id", type_of("string")},
                                           {"removed", obj({{"const", true}})}}));

  Value list_images_output = open_object_schema(
      {"images"}, obj({{"images", array_of(open_object_schema({"id", "tags"},
                                                              obj({{"id", type_of("string")},
                                                                   {"tags", array_of(type_of("string"))}})))}}));

  std::vector<CatalogueEntry> out;
  out.reserve(19);
  auto add = [&](const char* name, Value input, Value output) {
    out.push_back(CatalogueEntry{name, std::move(input), std::move(output)});
  };
  add("instance.list", f.empty_input, list_output);
  add("instance.get", f.key_input, f.instance);
  add("instance.events.get", f.key_input, f.events_result);
  add("instance.events.save", events_save_input, f.events_result);
  add("instance.save", save_input, f.instance);
  add("instance.delete", f.key_input, f.delete_result);
  add("instance.start", f.key_input, f.instance);
  add("instance.stop", stop_input, f.instance);
  add("instance.kill", f.target_input, f.instance);
  add("instance.forceStop", f.target_input, force_stop_output);
  add("instance.restart", f.target_input, f.instance);
  add("instance.deleteKeepData", f.key_input, f.delete_result);
  add("instance.deleteOwned", f.key_input, delete_owned_output);
  add("instance.resources.get", f.target_input, resources_output);
  add("instance.operation", operation_input, operation_output);
  add("engine.probe", f.empty_input, probe_output);
  add("image.pull", pull_input, pull_output);
  add("image.remove", remove_input, remove_output);
  add("image.list", f.empty_input, list_images_output);
  return out;
}

}  // namespace vantreel
