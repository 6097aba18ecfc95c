// Ledger records: the reading rules, the written bytes and their
// determinism.
#include "vantreel/state/ledger.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vantreel {
namespace {

using core::Uuid;

// Dereferences the parse result without a check, so it must be given valid UUID text.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// The first id sorts before the second. The expected texts below rely on this, since instances are
// written in key order.
constexpr const char* kInstanceA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kInstanceB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kRun = "33333333-3333-4333-8333-333333333333";
const std::string kContainer(64, 'a');
const std::string kDigest(64, 'd');

// Gives only part of the config: args, ports and mounts are left out, and the reader fills them in
// as empty arrays, as the expected texts show.
std::string instance_json(const char* id) {
  return std::string(R"({"instanceId":")") + id +
         R"(","name":"n","revision":1,"state":"stopped","config":{"mode":"docker","image":"img:1"}})";
}

// The record that instance_json describes. The state is not set here because its default is
// already the one written as "stopped".
Entry entry(const char* id) {
  Entry e;
  e.instance.instance_id = uuid(id);
  e.instance.name = "n";
  e.instance.revision = 1;
  e.instance.config.image = "img:1";
  return e;
}

// A ledger that uses every record and every phase.
Data full_ledger() {
  Data d;
  d.engine = EngineBinding{"/var/run/docker.sock", "ENGINE:ID"};
  Entry a = entry(kInstanceA);
  // The last member must be true for resourceUnverified to appear in the written text, as a false
  // one is left out. The nonce is the run's own id, so the binding and the history entry refer to
  // the same run.
  a.binding = Binding{uuid(kRun), kDigest, kContainer, true};
  Run run;
  run.run_id = uuid(kRun);
  run.state = InstanceState::Exited;
  run.container_id = kContainer;
  run.started_at = "2024-05-01T10:00:00.000000000Z";
  // The same instant as the text above in milliseconds since 1970. The exit follows 1000 ms later.
  run.started_at_ms = 1714557600000;
  run.exited_at_ms = 1714557601000;
  run.exit_code = 1;
  run.error = "e";
  a.history.emplace(run.run_id, run);
  // One setting away from the defaults, so that the events of the two instances differ and a
  // reader that fell back to defaults would be noticed.
  a.events.crash_restart.enabled = true;
  a.manual_stop_run_id = uuid(kRun);
  d.instances.emplace(uuid(kInstanceA), a);
  d.instances.emplace(uuid(kInstanceB), entry(kInstanceB));
  // Operations t1 to t5 are under way: each has a phase and no result. t6 and t7 are settled the
  // other way round, with a result and no phase.
  d.operations["t1"] = Operation{uuid(kInstanceA), kDigest, Phase{PhaseCreating{}}, std::nullopt};
  d.operations["t2"] = Operation{uuid(kInstanceA), kDigest, Phase{PhaseStarting{std::nullopt}}, std::nullopt};
  // Fills both optional parts of the phase, the command stop and the run to kill. The negative
  // deadline shows that the field is signed.
  d.operations["t3"] = Operation{
      uuid(kInstanceA), kDigest,
      Phase{PhaseStopping{"2024-05-01T10:00:00.000000000Z", CommandStop{kContainer, uuid(kRun), -5, false},
                          uuid(kRun)}},
      std::nullopt};
  d.operations["t4"] = Operation{uuid(kInstanceA), kDigest, Phase{PhaseStopUnconfirmed{kContainer}}, std::nullopt};
  d.operations["t5"] = Operation{uuid(kInstanceA), kDigest, Phase{PhaseRemoving{true, kContainer}}, std::nullopt};
  // The keys are given as z, then a, but the ledger writes a first: result objects are sorted,
  // while ledger records keep their own field order.
  d.operations["t6"] = Operation{uuid(kInstanceB), kDigest, std::nullopt,
                                 Outcome{core::json::Value::parse(R"({"z":1,"a":[true]})")}};
  d.operations["t7"] =
      Operation{uuid(kInstanceB), kDigest, std::nullopt, Outcome{ActionError::unavailable("失败")}};
  d.last_autostart_boot_id = "boot";
  return d;
}

// An absent engine is written as null, whereas an absent boot id leaves no key at all. Setting
// retiring to true shows that the flag is really written and not a fixed false.
TEST(Ledger, EmptyLedgerBytes) {
  Data d;
  d.retiring = true;
  EXPECT_EQ(*write_ledger_text(d), R"({"version":1,"engine":null,"retiring":true,"instances":{},"operations":{}})");
}

// Pins the exact bytes of a ledger, then reads them back to the same data and writes them once
// more. A change to a field's name, place or null handling fails here first, and ledgers already
// on disk depend on the same details.
TEST(Ledger, FullLedgerBytes) {
  const std::string a = kInstanceA, b = kInstanceB, r = kRun, c = kContainer, dg = kDigest;
  const std::string events_default =
      R"("events":{"crashRestart":{"enabled":false,"condition":"on_failure","delaySeconds":3,"maxRetries":3,)"
      R"("stableWindowSeconds":60},"autoStart":{"enabled":false,"delaySeconds":0}},)";
  const std::string events_on =
      R"("events":{"crashRestart":{"enabled":true,"condition":"on_failure","delaySeconds":3,"maxRetries":3,)"
      R"("stableWindowSeconds":60},"autoStart":{"enabled":false,"delaySeconds":0}},)";
  const std::string state_default =
      R"("event_state":{"crashRetries":0,"circuitOpen":false,"circuitReason":null,"pendingRestartAtMs":null,)"
      R"("lastEvent":null})";
  const std::string config = R"("config":{"mode":"docker","image":"img:1","args":[],"ports":[],"mounts":[]})";
  // The order is fixed: version, engine, retiring, instances, operations, and the boot id at the
  // end. Creating has no fields and is written as a bare string, while the other phases are
  // objects with the phase name as their single key.
  const std::string expected =
      R"({"version":1,"engine":{"socket_path":"/var/run/docker.sock","id":"ENGINE:ID"},"retiring":false,)"
      R"("instances":{")" + a + R"(":{"instance":{"instanceId":")" + a +
      R"(","name":"n","revision":1,"state":"stopped",)" + config + R"(},"binding":{"nonce":")" + r +
      R"(","digest":")" + dg + R"(","containerId":")" + c + R"(","resourceUnverified":true},"history":{")" + r +
      R"(":{"runId":")" + r + R"(","mode":"docker","state":"exited","containerId":")" + c +
      R"(","startedAt":"2024-05-01T10:00:00.000000000Z","startedAtMs":1714557600000,"exitedAtMs":1714557601000,)"
      R"("exitCode":1,"error":"e"}},)" + events_on + state_default +
      R"(,"manual_stop_run_id":")" + r + R"("},")" + b + R"(":{"instance":{"instanceId":")" + b +
      R"(","name":"n","revision":1,"state":"stopped",)" + config + R"(},"binding":null,"history":{},)" +
      events_default + state_default + R"(}},"operations":{)"
      R"("t1":{"instance_id":")" + a + R"(","digest":")" + dg + R"(","phase":"Creating","result":null},)"
      R"("t2":{"instance_id":")" + a + R"(","digest":")" + dg + R"(","phase":{"Starting":{"before":null}},"result":null},)"
      R"("t3":{"instance_id":")" + a + R"(","digest":")" + dg +
      R"(","phase":{"Stopping":{"started_at":"2024-05-01T10:00:00.000000000Z","command":{"container_id":")" + c +
      R"(","run_id":")" + r + R"(","deadline_ms":-5,"forced":false},"kill_run_id":")" + r + R"("}},"result":null},)"
      R"("t4":{"instance_id":")" + a + R"(","digest":")" + dg +
      R"(","phase":{"StopUnconfirmed":{"container_id":")" + c + R"("}},"result":null},)"
      R"("t5":{"instance_id":")" + a + R"(","digest":")" + dg +
      R"(","phase":{"Removing":{"delete_instance":true,"container_id":")" + c + R"("}},"result":null},)"
      R"("t6":{"instance_id":")" + b + R"(","digest":")" + dg + R"(","phase":null,"result":{"Ok":{"a":[true],"z":1}}},)"
      R"("t7":{"instance_id":")" + b + R"(","digest":")" + dg +
      R"(","phase":null,"result":{"Err":{"code":"Unavailable","message":"失败"}}}},)"
      R"("last_autostart_boot_id":"boot"})";
  const Data d = full_ledger();
  auto text = write_ledger_text(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  auto back = read_ledger_text(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  // Comparing the rewritten text as well catches anything that reading accepts but that equality
  // of the data does not cover.
  EXPECT_EQ(*write_ledger_text(*back), expected);
}

// Builds the same ledger with its map entries inserted backwards and expects identical bytes, so
// the text depends on the content alone.
TEST(Ledger, SameContentSameBytesWhateverTheOrderOfInsertion) {
  const Data forward = full_ledger();
  Data reverse;
  // The fields outside the two maps are copied one by one. retiring stays at its default, which
  // full_ledger keeps as well; if full_ledger ever sets it, it must be copied here too.
  reverse.version = forward.version;
  reverse.engine = forward.engine;
  reverse.last_autostart_boot_id = forward.last_autostart_boot_id;
  for (auto it = forward.instances.rbegin(); it != forward.instances.rend(); ++it) reverse.instances.insert(*it);
  for (auto it = forward.operations.rbegin(); it != forward.operations.rend(); ++it) reverse.operations.insert(*it);
  EXPECT_EQ(*write_ledger_text(reverse), *write_ledger_text(forward));
  // An object read with its keys in another order writes the same bytes.
  auto shuffled = read_ledger_text(
      R"({"operations":{},"instances":{},"retiring":false,"engine":{"id":"x","socket_path":"/s"},"version":1})");
  ASSERT_TRUE(shuffled);
  // The engine object also gets its fixed order back, socket_path before id, although the input
  // had id first.
  EXPECT_EQ(*write_ledger_text(*shuffled),
            R"({"version":1,"engine":{"socket_path":"/s","id":"x"},"retiring":false,"instances":{},"operations":{}})");
}

TEST(Ledger, UuidKeysAreOrderedByTheirBytes) {
  Data d;
  // Upper-case text parses to the same UUID and is written in lower case.
  auto r = read_ledger_text(std::string(R"({"version":1,"retiring":false,"instances":{")") +
                            "FFFFFFFF-0000-4000-8000-000000000000" + R"(":)" +
                            R"({"instance":)" + instance_json("ffffffff-0000-4000-8000-000000000000") +
                            R"(,"history":{}},")" + kInstanceA + R"(":{"instance":)" + instance_json(kInstanceA) +
                            R"(,"history":{}}},"operations":{}})");
  // The input lists the upper-case ffffffff key first and the 11111111 key second, so keeping the
  // input order would fail the comparison below.
  ASSERT_TRUE(r) << r.error();
  auto text = *write_ledger_text(*r);
  // Each search meets the map key first, because the key stands before the instanceId inside its
  // entry. The positions therefore give the order of the keys.
  EXPECT_LT(text.find(kInstanceA), text.find("ffffffff-0000-4000-8000-000000000000"));
}

// Reading only the head of a ledger text has the outcome of reading it
// whole: the same fault text, or the same fields beside the two maps.
void expect_same_head(const std::string& text, const core::json::ReadResult<Data>& whole, const std::string& name) {
  // The caller passes in the result of the whole read, so only the head is read here. An ASSERT in
  // this helper leaves the helper and not the test that called it.
  auto head = read_ledger_head(text);
  // The two outcomes differ when this message is shown, so it prints the fault of whichever read
  // was refused.
  ASSERT_EQ(head.has_value(), whole.has_value()) << name << ": " << (head ? whole.error() : head.error());
  if (!head) {
    // The texts must be equal, position included. A head reader that skipped over the two maps
    // without checking them would miss the faults inside them.
    EXPECT_EQ(head.error(), whole.error()) << name;
    return;
  }
  EXPECT_EQ(head->version, whole->version) << name;
  EXPECT_EQ(head->engine, whole->engine) << name;
  EXPECT_EQ(head->retiring, whole->retiring) << name;
  EXPECT_EQ(head->last_autostart_boot_id, whole->last_autostart_boot_id) << name;
}

// One input and what becomes of it. No accepted ledger is written as an empty text, so an empty
// string is free to mean refusal.
struct ReadCase {
  const char* name;
  std::string text;
  std::string written;  // empty: refused; else the text written back
};

// The members are pasted right after the instance object, so a non-empty argument must begin with
// a comma. An empty one gives an entry without history, which is refused.
std::string ledger_with_entry(const std::string& entry_members) {
  return std::string(R"({"version":1,"retiring":false,"instances":{")") + kInstanceA + R"(":{"instance":)" +
         instance_json(kInstanceA) + entry_members + R"(}},"operations":{}})";
}

// Takes raw JSON for the single operation "t", so a malformed record can be passed as it is.
std::string ledger_with_operation(const std::string& operation) {
  return std::string(R"({"version":1,"retiring":false,"instances":{},"operations":{"t":)") + operation + "}}";
}

// Each accepted text is compared with what the ledger writes back, which shows both what the
// reader tolerates and which form it settles on. Refused texts are only checked for being refused;
// their wording is tested separately below.
TEST(Ledger, ReadingRules) {
  const std::string a = kInstanceA;
  // An unfinished object: it opens the brace and ends with a comma, so each case has to add at
  // least one member and the closing brace.
  const std::string op_head = std::string(R"({"instance_id":")") + a + R"(","digest":"d",)";
  const std::string events_default =
      R"("events":{"crashRestart":{"enabled":false,"condition":"on_failure","delaySeconds":3,"maxRetries":3,)"
      R"("stableWindowSeconds":60},"autoStart":{"enabled":false,"delaySeconds":0}},)"
      R"("event_state":{"crashRetries":0,"circuitOpen":false,"circuitReason":null,"pendingRestartAtMs":null,)"
      R"("lastEvent":null})";
  // The written form of ledger_with_entry, with the defaults filled in. Only the binding varies,
  // passed as JSON text or as "null".
  const auto entry_out = [&](const std::string& binding) {
    return std::string(R"({"version":1,"engine":null,"retiring":false,"instances":{")") + a +
           R"(":{"instance":{"instanceId":")" + a +
           R"(","name":"n","revision":1,"state":"stopped","config":{"mode":"docker",)"
           R"("image":"img:1","args":[],"ports":[],"mounts":[]}},"binding":)" + binding + R"(,"history":{},)" +
           events_default + R"(}},"operations":{}})";
  };
  // Uses the written form, with the null engine spelled out. The same helper can thus build the
  // input and the expected text, and they are equal when the input is already in its final form,
  // as for an Ok result of [1,"x"].
  const auto with_op = [](const std::string& op) {
    return std::string(R"({"version":1,"engine":null,"retiring":false,"instances":{},"operations":{"t":)") + op +
           "}}";
  };
  // Unknown keys are dropped, optional fields may be absent or null, and required ones such as
  // retiring, history and digest may not be absent. Array forms go by length: Data needs all 6
  // elements, while an operation takes 4 or, with the phase time, 5, so 3 and 6 are refused. A
  // version of 2 passes, so the version number is not judged at this level.
  const ReadCase cases[] = {
      {"extra key in Data", R"({"version":1,"retiring":false,"instances":{},"operations":{},"x":{"y":1}})",
       R"({"version":1,"engine":null,"retiring":false,"instances":{},"operations":{}})"},
      {"null boot id is left out",
       R"({"version":1,"engine":null,"retiring":false,"instances":{},"operations":{},"last_autostart_boot_id":null})",
       R"({"version":1,"engine":null,"retiring":false,"instances":{},"operations":{}})"},
      {"version 2 is read here", R"({"version":2,"retiring":false,"instances":{},"operations":{}})",
       R"({"version":2,"engine":null,"retiring":false,"instances":{},"operations":{}})"},
      {"array form", R"([1,null,false,{},{},null])",
       R"({"version":1,"engine":null,"retiring":false,"instances":{},"operations":{}})"},
      {"array form too short", R"([1,null,false,{},{}])", ""},
      {"missing retiring", R"({"version":1,"instances":{},"operations":{}})", ""},
      {"duplicate version", R"({"version":1,"version":1,"retiring":false,"instances":{},"operations":{}})", ""},
      {"instance key not a UUID", R"({"version":1,"retiring":false,"instances":{"x":{}},"operations":{}})", ""},
      {"entry without events, with extra key", ledger_with_entry(R"(,"history":{},"x":1)"), entry_out("null")},
      {"entry without history", ledger_with_entry(""), ""},
      {"false resourceUnverified is left out",
       ledger_with_entry(R"(,"history":{},"binding":{"nonce":")" + a +
                         R"(","digest":"d","containerId":null,"resourceUnverified":false})"),
       entry_out(std::string(R"({"nonce":")") + a + R"(","digest":"d","containerId":null})")},
      {"binding without containerId", ledger_with_entry(R"(,"history":{},"binding":{"nonce":")" + a + R"(","digest":"d"})"),
       entry_out(std::string(R"({"nonce":")") + a + R"(","digest":"d","containerId":null})")},
      {"extra key in a phase", with_op(op_head + R"("phase":{"Removing":{"container_id":"c","delete_instance":false,"x":1}},"result":null})"),
       with_op(op_head + R"("phase":{"Removing":{"delete_instance":false,"container_id":"c"}},"result":null})")},
      {"Creating in object form", with_op(op_head + R"("phase":{"Creating":null}})"),
       with_op(op_head + R"("phase":"Creating","result":null})")},
      {"Stopping with started_at only", with_op(op_head + R"("phase":{"Stopping":{"started_at":"s"}}})"),
       with_op(op_head + R"("phase":{"Stopping":{"started_at":"s"}},"result":null})")},
      {"Stopping with null command", with_op(op_head + R"("phase":{"Stopping":{"started_at":"s","command":null}}})"),
       with_op(op_head + R"("phase":{"Stopping":{"started_at":"s"}},"result":null})")},
      {"Starting without before", with_op(op_head + R"("phase":{"Starting":{}}})"),
       with_op(op_head + R"("phase":{"Starting":{"before":null}},"result":null})")},
      {"unknown phase", with_op(op_head + R"("phase":"Paused"})"), ""},
      {"Removing short array", with_op(op_head + R"("phase":{"Removing":[true]}})"), ""},
      {"operation without digest", with_op(std::string(R"({"instance_id":")") + a + R"("})"), ""},
      {"outcome Ok of any value", with_op(op_head + R"("phase":null,"result":{"Ok":[1,"x"]}})"),
       with_op(op_head + R"("phase":null,"result":{"Ok":[1,"x"]}})")},
      {"outcome key other than Ok and Err", with_op(op_head + R"("phase":null,"result":{"Done":{}}})"), ""},
      {"extra key in a fault",
       with_op(op_head + R"("phase":null,"result":{"Err":{"code":"Internal","x":[1],"message":"m"}}})"),
       with_op(op_head + R"("phase":null,"result":{"Err":{"code":"Internal","message":"m"}}})")},
      {"fault code in lower case",
       with_op(op_head + R"("phase":null,"result":{"Err":{"code":"internal","message":"m"}}})"), ""},
      {"phase time is written last",
       with_op(R"({"phase_entered_ms":1714557600000,"result":null,"phase":"Creating","digest":"d","instance_id":")" + a +
               R"("})"),
       with_op(op_head + R"("phase":"Creating","result":null,"phase_entered_ms":1714557600000})")},
      {"operation as an array of four", with_op(R"([")" + a + R"(","d",{"Stopping":{"started_at":"s"}},null])"),
       with_op(op_head + R"("phase":{"Stopping":{"started_at":"s"}},"result":null})")},
      {"operation as an array of five", with_op(R"([")" + a + R"(","d","Creating",null,-7])"),
       with_op(op_head + R"("phase":"Creating","result":null,"phase_entered_ms":-7})")},
      {"operation as an array of three", with_op(R"([")" + a + R"(","d","Creating"])"), ""},
      {"operation as an array of six", with_op(R"([")" + a + R"(","d","Creating",null,1,2])"), ""},
      {"phase time null", with_op(op_head + R"("phase":"Creating","phase_entered_ms":null})"),
       with_op(op_head + R"("phase":"Creating","result":null})")},
      {"phase time not an integer", with_op(op_head + R"("phase":"Creating","phase_entered_ms":"1"})"), ""},
      {"command stop without forced",
       with_op(op_head + R"("phase":{"Stopping":{"started_at":"s","command":{"container_id":"c","run_id":")" + a +
               R"(","deadline_ms":1}}}})"),
       ""},
  };
  for (const auto& c : cases) {
    auto r = read_ledger_text(c.text);
    // Runs before the branch on written, so refused texts are compared between the two readers as
    // well.
    expect_same_head(c.text, r, c.name);
    if (c.written.empty()) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    // A refusal here ends the test, and the cases after it are not run.
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    auto text = write_ledger_text(*r);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.written) << c.name;
  }
}

// The same over texts that break a ledger using every record at a random
// place: a byte changed, removed or repeated, or a token put in.
TEST(Ledger, TheHeadIsReadWithEveryCheckOfTheWholeLedger) {
  // Starts from the ledger with all phases and optional records, so that the random edits can land
  // in any of them. It also holds multi-byte characters, which an edit may cut in half.
  const std::string valid = *write_ledger_text(full_ledger());
  const char* const tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "0", "-1", "1.5", "null", "true", "\"x\"",
                                "\"11111111-1111-4111-8111-111111111111\"", " "};
  // The seed is fixed and the values are taken with a plain modulo, so each run tries the same
  // 4000 texts and a failure can be repeated.
  std::mt19937_64 rng(20261227);
  for (int i = 0; i < 4000; ++i) {
    std::string text = valid;
    const std::size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0:
        // Stays below 128, which includes control characters and quotes. The new byte may equal
        // the old one, and then the text remains valid.
        text[at] = static_cast<char>(rng() % 128);
        break;
      case 1:
        // Removes 1 to 8 bytes, or fewer near the end, since erase stops at the end of the string.
        text.erase(at, 1 + rng() % 8);
        break;
      case 2:
        // Repeats up to 8 bytes in place, which can double a digit, a brace or part of a key.
        text.insert(at, text.substr(at, 1 + rng() % 8));
        break;
      default:
        text.insert(at, tokens[rng() % std::size(tokens)]);
    }
    // Many of the texts are refused and some are still valid. Neither outcome is expected in
    // advance; the whole read decides what the head read must give.
    expect_same_head(text, read_ledger_text(text), text);
    // The helper's failures do not stop the loop by themselves. Each one prints the whole ledger
    // text, so the loop ends after the first bad text.
    if (::testing::Test::HasFailure()) break;
  }
}

// Searches for parts of the messages, so the line and column may move, but the names of fields and
// types and the order of the listed phases may not.
TEST(Ledger, MissingFieldTexts) {
  auto r = read_ledger_text(ledger_with_entry(""));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing field `history`"), std::string::npos) << r.error();
  auto op = read_ledger_text(ledger_with_operation(std::string(R"({"instance_id":")") + kInstanceA + R"("})"));
  ASSERT_FALSE(op);
  EXPECT_NE(op.error().find("missing field `digest`"), std::string::npos) << op.error();
  auto arr = read_ledger_text(R"([1,null,false,{},{}])");
  ASSERT_FALSE(arr);
  // Five elements were given. The message names 6 because the array form has to include the
  // optional boot id, if only as null.
  EXPECT_NE(arr.error().find("struct Data with 6 elements"), std::string::npos) << arr.error();
  auto phase = read_ledger_text(ledger_with_operation(std::string(R"({"instance_id":")") + kInstanceA +
                                                      R"(","digest":"d","phase":"Paused"})"));
  ASSERT_FALSE(phase);
  EXPECT_NE(phase.error().find("expected one of `Creating`, `Starting`, `Stopping`, `StopUnconfirmed`, `Removing`"),
            std::string::npos)
      << phase.error();
}

// Phase and time are set together through set_operation_phase: each new phase replaces the earlier
// time, 1000 and then 2000 here.
TEST(Ledger, APhaseCarriesTheTimeItWasEntered) {
  Operation op{uuid(kInstanceA), kDigest, std::nullopt, std::nullopt};
  set_operation_phase(op, Phase(PhaseCreating{}), 1000);
  EXPECT_EQ(op.phase, Phase(PhaseCreating{}));
  EXPECT_EQ(op.phase_entered_ms, 1000);
  set_operation_phase(op, Phase(PhaseStarting{std::nullopt}), 2000);
  EXPECT_EQ(op.phase_entered_ms, 2000);
  // Settled: neither the phase nor its time is written.
  set_operation_phase(op, std::nullopt, 3000);
  op.result = Outcome(ActionError::unknown("x"));
  // Clearing the phase also clears the time, so the 3000 passed with it is not stored.
  EXPECT_FALSE(op.phase_entered_ms);
  Data d;
  d.operations["t"] = op;
  // The key must be missing altogether; a null would be found by this search.
  EXPECT_EQ(write_ledger_text(d)->find("phase_entered_ms"), std::string::npos);
  // A short array is refused with the length it named before the phase time.
  auto arr = read_ledger_text(ledger_with_operation(std::string(R"([")") + kInstanceA + R"(","d","Creating"])"));
  ASSERT_FALSE(arr);
  // An array of 5 is accepted as well, but the message still says 4, because the phase time is the
  // optional fifth element.
  EXPECT_NE(arr.error().find("invalid length 3, expected struct Operation with 4 elements"), std::string::npos)
      << arr.error();
}

// JSON text has to be UTF-8, so a path with other bytes cannot be written. The whole write is
// refused with an error, not carried out with a replaced character that would name a different
// socket.
TEST(Ledger, SocketPathMustBeUtf8) {
  Data d;
  // The byte 0xff occurs nowhere in valid UTF-8. The escape ends at the dot, which is not a hex
  // digit.
  d.engine = EngineBinding{std::string("/run/\xff.sock"), "id"};
  auto text = write_ledger_text(d);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace vantreel
