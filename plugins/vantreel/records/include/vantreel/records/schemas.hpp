// The pieces of the host actions' JSON Schemas: builders of schema objects
// and the schemas of the agent's records (instance, config, ports, mounts,
// limits, runs, event policies and event state), each a complete value that
// an action's schema copies into every place that uses it.
//
// Values keep their members ordered by key, which is the order the host
// sees.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/json_events.hpp"

namespace vantreel::schema {

using core::json::Value;
using Member = std::pair<const char*, Value>;

// An object with the members given.
Value obj(std::initializer_list<Member> members);
// An array of texts; an array of values.
Value strings(std::initializer_list<const char*> items);
Value arr(std::initializer_list<Value> items);
// A strict object schema: type "object", properties, required (present even
// when empty) and additionalProperties false.
Value object_schema(std::vector<std::string> required, Value properties);
// An object schema that allows further members: type, required, properties.
Value open_object_schema(std::initializer_list<const char*> required, Value properties);
Value u(std::uint64_t v);
Value integer_range(std::uint64_t min, std::uint64_t max);
Value type_of(const char* type);
Value array_of(Value items);
// `schema` with a "default" member.
Value with_default(Value schema, std::uint64_t value);

// The record schemas, built once.
struct Fragments {
  core::json::Value uuid;
  core::json::Value instance_state;
  core::json::Value run_mode;
  core::json::Value decimal_u64;
  core::json::Value engine_id;
  core::json::Value image_id;
  core::json::Value image_reference;
  core::json::Value port;
  core::json::Value mount;
  core::json::Value limits;
  core::json::Value config;
  core::json::Value run;
  core::json::Value instance;
  core::json::Value crash_restart;
  core::json::Value auto_start;
  core::json::Value event_policy;
  core::json::Value event_record;
  core::json::Value event_state;
  core::json::Value empty_input;
  core::json::Value key_input;
  core::json::Value target_input;
  core::json::Value delete_result;
  core::json::Value events_result;
};
const Fragments& fragments();

}  // namespace vantreel::schema
