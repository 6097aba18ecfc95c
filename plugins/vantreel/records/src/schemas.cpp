/*
 * Assembles the JSON Schema pieces for configs, runs, instances, event policies and related inputs
 * and results. Small helpers turn C++ lists into schema values, and build_fragments composes them
 * from the bottom up. Larger pieces take copies of smaller ones, so a piece must be filled in
 * before anything that uses it, and changing it afterwards has no effect on them. Callers get the
 * finished set through fragments(), which builds it once.
 */
#include "vantreel/records/schemas.hpp"

namespace vantreel::schema {

Value obj(std::initializer_list<Member> members) {
  Value out = Value::object();
  // If a key is listed twice, the later value replaces the earlier one.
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

// Leaves additionalProperties out, so JSON Schema lets members that are not listed through.
// object_schema below is the closed counterpart and refuses them.
Value open_object_schema(std::initializer_list<const char*> required, Value properties) {
  return obj({{"type", "object"}, {"required", strings(required)}, {"properties", std::move(properties)}});
}

// Fixes the number as unsigned 64-bit; a bare literal such as 1 would arrive as a signed int.
Value u(std::uint64_t v) { return Value(v); }

// Both ends are inclusive, as JSON Schema defines minimum and maximum.
Value integer_range(std::uint64_t min, std::uint64_t max) {
  return obj({{"type", "integer"}, {"minimum", u(min)}, {"maximum", u(max)}});
}

Value type_of(const char* type) { return obj({{"type", type}}); }

Value array_of(Value items) { return obj({{"type", "array"}, {"items", std::move(items)}}); }

Value object_schema(std::vector<std::string> required, Value properties) {
  Value names = Value::array();
  for (auto& name : required) names.push_back(std::move(name));
  return obj({{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(names)},
              {"additionalProperties", false}});
}

// Works on its own copy, so a shared schema passed in is not altered. In JSON Schema a default is
// a note and fills nothing in; the record readers must supply the same value themselves.
Value with_default(Value schema, std::uint64_t value) {
  schema["default"] = value;
  return schema;
}

namespace {

Fragments build_fragments() {
  Fragments f;
  f.uuid = obj({{"type", "string"}, {"format", "uuid"}});
  f.instance_state = obj({{"enum", strings({"stopped", "starting", "running", "stopping", "exited", "unknown"})}});
  f.run_mode = obj({{"enum", strings({"docker"})}});
  // The pattern bounds the digits, not the value: 99999999999999999999 matches, yet
  // parse_decimal_count refuses it as out of range.
  f.decimal_u64 = obj({{"type", "string"}, {"pattern", "^[0-9]{1,20}$"}});
  f.engine_id = obj({{"type", "string"}, {"minLength", u(1)}, {"maxLength", u(256)}});
  // A SHA-256 digest is 32 bytes, hence 64 hex digits; upper-case digits do not match.
  f.image_id = obj({{"type", "string"}, {"pattern", "^sha256:[0-9a-f]{64}$"}});
  f.image_reference = obj({{"type", "string"}, {"minLength", u(3)}, {"maxLength", u(384)}});

  // Just the two port numbers are required. A port of 0 is outside the range on either side, in
  // line with PortNumberCodec.
  f.port = object_schema({"hostPort", "containerPort"},
                             obj({{"hostPort", integer_range(1, 65535)},
                                  {"containerPort", integer_range(1, 65535)},
                                  {"hostIp", type_of("string")},
                                  {"protocol", obj({{"enum", strings({"tcp", "udp"})}, {"default", "tcp"}})}}));

  f.mount = object_schema({"source", "target"}, obj({{"source", type_of("string")},
                                                         {"target", type_of("string")},
                                                         {"readOnly", type_of("boolean")}}));

  // With nothing required, {} is a valid set of limits. The memory size is a string because it may
  // need more precision than a double offers.
  f.limits = object_schema({}, obj({{"cpuMillicores", integer_range(1, 4294967295u)},
                                        {"memoryBytes", f.decimal_u64},
                                        {"taskLimit", integer_range(1, 4294967295u)}}));

  // Closed, with mode and image as the required pair. uniqueItems and the 0 to 65535 range on
  // cpuCores mirror the checks in CpuCoresCodec. For env, propertyNames refuses an empty variable
  // name, while additionalProperties admits any other name as long as its value is a string.
  f.config = object_schema(
      {"mode", "image"},
      obj({{"mode", f.run_mode},
           {"image", obj({{"type", "string"}, {"minLength", u(1)}})},
           {"args", array_of(type_of("string"))},
           {"mounts", array_of(f.mount)},
           {"ports", array_of(f.port)},
           {"limits", f.limits},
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

  f.run = open_object_schema({"runId", "mode", "state", "containerId"},
                                 obj({{"runId", f.uuid},
                                      {"mode", f.run_mode},
                                      {"state", f.instance_state},
                                      {"containerId", type_of("string")}}));

  // run, runningLimits and stopMode are not required, so a consumer must cope with their absence.
  f.instance = open_object_schema({"instanceId", "name", "revision", "state", "config"},
                                      obj({{"instanceId", f.uuid},
                                           {"name", type_of("string")},
                                           {"revision", type_of("integer")},
                                           {"state", f.instance_state},
                                           {"config", f.config},
                                           {"run", f.run},
                                           {"runningLimits", f.limits},
                                           {"stopMode", obj({{"enum", strings({"forced", "exited"})}})}}));

  // These ranges are narrower than the numeric pre-check on event policies, which lets whole
  // numbers up to 4294967295 through. The defaults have to agree with those the record reader
  // applies, such as 3 retries and a 60 second window.
  f.crash_restart = object_schema(
      {}, obj({{"enabled", obj({{"type", "boolean"}, {"default", false}})},
               {"condition", obj({{"enum", strings({"on_failure", "always"})}, {"default", "on_failure"}})},
               {"delaySeconds", with_default(integer_range(1, 300), 3)},
               {"maxRetries", with_default(integer_range(0, 20), 3)},
               {"stableWindowSeconds", with_default(integer_range(10, 3600), 60)}}));

  // A delay of 0 is allowed here and is the default, whereas a crash restart waits at least 1
  // second.
  f.auto_start = object_schema({}, obj({{"enabled", obj({{"type", "boolean"}, {"default", false}})},
                                            {"delaySeconds", with_default(integer_range(0, 300), 0)}}));

  f.event_policy = object_schema({}, obj({{"crashRestart", f.crash_restart}, {"autoStart", f.auto_start}}));

  // Built with obj because the object helpers fix the type to "object", and this one must also
  // admit null. The required and properties rules apply to objects alone, so null passes them.
  f.event_record = obj(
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

  // The three members outside the required list may be either left out or null.
  f.event_state = object_schema({"crashRetries", "circuitOpen"},
                                    obj({{"crashRetries", obj({{"type", "integer"}, {"minimum", u(0)}})},
                                         {"circuitOpen", type_of("boolean")},
                                         {"circuitReason", obj({{"type", strings({"string", "null"})}})},
                                         {"pendingRestartAtMs", obj({{"type", strings({"integer", "null"})}})},
                                         {"lastEvent", f.event_record}}));

  // Closed and without properties, so {} is the one object it accepts.
  f.empty_input = object_schema({}, Value::object());
  f.key_input = object_schema({"instanceId"}, obj({{"instanceId", f.uuid}}));
  f.target_input = object_schema({"instanceId", "runId"}, obj({{"instanceId", f.uuid}, {"runId", f.uuid}}));
  f.delete_result = open_object_schema({"instanceId", "deleted"},
                                           obj({{"instanceId", f.uuid}, {"deleted", type_of("boolean")}}));
  // Closed, unlike delete_result: a member added to this result must be listed here too, or
  // validation will refuse it.
  f.events_result = object_schema({"instanceId", "events", "eventState"},
                                      obj({{"instanceId", f.uuid}, {"events", f.event_policy}, {"eventState", f.event_state}}));
  return f;
}

}  // namespace

const Fragments& fragments() {
  // A function-local static is built on the first call, and C++ guarantees that concurrent first
  // calls build it once. The returned reference stays valid until static objects are destroyed at
  // exit.
  static const Fragments built = build_fragments();
  return built;
}

}  // namespace vantreel::schema
