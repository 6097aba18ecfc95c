// Event policies and runtime state: defaults, reading rules, and the two
// written forms (state.json order, sorted action results).
#include "vantreel/state/event_records.hpp"
#include "vantreel_testing/fault_table.hpp"

#include <gtest/gtest.h>

namespace vantreel {
namespace {

using testing::expect_faults;
using testing::FaultCase;

using core::json::dump_compact;
using core::json::write_text;

// The defaults in the key order of state.json. The tests compare the whole text, so a changed
// default, a renamed key or a moved field each break it.
constexpr const char* kDefaultPolicy =
    R"({"crashRestart":{"enabled":false,"condition":"on_failure","delaySeconds":3,"maxRetries":3,)"
    R"("stableWindowSeconds":60},"autoStart":{"enabled":false,"delaySeconds":0}})";

TEST(EventRecords, AbsentValuesTakeTheDefaults) {
  // An absent section and an empty one must give the same policy, whichever order the sections
  // come in. Writing then spells out the defaults in full instead of leaving them out.
  for (const char* text : {"{}", R"({"crashRestart":{}})", R"({"autoStart":{},"crashRestart":{}})"}) {
    auto p = read_event_policy(std::string_view(text));
    ASSERT_TRUE(p) << text << ": " << p.error();
    EXPECT_EQ(*p, EventPolicy{}) << text;
    EXPECT_EQ(write_text(*p), kDefaultPolicy);
  }
  auto s = read_event_state(std::string_view("{}"));
  ASSERT_TRUE(s);
  // Unset optional values are written as null here, not omitted.
  EXPECT_EQ(write_text(*s),
            R"({"crashRetries":0,"circuitOpen":false,"circuitReason":null,"pendingRestartAtMs":null,"lastEvent":null})");
}

// The same values go through both writers. The action result sorts keys at each level, so
// autoStart comes before crashRestart and delaySeconds before enabled, while write_text keeps the
// field order of state.json.
TEST(EventRecords, ActionResultsAreSorted) {
  EXPECT_EQ(dump_compact(event_policy_to_json(EventPolicy{})),
            R"({"autoStart":{"delaySeconds":0,"enabled":false},"crashRestart":{"condition":"on_failure",)"
            R"("delaySeconds":3,"enabled":false,"maxRetries":3,"stableWindowSeconds":60}})");
  EventRuntimeState state;
  state.crash_retries = 2;
  state.circuit_reason = "x";
  // The values follow the record's written order: kind, atMs, outcome, attempt, exitCode, signal,
  // message. The unset signal shows that null is kept in both forms, and -1 that an exit code may
  // be negative.
  state.last_event = EventRecord{"crash_restart", 17, "scheduled", 2, -1, std::nullopt, "m"};
  EXPECT_EQ(dump_compact(event_runtime_state_to_json(state)),
            R"({"circuitOpen":false,"circuitReason":"x","crashRetries":2,"lastEvent":{"atMs":17,"attempt":2,)"
            R"("exitCode":-1,"kind":"crash_restart","message":"m","outcome":"scheduled","signal":null},)"
            R"("pendingRestartAtMs":null})");
  EXPECT_EQ(write_text(state),
            R"({"crashRetries":2,"circuitOpen":false,"circuitReason":"x","pendingRestartAtMs":null,"lastEvent":)"
            R"({"kind":"crash_restart","atMs":17,"outcome":"scheduled","attempt":2,"exitCode":-1,"signal":null,)"
            R"("message":"m"}})");
}

TEST(EventRecords, CrashCondition) {
  // An empty second text means the input is accepted. Columns count from 1 and point at the last
  // character read: "Always" with its two quotes is 8 characters long, hence column 8. The name
  // must match in case.
  const std::pair<const char*, const char*> cases[] = {
      {R"("always")", ""},
      {R"({"always":null})", ""},
      {R"("on_failure")", ""},
      {R"("Always")", "unknown variant `Always`, expected `on_failure` or `always` at line 1 column 8"},
      {R"(1)", "invalid type: integer `1`, expected string or map at line 1 column 1"},
  };
  for (auto [text, fault] : cases) {
    auto c = read_crash_condition(std::string_view(text));
    // A successful read is turned into an empty string, so one comparison covers accepted and
    // refused inputs.
    EXPECT_EQ(c ? std::string() : c.error(), fault) << text;
  }
  // The map form is accepted inside a policy too, but it is not kept: writing always gives the
  // plain string.
  auto p = read_event_policy(std::string_view(R"({"crashRestart":{"condition":{"always":null}}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->crash_restart.condition, CrashCondition::Always);
  EXPECT_EQ(write_text(p->crash_restart.condition), R"("always")");
  // The second reader starts from a parsed JSON value instead of text and must agree with the
  // first.
  auto v = read_crash_condition_value(core::json::Value("always"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, CrashCondition::Always);
}

TEST(EventRecords, ReadingRules) {
  // Policies refuse unknown keys. The column is that of the closing quote for a bad key and of the
  // last digit or letter for a bad value. 4294967296 is 2^32, one more than a u32 holds. A missing
  // delaySeconds takes its default, but an explicit null is a fault.
  const std::vector<FaultCase> policies = {
      {"unknown key in crashRestart", R"({"crashRestart":{"enabled":true,"retries":1}})",
       "unknown field `retries`, expected one of `enabled`, `condition`, `delaySeconds`, `maxRetries`, "
       "`stableWindowSeconds` at line 1 column 41"},
      {"unknown key in policy", R"({"restart":{}})",
       "unknown field `restart`, expected `crashRestart` or `autoStart` at line 1 column 10"},
      {"duplicate", R"({"autoStart":{"enabled":true,"enabled":false}})",
       "duplicate field `enabled` at line 1 column 38"},
      {"beyond u32", R"({"autoStart":{"delaySeconds":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {"null is no default", R"({"autoStart":{"delaySeconds":null}})",
       "invalid type: null, expected u32 at line 1 column 33"},
      {"array form with defaults", R"([])", ""},
  };
  expect_faults([](const std::string& text) { return read_event_policy(std::string_view(text)); }, policies);
  // Unlike policies, the state and its records ignore unknown keys, so a state with additional
  // fields still loads. A missing required field is reported at the closing brace of the record,
  // here column 48. 9223372036854775808 is 2^63, one more than an i64 holds.
  const std::vector<FaultCase> states = {
      {"extra key", R"({"crashRetries":1,"future":[1,2]})", ""},
      {"record extra key", R"({"lastEvent":{"kind":"k","atMs":1,"outcome":"o","message":"m","x":1}})", ""},
      {"record without message", R"({"lastEvent":{"kind":"k","atMs":1,"outcome":"o"}})",
       "missing field `message` at line 1 column 48"},
      {"exit code beyond i64", R"({"lastEvent":{"kind":"k","atMs":1,"outcome":"o","message":"m",)"
                               R"("exitCode":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 92"},
  };
  expect_faults([](const std::string& text) { return read_event_state(std::string_view(text)); }, states);
  auto r = read_event_record(std::string_view(R"({"kind":"k","atMs":1,"outcome":"o","message":"m","x":1})"));
  ASSERT_TRUE(r);
  // The ignored key x is gone from the written text, and the three optional fields that were
  // absent come back as explicit nulls.
  EXPECT_EQ(write_text(*r), R"({"kind":"k","atMs":1,"outcome":"o","attempt":null,"exitCode":null,"signal":null,)"
                            R"("message":"m"})");
}

}  // namespace
}  // namespace vantreel
