// The parameter readers of the host actions: refusals with their exact texts,
// defaults, the save pre-checks, the event policy numbers and the lifecycle
// request checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vantreel/records/action_params.hpp"

namespace {

using namespace vantreel;
using core::json::Value;

// The two ids differ, so a mix-up of instance and run shows in the expected text. Both are in
// lower-case hyphenated form, the form in which the writers print an id.
constexpr const char* kId = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kRun = "0b8f6c3e-7d4a-4c1e-9f2b-5a6d7e8f9a0b";

struct Case {
  const char* name;
  std::string json;
  std::string fault;  // empty: reads
};

// Runs one reader over a table of cases. The ASSERT macros return from this function, so a failed
// one skips the rest of its table, but the calling test carries on with its next statement.
template <class F>
void check(F reader, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto value = core::json::parse_value(c.json);
    // The JSON itself must parse, which keeps a typo in a case from passing as a refusal by the
    // reader.
    ASSERT_TRUE(value) << c.name;
    auto r = reader(*value);
    if (c.fault.empty()) {
      // error() may be touched only when the read failed, hence the conditional in the message.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
    } else {
      // This has to be an ASSERT, because the two lines after it read error(), which a successful
      // result does not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, ActionErrorKind::Invalid) << c.name;
      EXPECT_EQ(r.error().message, c.fault) << c.name;
    }
  }
}

// rest is pasted in before the closing brace, so it must bring its own leading comma: ,"x":1
// yields an object with instanceId and x.
std::string with_id(const char* rest = "") { return std::string(R"({"instanceId":")") + kId + "\"" + rest + "}"; }
// Prefix of the faults that come from reading a record. The pre-checks and the lifecycle checks
// use whole texts of their own, so its absence in a case shows which stage refused the input.
const std::string P = "Docker 参数无效：";

// Records read from an object or from an array of their members in order, which is why [] passes
// as an empty record. null is not taken as an empty record.
TEST(ActionParams, Empty) {
  check(read_empty_params, {
                               {"object", "{}", ""},
                               {"array", "[]", ""},
                               {"null", "null", P + "invalid type: null, expected struct Empty"},
                               {"key", R"({"x":1})", P + "unknown field `x`, there are no fields"},
                               {"array of one", "[1]", P + "invalid length 1, expected fewer elements in array"},
                               {"string", R"("x")", P + "invalid type: string \"x\", expected struct Empty"},
                           });
}

// An id may be written with hyphens, in upper case, in braces, as a urn or as 32 bare digits. The
// nil id also reads, and is turned down later by check_lifecycle_request. Text in none of these
// forms is measured against the bare one, so "abc" is reported as length 3 instead of 32.
TEST(ActionParams, KeyAndTarget) {
  const std::string upper = std::string(R"({"instanceId":"6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F"})");
  check(read_key_params,
        {
            {"hyphenated", with_id(), ""},
            {"upper case", upper, ""},
            {"braced", R"({"instanceId":"{6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f}"})", ""},
            {"urn", R"({"instanceId":"urn:uuid:6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"})", ""},
            {"simple", R"({"instanceId":"6f1c2d3e4b5a4c7d8e9f0a1b2c3d4e5f"})", ""},
            {"nil reads", R"({"instanceId":"00000000-0000-0000-0000-000000000000"})", ""},
            {"extra name", with_id(R"(,"name":"x")"), P + "unknown field `name`, expected `instanceId`"},
            {"missing", "{}", P + "missing field `instanceId`"},
            {"null id", R"({"instanceId":null})", P + "invalid type: null, expected a formatted UUID string"},
            {"bad id", R"({"instanceId":"abc"})",
             P + "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
            {"array", std::string("[\"") + kId + "\"]", ""},
            {"null record", "null", P + "invalid type: null, expected struct Key"},
        });
  // In an object runId may be missing or null. The array form is stricter: a lone instance id is
  // refused, and the absent run has to be spelled out as null.
  check(read_target_params,
        {
            {"no run", with_id(), ""},
            {"null run", with_id(R"(,"runId":null)"), ""},
            {"unknown", with_id(R"(,"stopInput":"")"),
             P + "unknown field `stopInput`, expected `instanceId` or `runId`"},
            {"array of one", std::string("[\"") + kId + "\"]",
             P + "invalid length 1, expected struct Target with 2 elements"},
            {"array with null run", std::string("[\"") + kId + "\",null]", ""},
        });
}

TEST(ActionParams, StopTargetThroughReadStopTarget) {
  // Binds the operation kind, since check calls a reader with the value alone.
  auto stop = [](const Value& v) { return read_stop_target(OperationKind::Stop, v); };
  const std::string run = std::string(R"(,"runId":")") + kRun + "\"";
  // Stop needs a run id, while stopInput may be left out but not given as null. In array form the
  // trailing stopInput can be omitted too, so two elements suffice; with one element the required
  // run id is missing.
  check(stop, {
                  {"no run", with_id(), P + "missing field `runId`"},
                  {"no input", with_id(run.c_str()), ""},
                  {"null input", with_id((run + R"(,"stopInput":null)").c_str()),
                   P + "invalid type: null, expected a string"},
                  {"unknown", with_id((run + R"(,"x":1)").c_str()),
                   P + "unknown field `x`, expected one of `instanceId`, `runId`, `stopInput`"},
                  {"array of two", std::string("[\"") + kId + "\",\"" + kRun + "\"]", ""},
                  {"array of one", std::string("[\"") + kId + "\"]",
                   P + "invalid length 1, expected struct StopTarget with 3 elements"},
                  {"null run", with_id(R"(,"runId":null)"), P + "invalid type: null, expected a formatted UUID string"},
              });
  // In the raw string \n is a backslash and an n, which the JSON parser decodes. The comparison
  // below is with a real newline, so it shows that the input is neither trimmed nor left escaped.
  auto value = core::json::parse_value(with_id((run + R"(,"stopInput":"stop\n")").c_str()));
  auto r = read_stop_target(OperationKind::Stop, *value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stop_input, "stop\n");
  EXPECT_EQ(r->run_id->str(), kRun);

  // The kind decides which members are known: a start request refuses the same runId that a stop
  // request requires.
  auto start = [](const Value& v) { return read_stop_target(OperationKind::Start, v); };
  check(start, {{"run id refused", with_id(run.c_str()), P + "unknown field `runId`, expected `instanceId`"}});
  // A kill without a run id still reads here. The refusal comes from check_lifecycle_request, as
  // the next test shows, so a caller needs both steps.
  auto kill = core::json::parse_value(with_id());
  auto k = read_stop_target(OperationKind::Kill, *kill);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->run_id);
}

// Exercises the second stage, which looks at the typed request after reading: whether the ids suit
// the operation and whether the stop input can be sent.
TEST(ActionParams, LifecycleRequestChecks) {
  const auto id = *core::Uuid::parse(kId);
  const auto run = *core::Uuid::parse(kRun);
  // A default-constructed Uuid is the nil id, which is refused both as instance and as run.
  const core::Uuid nil;
  // One text covers a nil id, a run id that is missing where needed and one that is present where
  // it must not be.
  const std::string mismatch = "实例及运行代次参数不匹配";
  const std::string stop_fault = "Docker 停止命令不能包含空字符，UTF-8 编码后不能超过 4096 字节；未发送输入";
  // The size cases sit on either side of the limit, 4096 bytes passing and 4097 failing. The nul
  // case passes an explicit length of 3, without which the string would end after "a" and hide the
  // nul. Ctrl-C shows that other control characters are allowed.
  struct {
    const char* name;
    OperationKind kind;
    LifecycleRequest request;
    std::string fault;
  } cases[] = {
      {"start", OperationKind::Start, {id, std::nullopt, ""}, ""},
      {"nil instance", OperationKind::Start, {nil, std::nullopt, ""}, mismatch},
      {"kill without run", OperationKind::Kill, {id, std::nullopt, ""}, mismatch},
      {"restart without run", OperationKind::Restart, {id, std::nullopt, ""}, mismatch},
      {"kill", OperationKind::Kill, {id, run, ""}, ""},
      {"nil run", OperationKind::Stop, {id, nil, ""}, mismatch},
      {"delete with run", OperationKind::DeleteOwned, {id, run, ""}, mismatch},
      {"stop 4096 bytes", OperationKind::Stop, {id, run, std::string(4096, 'x')}, ""},
      {"stop 4097 bytes", OperationKind::Stop, {id, run, std::string(4097, 'x')}, stop_fault},
      {"stop 2000 chinese characters", OperationKind::Stop, {id, run, [] {
                                                               std::string s;
                                                               // This character takes 3 bytes in UTF-8, so 2000 of
                                                               // them make 6000 bytes. The count of characters is
                                                               // below 4096, which proves that the limit is
                                                               // measured in bytes.
                                                               for (int i = 0; i < 2000; ++i) s += "停";
                                                               return s;
                                                             }()},
       stop_fault},
      {"stop with nul", OperationKind::Stop, {id, run, std::string("a\0b", 3)}, stop_fault},
      {"ctrl-c", OperationKind::Stop, {id, run, "\x03"}, ""},
  };
  for (const auto& c : cases) {
    auto r = check_lifecycle_request(c.kind, c.request);
    // Success maps to an empty string, so one comparison covers both outcomes. EXPECT lets the
    // remaining cases run after a mismatch.
    EXPECT_EQ(r ? std::string() : r.error().message, c.fault) << c.name;
  }
}

// Saving looks at the raw object before reading it as a record, and these first checks have their
// own texts. The order is createId, then the expected ids, then the record itself; the case with
// two faults pins down the first step.
TEST(ActionParams, SavePreChecksAndRead) {
  // With createId present, the mere presence of instanceId is a conflict, even when it is null.
  // createId must also be a string, so null and 5 fail here, whereas "nope" passes this check and
  // fails later as a UUID.
  const std::string create = "createId 必须为 UUID 字符串且不能与 instanceId 同时提交";
  const std::string expected = "预期 Engine 和镜像 ID 必须为字符串";
  // The smallest name and config that save, so each case fails for the member it adds and not for
  // something missing.
  const std::string cfg = R"("name":"n","config":{"mode":"docker","image":"x"})";
  auto obj = [&](const std::string& rest) { return "{" + cfg + rest + "}"; };
  check(read_save_params,
        {
            {"creation", obj(""), ""},
            {"both ids", obj(std::string(R"(,"createId":")") + kId + R"(","instanceId":")" + kRun + "\""), create},
            {"instance id null", obj(std::string(R"(,"createId":")") + kId + R"(","instanceId":null)"), create},
            {"create id null", obj(R"(,"createId":null)"), create},
            {"create id number", obj(R"(,"createId":5)"), create},
            {"create id not uuid", obj(R"(,"createId":"nope")"),
             P + "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
            {"expected image number", obj(R"(,"expectedImageId":5)"), expected},
            {"expected engine null", obj(R"(,"expectedEngineId":null)"), expected},
            {"create before expected", obj(R"(,"createId":null,"expectedEngineId":null)"), create},
            {"instance id null alone", obj(R"(,"instanceId":null)"), ""},
            {"missing name", R"({"config":{"mode":"docker","image":"x"}})", P + "missing field `name`"},
            {"missing config", R"({"name":"n"})", P + "missing field `config`"},
            {"config fault", R"({"name":"n","config":{"mode":"docker","image":"x","cpuCores":[1,1]}})",
             P + "CPU 编号不能重复"},
            {"unknown key", obj(R"(,"zzz":1)"),
             P + "unknown field `zzz`, expected one of `instanceId`, `createId`, `expectedEngineId`, "
                 "`expectedImageId`, `name`, `config`"},
            // The array form skips the pre-checks.
            {"array", R"([null,null,null,null,"n",["docker","x"]])", ""},
            {"short array", R"([null,null,null,null,"n"])", P + "invalid length 5, expected struct Save with 6 elements"},
        });
}

// The numeric policy fields are checked on the raw JSON before any typed read. The accepted range
// is 0 to 4294967295 in whole numbers, so 5.0 and -0.0 pass, while 4294967296 is one too many.
// When two fields are wrong, crashRestart is reported before autoStart, even if it comes second in
// the text. Levels that are not objects are let through, which leaves their refusal to the typed
// reader.
TEST(ActionParams, EventPolicyNumbers) {
  struct {
    const char* name;
    const char* json;
    std::string fault;
  } cases[] = {
      {"whole float", R"({"events":{"crashRestart":{"delaySeconds":5.0}}})", ""},
      {"negative zero", R"({"events":{"autoStart":{"delaySeconds":-0.0}}})", ""},
      {"fraction", R"({"events":{"crashRestart":{"delaySeconds":2.5}}})",
       "事件策略字段 /events/crashRestart/delaySeconds 须为非负整数且不超过 4294967295"},
      {"negative", R"({"events":{"crashRestart":{"maxRetries":-1}}})",
       "事件策略字段 /events/crashRestart/maxRetries 须为非负整数且不超过 4294967295"},
      {"too large", R"({"events":{"crashRestart":{"stableWindowSeconds":4294967296}}})",
       "事件策略字段 /events/crashRestart/stableWindowSeconds 须为非负整数且不超过 4294967295"},
      {"string", R"({"events":{"autoStart":{"delaySeconds":"5"}}})",
       "事件策略字段 /events/autoStart/delaySeconds 须为非负整数且不超过 4294967295"},
      {"null", R"({"events":{"autoStart":{"delaySeconds":null}}})",
       "事件策略字段 /events/autoStart/delaySeconds 须为非负整数且不超过 4294967295"},
      {"first in pointer order", R"({"events":{"autoStart":{"delaySeconds":-1},"crashRestart":{"maxRetries":0.5}}})",
       "事件策略字段 /events/crashRestart/maxRetries 须为非负整数且不超过 4294967295"},
      {"level not an object", R"({"events":{"crashRestart":null,"autoStart":[1]}})", ""},
      {"no events", R"({})", ""},
      {"not an object", R"([1])", ""},
  };
  for (const auto& c : cases) {
    auto r = read_event_policy_numbers(*core::json::parse_value(c.json));
    EXPECT_EQ(r ? std::string() : r.error().message, c.fault) << c.name;
  }
  // Passing is not enough: the result must carry 5.0 rewritten as the unsigned integer 5, which is
  // what the typed read then receives.
  auto r = read_event_policy_numbers(*core::json::parse_value(R"({"events":{"crashRestart":{"delaySeconds":5.0}}})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["events"]["crashRestart"]["delaySeconds"].is_number_unsigned());
  EXPECT_EQ((*r)["events"]["crashRestart"]["delaySeconds"].get<std::uint64_t>(), 5u);
}

// Chains the two stages in the order they depend on: numbers are normalised first, and the typed
// reader works on that result rather than on the input. A fault from the first stage is returned
// unchanged.
ActionResult<EventsSave> events_save(const Value& v) {
  auto normalised = read_event_policy_numbers(v);
  if (!normalised) return std::unexpected(normalised.error());
  return read_events_save_params(*normalised);
}

// events itself is required, yet an empty object is enough because its members have defaults. A
// null crashRestart, which the numeric stage lets through, is refused here by the typed reader.
TEST(ActionParams, EventsSave) {
  check(events_save,
        {
            {"defaults", with_id(R"(,"events":{})"), ""},
            {"float number", with_id(R"(,"events":{"crashRestart":{"delaySeconds":5.0}})"), ""},
            {"crash restart null", with_id(R"(,"events":{"crashRestart":null})"),
             P + "invalid type: null, expected struct CrashRestartPolicy"},
            {"no events", with_id(), P + "missing field `events`"},
            {"reset null", with_id(R"(,"events":{},"resetCircuit":null)"), P + "invalid type: null, expected a boolean"},
            {"unknown policy key", with_id(R"(,"events":{"x":1})"),
             P + "unknown field `x`, expected `crashRestart` or `autoStart`"},
            {"unknown condition", with_id(R"(,"events":{"crashRestart":{"condition":"never"}})"),
             P + "unknown variant `never`, expected `on_failure` or `always`"},
        });
  // Sets one field and checks the rest, showing that defaults apply per field: the delay becomes 5
  // while retries stay at 3 and the window at 60, the same defaults as in the schema.
  auto v = core::json::parse_value(with_id(R"(,"events":{"crashRestart":{"delaySeconds":5.0}})"));
  auto r = events_save(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events.crash_restart.delay_seconds, 5u);
  EXPECT_EQ(r->events.crash_restart.max_retries, 3u);
  EXPECT_EQ(r->events.crash_restart.stable_window_seconds, 60u);
  EXPECT_EQ(r->events.crash_restart.condition, CrashCondition::OnFailure);
  EXPECT_FALSE(r->events.auto_start.enabled);
  EXPECT_EQ(r->events.auto_start.delay_seconds, 0u);
  EXPECT_FALSE(r->reset_circuit);
}

TEST(ActionParams, TaskPullRemoveAndResourceQuery) {
  // An empty task id reads; this reader requires a string but does not judge its content.
  check(read_task_params, {
                              {"empty text", R"({"taskId":""})", ""},
                              {"missing", R"({})", P + "missing field `taskId`"},
                              {"null", R"({"taskId":null})", P + "invalid type: null, expected a string"},
                          });
  // In array form the order is reference, update, engineId. With one element given, update falls
  // back to its default and the missing engineId stops the read, so the message says length 2
  // although the array holds 1. In an object engineId may simply be absent.
  check(read_image_pull_params,
        {
            {"reference only", R"({"reference":"nginx"})", ""},
            {"engine null", R"({"reference":"nginx","engineId":null})", ""},
            {"update null", R"({"reference":"nginx","update":null})", P + "invalid type: null, expected a boolean"},
            {"array of one", R"(["nginx"])", P + "invalid length 2, expected struct Pull with 3 elements"},
            {"array of three", R"(["nginx",true,null])", ""},
        });
  auto pull = read_image_pull_params(*core::json::parse_value(R"({"reference":"nginx"})"));
  ASSERT_TRUE(pull);
  EXPECT_FALSE(pull->update);
  EXPECT_FALSE(pull->engine_id);
  // Removal requires all three members as strings; unlike for a pull, a null engine id is refused.
  check(read_image_remove_params,
        {
            {"all three", R"({"reference":"r","engineId":"e","expectedImageId":"i"})", ""},
            {"no expected image", R"({"reference":"r","engineId":"e"})", P + "missing field `expectedImageId`"},
            {"engine null", R"({"reference":"r","engineId":null,"expectedImageId":"i"})",
             P + "invalid type: null, expected a string"},
        });
  // The ids of a resource query are kept as plain text at this stage, so "x" and "y" pass without
  // being parsed as UUIDs.
  check(read_resource_query, {
                                 {"texts", R"({"instanceId":"x","runId":"y"})", ""},
                                 {"unknown", R"({"instanceId":"x","runId":"y","z":1})",
                                  P + "unknown field `z`, expected `instanceId` or `runId`"},
                             });
}

TEST(ActionParams, DeleteReceipt) {
  // The id goes in as upper-case bare digits and comes out in lower case with hyphens, so the
  // receipt does not depend on how the id was written. The false and the 0 end up in
  // containerRemoved and journalDirectoriesRemoved.
  auto v = delete_result(*core::Uuid::parse("6F1C2D3E4B5A4C7D8E9F0A1B2C3D4E5F"), false, 0);
  EXPECT_EQ(core::json::dump_compact(v), std::string(R"({"containerRemoved":false,"deleted":true,"instanceId":")") +
                                             kId + R"(","journalDirectoriesRemoved":0})");
}

// Compares the exact text, so member order and spacing count. The two optional parts differ when
// absent: a missing run is written as null, while an empty stop input drops its member altogether.
TEST(LifecycleRequestText, DigestForms) {
  const auto id = *core::Uuid::parse(kId);
  const auto run = *core::Uuid::parse(kRun);
  std::string out;
  write_stop_target_json({id, std::nullopt, ""}, out);
  EXPECT_EQ(out, std::string(R"({"instanceId":")") + kId + R"(","runId":null})");
  // The same string serves all three writes and is cleared in between, so that each comparison
  // sees a single record.
  out.clear();
  write_stop_target_json({id, run, ""}, out);
  EXPECT_EQ(out, std::string(R"({"instanceId":")") + kId + R"(","runId":")" + kRun + R"("})");
  out.clear();
  write_stop_target_json({id, run, "say \"bye\"\n\x01"}, out);
  EXPECT_EQ(out, std::string(R"({"instanceId":")") + kId + R"(","runId":")" + kRun +
                     R"(","stopInput":"say \"bye\"\n\u0001"})");
  EXPECT_EQ(operation_kind_name(OperationKind::DeleteKeepData), "DeleteKeepData");
}

}  // namespace
