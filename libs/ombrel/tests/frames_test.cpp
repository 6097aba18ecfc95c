// Reading host frames and writing plugin frames.
#include <gtest/gtest.h>

#include "ombrel/frames.hpp"
#include "ombrel/transport.hpp"

namespace {

using namespace ombrel;

// One row of the reading table: `name` only labels a failure, `body` is parsed as a whole frame,
// and `fault` is compared as the complete message, so any change in the reader's wording shows up
// here. `body` is a std::string rather than a C string because one row holds a NUL byte.
struct ReadCase {
  const char* name;
  std::string body;
  std::string fault;  // empty: reads
};

// Folds both outcomes into one string so that a table can compare them. A frame that reads gives
// the empty string, which means a parse error with an empty message would look the same as
// success.
std::string fault_of(const std::string& body) {
  auto r = parse_host_frame(body);
  return r ? std::string() : r.error().message();
}

// The expected texts follow a pattern. Faults in the JSON text itself, or met while the tag is
// being found, end with a line and column; faults in the fields once the tag is known do not. The
// column is that of the last character read: in `{"type":"shutdown","type":"shutdown"}` the second
// key's closing quote is character 25, hence `column 25`.
TEST(HostFrames, ReadingRules) {
  // Some rows turn on a small difference. 18446744073709551616 is 2^64, one past u64, and is
  // reported as a floating point value, while -1 stays an integer with a bad value. In array form
  // the lengths in messages leave out the tag: `["streamPoll",7,8]` has length 2, and a call has 6
  // elements of which the last two may be missing. The NUL row passes its length, 19 + 1 + 16 =
  // 36, because a plain C string would end at the NUL and the trailing frame would never reach the
  // reader.
  const ReadCase cases[] = {
      {"tag after the fields", R"({"streamId":7,"type":"streamPoll"})", ""},
      {"shutdown with extra members", R"({"type":"shutdown","x":[1,{"y":2}],"x":null})", ""},
      {"hello with ipcMajor only", R"({"type":"hello","ipcMajor":1})", ""},
      {"hello without ipcMajor", R"({"type":"hello"})", "missing field `ipcMajor`"},
      {"hello version null", R"({"type":"hello","ipcMajor":1,"streamProtocol":null})",
       "invalid type: null, expected u32"},
      {"u32 above range", R"({"type":"hello","ipcMajor":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"call without task fields", R"({"type":"call","sequence":1,"requestId":"r","action":"a","input":{}})", ""},
      {"call with null task fields",
       R"({"type":"call","sequence":1,"requestId":"r","action":"a","input":{},"taskId":null,"taskGeneration":null})",
       ""},
      {"call input array", R"({"type":"call","sequence":1,"requestId":"r","action":"a","input":[]})",
       "invalid type: sequence, expected a map"},
      {"call input string", R"({"type":"call","sequence":1,"requestId":"r","action":"a","input":"x"})",
       "invalid type: string \"x\", expected a map"},
      {"call input null", R"({"type":"call","sequence":1,"requestId":"r","action":"a","input":null})",
       "invalid type: null, expected a map"},
      {"sequence with fraction", R"({"type":"reload","sequence":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"sequence with exponent", R"({"type":"reload","sequence":1e0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"sequence negative", R"({"type":"reload","sequence":-1})", "invalid value: integer `-1`, expected u64"},
      {"sequence beyond u64", R"({"type":"reload","sequence":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"payload bytes", R"({"type":"streamInput","streamId":1,"payload":[0,255]})", ""},
      {"payload empty", R"({"type":"streamInput","streamId":1,"payload":[]})", ""},
      {"payload 256", R"({"type":"streamInput","streamId":1,"payload":[256]})",
       "invalid value: integer `256`, expected u8"},
      {"payload -1", R"({"type":"streamInput","streamId":1,"payload":[-1]})",
       "invalid value: integer `-1`, expected u8"},
      {"payload base64", R"({"type":"streamInput","streamId":1,"payload":"AA=="})",
       "invalid type: string \"AA==\", expected a sequence"},
      {"tag with a capital", R"({"type":"Shutdown"})",
       "unknown variant `Shutdown`, expected one of `hello`, `bridgeIncoming`, `bridgePacket`, `reload`, `call`, "
       "`taskCancel`, `taskReply`, `streamOpen`, `streamInput`, `streamPoll`, `streamCancel`, `shutdown` at line 1 "
       "column 18"},
      {"two agreeing tags", R"({"type":"shutdown","type":"shutdown"})",
       "duplicate field `type` at line 1 column 25"},
      {"no tag", R"({"streamId":1})", "missing field `type` at line 1 column 14"},
      {"tag not a string", R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {"repeated defined member", R"({"type":"reload","sequence":1,"sequence":1})", "duplicate field `sequence`"},
      {"repeated undefined member", R"({"type":"reload","sequence":1,"x":1,"x":2})", ""},
      {"array stream poll", R"(["streamPoll",7])", ""},
      {"array shutdown", R"(["shutdown"])", ""},
      {"array empty", R"([])", "missing field `type` at line 1 column 2"},
      {"array too long", R"(["streamPoll",7,8])", "invalid length 2, expected 1 element in sequence"},
      {"array call too short", R"(["call",1])",
       "invalid length 1, expected struct variant HostFrame::Call with 6 elements"},
      {"array call without task fields", R"(["call",1,"r","a",{}])", ""},
      {"array hello with ipcMajor only", R"(["hello",1])", ""},
      {"method object null", R"({"type":"streamOpen","streamId":1,"method":{"terminalAttach":null},"payload":[]})", ""},
      {"method object empty object", R"({"type":"streamOpen","streamId":1,"method":{"terminalAttach":{}},"payload":[]})",
       ""},
      {"method object with 1", R"({"type":"streamOpen","streamId":1,"method":{"terminalAttach":1},"payload":[]})",
       "invalid type: integer `1`, expected unit variant"},
      {"method unknown", R"({"type":"streamOpen","streamId":1,"method":"shell","payload":[]})",
       "unknown variant `shell`, expected one of `terminalAttach`, `fileTransfer`, `resourceWatch`"},
      {"method two members", R"({"type":"streamOpen","streamId":1,"method":{"a":null,"b":null},"payload":[]})",
       "invalid value: map, expected map with a single key"},
      {"side unknown", R"({"type":"bridgePacket","streamId":1,"side":"host","packet":{"kind":"eof"}})",
       "unknown variant `host`, expected `consumer` or `provider`"},
      {"packet kind last", R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":{"data":"AA==","kind":"data"}})",
       ""},
      {"packet array", R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":["close"]})", ""},
      {"packet unknown kind", R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":{"kind":"ping"}})",
       "unknown variant `ping`, expected one of `data`, `event`, `credit`, `eof`, `close`"},
      {"packet event not an object",
       R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":{"kind":"event","value":[1]}})",
       "invalid type: sequence, expected a map"},
      {"packet close null error",
       R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":{"kind":"close","error":null}})", ""},
      {"packet close error without message",
       R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":{"kind":"close","error":{"code":"x"}}})",
       "missing field `message`"},
      {"packet a string", R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":"eof"})",
       "invalid type: string \"eof\", expected internally tagged enum BridgePacket"},
      {"task reply ok", R"({"type":"taskReply","sequence":1,"result":{"Ok":{"taskId":"t","pluginId":"p","action":"a",
       "requestId":"r","state":"running","createdAtMs":-5,"updatedAtMs":1,"pluginVersion":"v","output":{"a":1}}}})", ""},
      {"task reply err", R"({"type":"taskReply","sequence":1,"result":{"Err":{"code":"conflict","message":"m"}}})", ""},
      {"task reply bare Ok", R"({"type":"taskReply","sequence":1,"result":"Ok"})",
       "invalid type: unit variant, expected struct TaskSnapshot"},
      {"task reply other member", R"({"type":"taskReply","sequence":1,"result":{"Maybe":{}}})",
       "unknown variant `Maybe`, expected `Ok` or `Err`"},
      {"task reply unknown state", R"({"type":"taskReply","sequence":1,"result":{"Ok":{"taskId":"t","pluginId":"p",
       "action":"a","requestId":"r","state":"paused","createdAtMs":1,"updatedAtMs":1,"pluginVersion":"v"}}})",
       "unknown variant `paused`, expected one of `queued`, `running`, `succeeded`, `failed`, `outcomeUnknown`, "
       "`cancelled`"},
      {"task reply negative generation", R"({"type":"taskReply","sequence":1,"result":{"Ok":{"taskId":"t",
       "pluginId":"p","action":"a","requestId":"r","state":"queued","createdAtMs":1,"updatedAtMs":1,
       "pluginVersion":"v","generation":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {"task reply unknown code", R"({"type":"taskReply","sequence":1,"result":{"Err":{"code":"gone","message":"m"}}})",
       "unknown variant `gone`, expected one of `invalidArgument`, `notFound`, `conflict`, `failedPrecondition`, "
       "`resourceExhausted`, `unavailable`, `internal`"},
      {"trailing whitespace", "{\"type\":\"shutdown\"} \n\t\r", ""},
      {"trailing letter", R"({"type":"shutdown"} x)", "trailing characters at line 1 column 21"},
      {"trailing frame after a NUL", std::string("{\"type\":\"shutdown\"}\0{\"type\":\"hello\"}", 36),
       "trailing characters at line 1 column 20"},
      {"not an object", R"(5)", "invalid type: integer `5`, expected internally tagged enum HostFrame at line 1 column 1"},
      {"syntax", R"({"type":"shutdown",)", "EOF while parsing an object at line 1 column 19"},
  };
  // A mismatch is reported with the row's name and the loop goes on, so one run shows every row
  // that fails.
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.body), c.fault) << c.name;
}

// The nesting sits under `x`, a member that shutdown does not define, so the limit must hold even
// for values the reader has no use for.
TEST(HostFrames, NestingLimit) {
  // The enclosing object counts as the first level, so `depth` levels need `depth - 1` arrays
  // inside it.
  auto body = [](int depth) {
    return R"({"type":"shutdown","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // 126 arrays plus the object make 127 levels, the deepest body that reads.
  EXPECT_EQ(fault_of(body(127)), "");
  // The fault comes as soon as level 128 opens, before any bracket closes: the text before the
  // arrays is 23 characters long and the 127th `[` is the one too many, 23 + 127 = 150.
  EXPECT_EQ(fault_of(body(128)), "recursion limit exceeded at line 1 column 150");
}

// Checks what the accepted frames contain, where the reading table only checks that they are
// accepted.
TEST(HostFrames, Values) {
  auto call = parse_host_frame(R"({"type":"call","sequence":3,"requestId":"r","action":"a","input":{"b":1,"a":2,"a":3}})");
  // Must stop the test on failure, since the next line dereferences the result. The same holds for
  // the other ASSERT_TRUE checks here.
  ASSERT_TRUE(call);
  const auto& c = std::get<host::Call>(*call);
  // Inside `input` a repeated key is no fault, unlike a repeated member of the frame itself: the
  // last value wins, so `a` is 3 and not 2. The keys also come out sorted, whatever order the host
  // sent them in.
  EXPECT_EQ(core::json::dump_compact(c.input), R"({"a":3,"b":1})");
  // Task fields that are left out read as empty optionals, not as an empty string or a zero
  // generation.
  EXPECT_FALSE(c.task_id);
  EXPECT_FALSE(c.task_generation);
  auto hello = parse_host_frame(R"(["hello",1,1])");
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<host::Hello>(*hello).task_protocol, 1u);
  // The array holds only ones and ends before this field, so the 0 is the value a missing trailing
  // element gets.
  EXPECT_EQ(std::get<host::Hello>(*hello).task_cancel_protocol, 0u);
  auto open = parse_host_frame(R"({"type":"streamOpen","streamId":1,"method":{"resourceWatch":null},"payload":[0,255]})");
  ASSERT_TRUE(open);
  // The object form `{"resourceWatch":null}` names the same method as the plain string would.
  EXPECT_EQ(std::get<host::StreamOpen>(*open).method, StreamMethod::ResourceWatch);
  // 0 and 255 are the two ends of what a payload element may be. The extra parentheses keep the
  // comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(std::get<host::StreamOpen>(*open).payload, (Bytes{0, 255}));
}

// The frames are compared as text, so the order of members is part of what is checked, and so is
// whether an unset member is left out or written as null.
TEST(PluginFrames, MembersOrderAndOmissions) {
  StreamError exhausted{StreamErrorCode::ResourceExhausted, "满"};
  // The smallest ready frame. Its expected text shows that `actions` is written even when empty,
  // as `[]`, while the other lists, flags and protocol numbers disappear when they are not set.
  plugin::Ready ready;
  ready.plugin_id = "p";
  ready.version = "1";
  // Starts from the small frame and sets the optional members, so the two rows together show each
  // of these both left out and written.
  plugin::Ready full = ready;
  full.actions = {ActionDescriptor{"a", Value{{"type", "object"}}, Value::object()}};
  full.async_actions = {"a"};
  full.streaming_methods = {StreamMethod::TerminalAttach, StreamMethod::ResourceWatch};
  full.reload_protocol = 1;
  full.has_config = true;
  full.bridge_protocol = 1;
  full.task_progress_protocol = 1;
  full.cooperative_actions = {"a"};
  full.imports = {BridgeDescriptor{"q", "c", 2, {"x"}}};
  // Error codes are spelled in two ways: a stream error writes `resourceExhausted`, a call error
  // writes `outcome_unknown`. Optional values such as a close packet's error or the unset third
  // field of the progress are left out, never written as null. Result output has its keys sorted
  // at each level, so `b` before `a` in the source comes out as `a` before `b`.
  const std::pair<PluginFrame, std::string> cases[] = {
      {ready, R"({"type":"ready","ipcMajor":1,"pluginId":"p","version":"1","actions":[]})"},
      {full, R"({"type":"ready","ipcMajor":1,"pluginId":"p","version":"1","actions":[{"name":"a","inputSchema":)"
             R"({"type":"object"},"outputSchema":{}}],"asyncActions":["a"],"streamingMethods":["terminalAttach",)"
             R"("resourceWatch"],"reloadProtocol":1,"hasConfig":true,"bridgeProtocol":1,"taskProgressProtocol":1,)"
             R"("cooperativeActions":["a"],"imports":[{"providerId":"q","contract":"c","version":2,"operations":["x"]}]})"},
      {plugin::Reloaded{4, std::nullopt}, R"({"type":"reloaded","sequence":4})"},
      {plugin::Reloaded{4, "坏"}, R"({"type":"reloaded","sequence":4,"error":"坏"})"},
      {plugin::StreamClosed{2, std::nullopt}, R"({"type":"streamClosed","streamId":2})"},
      {plugin::StreamClosed{2, exhausted},
       R"({"type":"streamClosed","streamId":2,"error":{"code":"resourceExhausted","message":"满"}})"},
      {plugin::StreamEvent{2, Bytes{1, 127, 255}}, R"({"type":"streamEvent","streamId":2,"payload":[1,127,255]})"},
      {plugin::StreamEvent{2, Bytes{}}, R"({"type":"streamEvent","streamId":2,"payload":[]})"},
      {plugin::Result{1, "r", Value{{"b", 1}, {"a", Value{{"d", 1}, {"c", 2}}}}},
       R"({"type":"result","sequence":1,"requestId":"r","output":{"a":{"c":2,"d":1},"b":1}})"},
      {plugin::CallError{1, "r", ErrorCode::OutcomeUnknown, "未知"},
       R"({"type":"error","sequence":1,"requestId":"r","code":"outcome_unknown","message":"未知"})"},
      {plugin::TaskRequestFrame{1, task_request::Submit{"a", "q", Value(5)}},
       R"({"type":"taskRequest","sequence":1,"request":{"type":"submit","action":"a","requestId":"q","input":5}})"},
      {plugin::TaskRequestFrame{2, task_request::Cancel{"t"}},
       R"({"type":"taskRequest","sequence":2,"request":{"type":"cancel","taskId":"t"}})"},
      {plugin::TaskProgressFrame{"t", TaskProgress{"p", 1, std::nullopt, 9}},
       R"({"type":"taskProgress","taskId":"t","progress":{"phase":"p","bytesTransferred":1,"bytesPerSecond":9}})"},
      {plugin::BridgePacketFrame{3, BridgeSide::Provider, bridge_packet::Close{}},
       R"({"type":"bridgePacket","streamId":3,"side":"provider","packet":{"kind":"close"}})"},
      {plugin::BridgePacketFrame{3, BridgeSide::Consumer, bridge_packet::Close{BridgeError{"c", "m"}}},
       R"({"type":"bridgePacket","streamId":3,"side":"consumer","packet":{"kind":"close","error":{"code":"c","message":"m"}}})"},
      {plugin::BridgeOpen{3, "p", "c", 1, "op", Value::object()},
       R"({"type":"bridgeOpen","streamId":3,"providerId":"p","contract":"c","version":1,"operation":"op","params":{}})"},
      {plugin::StartupFailed{"失败"}, R"({"type":"startupFailed","message":"失败"})"},
      {plugin::ShutdownFailed{"x"}, R"({"type":"shutdownFailed","message":"x"})"},
  };
  for (const auto& [frame, text] : cases) {
    auto body = encode_plugin_frame(frame);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, text);
    // The test host reads frames back with the same tables.
    auto back = parse_plugin_frame(*body);
    ASSERT_TRUE(back) << back.error().message();
    // Writing the frame that was read back must give the same text again. This catches a member
    // that the reader accepts but drops or changes, which the check on `parse_plugin_frame` alone
    // would let through.
    EXPECT_EQ(*encode_plugin_frame(*back), text);
  }
}

// A ready frame with its actions encoded ahead is the frame encoded with
// the descriptors, also where the plugin id or version is text that looks
// like the list's member; and the spliced text counts toward the limit.
TEST(PluginFrames, ReadyWithActionsEncodedAhead) {
  // The schemas hold a nested array, quotes that need escaping and non-ASCII text, so the spliced
  // text has to match the ordinary encoding in these points too.
  const std::vector<ActionDescriptor> actions = {
      ActionDescriptor{"a", Value{{"type", "object"}, {"required", Value::array({"x"})}}, Value::object()},
      ActionDescriptor{"b.c", Value::object(), Value{{"description", "说明 \"q\""}}}};
  struct Case {
    const char* name;
    std::string plugin_id;
    std::string version;
    std::vector<ActionDescriptor> actions;
    std::vector<std::string> async_actions;
  };
  // The last two rows try to mislead a search for the place of the list. A version of
  // `1","actions":[]` has its quotes escaped in the frame. The plugin id `p\"` is written as
  // `p\\\"`, and the version ending in a backslash is written with `\\` right before its closing
  // quote, so code that takes every quote after a backslash as escaped would miss the end of the
  // string.
  const Case cases[] = {
      {"two actions", "p", "1", actions, {"a"}},
      {"no actions", "p", "1", {}, {}},
      {"version holding the empty list's text", "p", R"(1","actions":[])", actions, {"b.c"}},
      {"plugin id with a backslash before a quote", R"(p\")", R"("actions":[]\)", actions, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin::Ready ready;
    ready.plugin_id = c.plugin_id;
    ready.version = c.version;
    ready.actions = c.actions;
    ready.async_actions = c.async_actions;
    // `hasConfig` is written after the list, so the comparison also covers the text that follows
    // the spliced part.
    ready.has_config = true;
    ready.exports = {BridgeDescriptor{"p", "c", 1, {"x"}}};
    // The ordinary encoding with full descriptors is the reference. Any difference in the spliced
    // frame, even in member order, fails the case.
    const auto expected = encode_plugin_frame(ready);
    ASSERT_TRUE(expected);
    // The frame carries the text given, not the descriptors beside it.
    plugin::Ready names_only = ready;
    // Only the names stay. If the encoder wrote these descriptors instead of the given text, the
    // schemas would be missing and the comparison below would fail.
    for (auto& a : names_only.actions) a = ActionDescriptor{a.name};
    const auto spliced = encode_ready_frame(names_only, core::json::write_text(c.actions));
    ASSERT_TRUE(spliced) << spliced.error().message();
    EXPECT_EQ(*spliced, *expected);
  }

  plugin::Ready ready;
  ready.plugin_id = "p";
  ready.version = "1";
  // Encoded with no actions, so it already contains the two characters `[]` that the given text
  // replaces.
  const std::string shell = *encode_plugin_frame(ready);
  // The text is longer than the free room by the four characters `["` and `"]`. With S for the
  // shell's size it is kMaxFrameBody - S + 4 long, and since it takes the place of `[]`, the body
  // comes to S - 2 + that, or kMaxFrameBody + 2.
  const std::string fits = "[\"" + std::string(kMaxFrameBody - shell.size(), 'x') + "\"]";
  // Cuts off the closing `"]` and two of the x characters, then closes the list again. The text is
  // two bytes shorter, which puts the body exactly on the limit.
  auto exact = encode_ready_frame(ready, fits.substr(0, fits.size() - 2 - 2) + "\"]");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxFrameBody);
  // The uncut text makes the body two bytes too long. The size must be checked with the spliced
  // text included, since the frame without it is far below the limit.
  auto over = encode_ready_frame(ready, fits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "IPC frame exceeds maximum length");
}

// A result frame whose body is exactly `size` bytes.
plugin::Result result_of_size(std::size_t size) {
  // The same frame with an empty `d`, 64 bytes long. It has to match what the encoder writes for
  // sequence 7 and request `r`, or the sizes below are off.
  const std::string shell = R"({"type":"result","sequence":7,"requestId":"r","output":{"d":""}})";
  // Each x adds one byte because it needs no escaping, so a size of 4,194,304 takes 4,194,240 of
  // them. `size` must not be below 64: the subtraction is unsigned and would wrap to a huge count.
  return plugin::Result{7, "r", Value{{"d", std::string(size - shell.size(), 'x')}}};
}

TEST(PluginFrames, SizeLimitAndCallReplies) {
  // 4 MiB, 4 x 1,024 x 1,024 bytes, is the largest body that is still written; one byte more is
  // refused.
  auto exact = encode_plugin_frame(result_of_size(4'194'304));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 4'194'304u);
  auto over = encode_plugin_frame(result_of_size(4'194'305));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "IPC frame exceeds maximum length");

  // A result that is too large becomes an error frame with the same sequence and request id, so
  // the host can still match the reply to its call. The message says that the action was already
  // dispatched, because the failure concerns only the reply.
  EXPECT_EQ(*encode_call_reply(result_of_size(4'194'305)),
            R"({"type":"error","sequence":7,"requestId":"r","code":"resource_exhausted",)"
            R"("message":"response exceeds IPC frame limit; action was already dispatched"})");
  // The message alone fills the limit, so the frame around it goes over. An error reply is
  // replaced like a result, and its own code, Internal, gives way to `resource_exhausted`.
  plugin::CallError big_error{8, "q", ErrorCode::Internal, std::string(4'194'304, 'm')};
  EXPECT_EQ(*encode_call_reply(big_error),
            R"({"type":"error","sequence":8,"requestId":"q","code":"resource_exhausted",)"
            R"("message":"response exceeds IPC frame limit; action was already dispatched"})");
  // Other frames are not replaced.
  auto event = encode_call_reply(plugin::StartupFailed{std::string(4'194'304, 'm')});
  // This frame has no sequence or request id to answer to, so the size error goes back to the
  // caller of the encoder.
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message(), "IPC frame exceeds maximum length");
}

TEST(Errors, AlternateFormAndCut) {
  // Each error wraps its cause as the second argument, and the alternate form joins them from the
  // outermost inwards.
  Error e("a", Error("b", Error("c")));
  EXPECT_EQ(e.alternate(), "a: b: c");
  // The 2,048 limit applies to the formatted text as a whole. With one-byte characters, bytes and
  // characters are the same count; the wide text below tells them apart.
  EXPECT_EQ(format_error_text(Error(std::string(3000, 'x'))).size(), 2048u);
  // Three-byte characters: 2,048 characters, never half of one.
  std::string wide;
  // Gives 3,000 characters in 9,000 bytes. The cut must fall at 2,048 x 3 = 6,144 bytes; a cut at
  // 2,048 bytes would land two bytes into a character, as 682 x 3 = 2,046.
  for (int i = 0; i < 3000; ++i) wide += "错";
  EXPECT_EQ(format_error_text(Error(wide)), wide.substr(0, 2048 * 3));
  // Five bytes but three characters, so a limit of 3 leaves the text whole. With a fourth
  // character, only that one is dropped.
  EXPECT_EQ(truncate_chars("ab错", 3), "ab错");
  EXPECT_EQ(truncate_chars("ab错c", 3), "ab错");
}

}  // namespace
