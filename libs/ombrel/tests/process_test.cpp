// The kit driven from outside: the tests play the host of the test plugin,
// write frames to the real process and read its frames and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ombrel_testing/host.hpp"

namespace {

namespace t = ombrel::testing;
using t::Value;
using namespace std::chrono_literals;

using Env = std::vector<std::pair<std::string, std::string>>;

// One plugin process per object. Most tests make a fresh one for each case, because a fatal frame
// or a shutdown ends the process and nothing can be sent after it.
struct Plugin {
  explicit Plugin(Env env = {})
      : p(t::ProcessOptions{OMBREL_TEST_PLUGIN, {}, std::move(env), {"ZELK_PLUGIN_CONFIG_PATH"}}) {}

  // Sends hello and returns the ready frame (or whatever came instead).
  Value start(const t::HelloVersions& v = {}) {
    // The handshake has to come first: a call sent before hello ends the run, as RefusedHellos
    // shows. Passing other versions in `v` changes what the host offers.
    p.send(t::hello(v));
    return p.read_json();
  }
  // Returns the next frame the plugin writes, whatever it answers, so it only pairs with `frame`
  // when no earlier reply is still unread.
  Value roundtrip(const Value& frame) {
    p.send(frame);
    return p.read_json();
  }
  // The run ended with `status` and this line on standard error, and wrote
  // nothing more.
  void expect_end(int status, const std::string& error = "") {
    // A frame the test has not read makes this fail, so a passing expect_end also proves that the
    // plugin wrote no extra reply.
    EXPECT_TRUE(p.output_ended()) << "unexpected further output";
    EXPECT_EQ(p.wait_exit(), status);
    // With an empty `error` standard error is not looked at, so the status 0 cases say nothing
    // about its text.
    if (!error.empty()) {
      EXPECT_EQ(p.stderr_text(), "Error: " + error + "\n");
    }
  }

  t::PluginProcess p;
};

// The request id follows the sequence, as in the frames t::call builds: call 1 is answered with
// "r1". Tests can therefore compare the whole frame by value.
Value error_frame(std::uint64_t sequence, const std::string& code, const std::string& message) {
  return Value{{"type", "error"},
               {"sequence", sequence},
               {"requestId", "r" + std::to_string(sequence)},
               {"code", code},
               {"message", message}};
}

// ---- Transport ------------------------------------------------------------

TEST(Transport, FramingBoundsAndTruncations) {
  struct Case {
    const char* name;
    std::string bytes;  // written after ready, then input is closed
    int status;
    std::string error;
  };
  // Placed behind a bad length in the last case. If the plugin read on after the error, this frame
  // could end the run with status 0 instead of 1.
  const std::string shutdown = t::frame_bytes(R"({"type":"shutdown"})");
  // The explicit lengths keep the zero bytes, which would otherwise end the literal. The prefix is
  // big-endian: 00 00 00 10 announces 16 body bytes and 7 follow, so the body is cut short; 00 40
  // 00 01 is 4,194,305, one above the bound. {"type":"shutdown"} is 19 characters long, which puts
  // the first trailing character at column 20.
  const Case cases[] = {
      {"clean end at a frame boundary", "", 0, ""},
      {"one prefix byte", std::string("\0", 1), 1, "unexpected end of input"},
      {"two prefix bytes", std::string("\0\0", 2), 1, "unexpected end of input"},
      {"three prefix bytes", std::string("\0\0\0", 3), 1, "unexpected end of input"},
      {"inside a body", std::string("\0\0\0\x10{\"type\"", 11), 1, "unexpected end of input"},
      {"length zero", std::string("\0\0\0\0", 4), 1, "IPC frame length outside bounds"},
      {"length above the bound", std::string("\0\x40\0\x01", 4) + "{}", 1, "IPC frame length outside bounds"},
      {"whitespace after the body", t::frame_bytes("{\"type\":\"shutdown\"} \t\r\n"), 0, ""},
      {"a letter after the body", t::frame_bytes(R"({"type":"shutdown"}x)"), 1,
       "trailing characters at line 1 column 20"},
      {"a second value after the body", t::frame_bytes(R"({"type":"shutdown"}{})"), 1,
       "trailing characters at line 1 column 20"},
      {"frames after an error are not read", std::string("\0\0\0\0", 4) + shutdown, 1,
       "IPC frame length outside bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    ASSERT_EQ(plugin.start()["type"], "ready");
    plugin.p.write_raw(c.bytes);
    // Closing the input is what turns a partial prefix or body into an end of input; with the pipe
    // open the plugin could still wait for the remaining bytes.
    plugin.p.close_input();
    plugin.expect_end(c.status, c.error);
  }
}

// The member `x` has no use in a shutdown frame, yet its depth counts. Both sides of the limit are
// tried: 127 levels pass and 128 fail.
TEST(Transport, NestingLimitHoldsForDroppedMembers) {
  auto nested = [](int arrays) {
    return R"({"type":"shutdown","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  {
    Plugin plugin;
    ASSERT_EQ(plugin.start()["type"], "ready");
    plugin.p.write_frame(nested(126));  // 127 levels with the frame's object
    plugin.expect_end(0);
  }
  {
    Plugin plugin;
    ASSERT_EQ(plugin.start()["type"], "ready");
    // 127 arrays and the object make 128 levels. The text before the first bracket takes 23
    // characters, so the 127th bracket stands at 23 + 127 = 150, the column in the error.
    plugin.p.write_frame(nested(127));
    plugin.expect_end(1, "recursion limit exceeded at line 1 column 150");
  }
}

// The frame bound applies in both directions, but with different results: a reply that is too
// large costs only that call, and the process goes on to take the shutdown.
TEST(Transport, LargestBodyIsReadAndOversizedReplyIsReplaced) {
  Plugin plugin;
  ASSERT_EQ(plugin.start()["type"], "ready");
  const std::string head = R"({"type":"call","sequence":9,"requestId":"r9","action":"echo","input":{"pad":")";
  const std::string tail = R"("}})";
  // The padding makes up whatever head and tail leave, so the body lands exactly on the bound. The
  // wrapping of the echoed reply is 3 bytes shorter than that of the call (77 against 80), so the
  // echo still fits in a frame.
  const std::string body = head + std::string(4'194'304 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), 4'194'304u);
  plugin.p.write_frame(body);
  const Value echoed = plugin.p.read_json();
  EXPECT_EQ(echoed["type"], "result");
  EXPECT_EQ(echoed["output"]["input"]["pad"].get<std::string>().size(), 4'194'304 - head.size() - tail.size());
  // An output larger than a frame may be.
  plugin.p.send(t::call(10, "big", Value{{"bytes", 4'194'304}}));
  EXPECT_EQ(plugin.p.read_json(),
            error_frame(10, "resource_exhausted", "response exceeds IPC frame limit; action was already dispatched"));
  plugin.p.send(t::shutdown());
  plugin.expect_end(0);
}

// Each body is complete as a frame but wrong as JSON or as a host frame. The exact text is
// compared, including whether it carries a position: the unknown type and the cut-off object do,
// the duplicate field and the wrong value types do not.
TEST(Transport, MalformedBodiesEndTheRunWithTheReaderText) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Numbers are not converted: 1.0 is refused for an integer field and 256 for a byte. A frame may
  // also come as an array, but then it needs all its elements, so `["call",1]` has 1 of 6.
  const Case cases[] = {
      {R"({"type":"Hello"})",
       "unknown variant `Hello`, expected one of `hello`, `bridgeIncoming`, `bridgePacket`, `reload`, `call`, "
       "`taskCancel`, `taskReply`, `streamOpen`, `streamInput`, `streamPoll`, `streamCancel`, `shutdown` at line 1 "
       "column 15"},
      {R"({"type":"reload","sequence":1,"sequence":2})", "duplicate field `sequence`"},
      {R"({"type":"call","sequence":1,"requestId":"r","action":"echo","input":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"type":"streamPoll","streamId":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"streamInput","streamId":1,"payload":[256]})", "invalid value: integer `256`, expected u8"},
      {R"(["call",1])", "invalid length 1, expected struct variant HostFrame::Call with 6 elements"},
      {R"({"type":"call")", "EOF while parsing an object at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Plugin plugin;
    ASSERT_EQ(plugin.start()["type"], "ready");
    // The input stays open here, so the plugin must end on the error itself and not on the end of
    // input.
    plugin.p.write_frame(c.body);
    plugin.expect_end(1, c.error);
  }
}

// ---- Handshake ----------------------------------------------------------------

TEST(Handshake, RefusedHellos) {
  struct Case {
    const char* name;
    std::optional<std::string> first;  // none: input closed at once
  };
  const Case cases[] = {
      {"input closed before anything", std::nullopt},
      {"ipcMajor 2", R"({"type":"hello","ipcMajor":2,"taskProtocol":1})"},
      {"a call first", R"({"type":"call","sequence":1,"requestId":"r","action":"echo","input":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    // Without a first frame only the closing below happens, which counts as a missing hello.
    if (c.first) plugin.p.write_frame(*c.first);
    plugin.p.close_input();
    plugin.expect_end(1, "missing or incompatible host hello");
  }
}

// The same message has to appear twice, in the startupFailed frame and on standard error, with
// exit status 1.
TEST(Handshake, StartupFailures) {
  struct Case {
    const char* decl;
    t::HelloVersions hello;
    std::string message;
  };
  // Version 0 stands for a protocol the host does not declare; the other versions keep their
  // defaults.
  t::HelloVersions no_tasks;
  no_tasks.task = 0;
  t::HelloVersions no_streams;
  no_streams.stream = 0;
  // The last two cases use the same faulty declaration. With stream version 0 the version error
  // wins, so the protocol check comes before the check for duplicate methods.
  const Case cases[] = {
      {"async-empty", no_tasks, "宿主任务协议不兼容：需要版本 1，实际版本 0（0 表示未声明）"},
      {"async-unregistered", {}, "异步动作未注册：nope"},
      {"async-dup", {}, "重复声明异步动作：echo"},
      {"coop-no-async", {}, "协作取消动作必须是不重复的异步动作：echo"},
      {"coop-dup", {}, "协作取消动作必须是不重复的异步动作：coop.wait"},
      {"streams-dup", {}, "重复声明流方法"},
      {"streams-dup", no_streams, "宿主流协议不兼容：需要版本 1，实际版本 0（0 表示未声明）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Plugin plugin(Env{{"OMBREL_TEST_DECL", c.decl}});
    // The parentheses around the expected value are needed: the preprocessor would otherwise split
    // the macro arguments at the commas inside the braces.
    EXPECT_EQ(plugin.start(c.hello), (Value{{"type", "startupFailed"}, {"message", c.message}}));
    plugin.expect_end(1, c.message);
  }
}

// The frame carries the hook's error with its cause joined by a colon, while standard error puts
// "plugin on_start failed: " in front of it.
TEST(Handshake, StartHookFailure) {
  Plugin plugin(Env{{"OMBREL_TEST_FAIL_START", "起动失败"}});
  EXPECT_EQ(plugin.start(), (Value{{"type", "startupFailed"}, {"message", "起动失败: start cause"}}));
  plugin.expect_end(1, "plugin on_start failed: 起动失败: start cause");
}

TEST(Handshake, StartupFailedTextIsCutTo2048Characters) {
  Plugin plugin(Env{{"OMBREL_TEST_FAIL_START", "long"}});
  const Value frame = plugin.start();
  ASSERT_EQ(frame["type"], "startupFailed");
  const std::string message = frame["message"];
  std::size_t chars = 0;
  // Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). For example 第
  // has three bytes but adds 1.
  for (unsigned char c : message) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 2048u);
  // The text starts with the outermost error, so the cut drops the inner causes at the end.
  EXPECT_TRUE(message.starts_with("第399层失败: 第398层失败"));
  EXPECT_EQ(plugin.p.wait_exit(), 1);
}

TEST(Handshake, ReadyOfAPluginThatDeclaresNothingOptional) {
  Plugin plugin(Env{{"OMBREL_TEST_DECL", "plain"}});
  plugin.p.send(t::hello());
  // Comparing the raw text fixes the member order and shows that undeclared features leave no
  // member behind, while an empty `actions` is still written.
  EXPECT_EQ(plugin.p.read_frame(),
            R"({"type":"ready","ipcMajor":1,"pluginId":"ombrel-test","version":"1.0.0","actions":[]})");
}

// An optional member appears only when the plugin declares the feature and the host offers it. The
// first case holds back nothing, yet the reload, config and streaming members stay absent; the
// second withdraws three protocols and five members disappear.
TEST(Handshake, ReadyFollowsTheNegotiation) {
  struct Case {
    const char* name;
    t::HelloVersions hello;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Setting bridge to 0 also takes away `imports` and `exports`, not just the protocol number.
  t::HelloVersions none_optional;
  none_optional.bridge = 0;
  none_optional.task_progress = 0;
  none_optional.task_cancel = 0;
  const std::vector<std::string> always{"type", "ipcMajor", "pluginId", "version", "actions", "asyncActions"};
  const Case cases[] = {
      {"all offered", {},
       {"bridgeProtocol", "taskProgressProtocol", "cooperativeActions", "imports", "exports"},
       {"reloadProtocol", "hasConfig", "streamingMethods"}},
      {"bridge, progress and cancel not offered", none_optional, {},
       {"bridgeProtocol", "taskProgressProtocol", "cooperativeActions", "imports", "exports", "reloadProtocol"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    const Value ready = plugin.start(c.hello);
    for (const auto& key : always) EXPECT_TRUE(ready.contains(key)) << key;
    for (const auto& key : c.present) EXPECT_TRUE(ready.contains(key)) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(ready.contains(key)) << key;
  }
  Plugin plugin;
  plugin.p.send(t::hello());
  // The checks above only ask whether a member exists; the order can be seen only in the text as
  // written.
  const std::string ready = *plugin.p.read_frame();
  // Member order of the written frame.
  std::vector<std::size_t> at;
  for (const char* key : {"\"type\"", "\"ipcMajor\"", "\"pluginId\"", "\"version\"", "\"actions\"", "\"asyncActions\"",
                          "\"bridgeProtocol\"", "\"taskProgressProtocol\"", "\"cooperativeActions\"", "\"imports\"",
                          "\"exports\""}) {
    at.push_back(ready.find(key));
    // A missing name must stop the test here: npos is the largest possible position, so a missing
    // last member would still pass as sorted.
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_NE(ready.find(R"("bridgeProtocol":1,"taskProgressProtocol":1,"cooperativeActions":["coop.wait"])"),
            std::string::npos);
}

// ---- Run loop ---------------------------------------------------------------------

TEST(RunLoop, CallsAndTheirReplies) {
  Plugin plugin;
  ASSERT_EQ(plugin.start()["type"], "ready");
  // The input is sent as b, a and comes back as a, b, so the reply text compared below does not
  // depend on the order of sending.
  plugin.p.send(t::call(1, "echo", Value{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(plugin.p.read_frame(), R"({"type":"result","sequence":1,"requestId":"r1","output":{"input":{"a":2,"b":1}}})");
  plugin.p.send(t::call(2, "fail", Value{{"code", "not_found"}, {"message", "实例不存在"}}));
  EXPECT_EQ(plugin.p.read_json(), error_frame(2, "not_found", "实例不存在"));
  // A handler that says "cancelled" although the host asked for nothing.
  plugin.p.send(t::call(3, "cancelled"));
  EXPECT_EQ(plugin.p.read_json(), error_frame(3, "outcome_unknown", "未收到有效的任务取消请求"));
  // An asynchronous action is valid only with a task id, and the handler can see the id it was
  // given.
  plugin.p.send(t::call(4, "async.echo", Value::object(), "task-4"));
  EXPECT_EQ(plugin.p.read_json()["output"]["taskId"], "task-4");
  plugin.p.send(t::shutdown());
  plugin.expect_end(0);
}

// Task id and cancel generation must fit the declaration exactly: an asynchronous action needs a
// task id and a plain one must not have it; a cooperative one also needs a generation other than 0
// when cancel is offered, and no other call may carry one.
TEST(RunLoop, TaskFieldsMustMatchTheDeclaration) {
  struct Case {
    const char* name;
    Value call;
    bool cancel_offered = true;
  };
  const Case cases[] = {
      {"async action without task id", t::call(1, "async.echo")},
      {"plain action with task id", t::call(1, "echo", Value::object(), "t")},
      {"cooperative action without generation", t::call(1, "coop.wait", Value::object(), "t")},
      {"cooperative action with generation 0", t::call(1, "coop.wait", Value::object(), "t", 0)},
      {"generation for an action that is not cooperative", t::call(1, "async.echo", Value::object(), "t", 3)},
      {"generation while cancel is not offered", t::call(1, "coop.wait", Value::object(), "t", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    t::HelloVersions hello;
    if (!c.cancel_offered) hello.task_cancel = 0;
    ASSERT_EQ(plugin.start(hello)["type"], "ready");
    // A mismatch refuses just this call. The run goes on, and closing the input afterwards still
    // gives status 0.
    EXPECT_EQ(plugin.roundtrip(c.call), error_frame(1, "invalid_argument", "动作声明与宿主任务派发不匹配"));
    plugin.p.close_input();
    plugin.expect_end(0);
  }
}

TEST(RunLoop, SixtyFifthCallIsRefusedAndShutdownAbortsCallsInFlight) {
  // The process id in the name keeps test runs side by side apart. A file left from an earlier run
  // is removed first, as it would make the check at the end pass without the hook.
  const auto mark = std::filesystem::temp_directory_path() / ("ombrel-stop-" + std::to_string(::getpid()));
  std::filesystem::remove(mark);
  Plugin plugin(Env{{"OMBREL_TEST_STOP_MARK", mark.string()}});
  ASSERT_EQ(plugin.start()["type"], "ready");
  // These calls sleep for a minute, far longer than the test, so all 64 places stay taken while
  // the next calls arrive.
  for (std::uint64_t i = 1; i <= 64; ++i) plugin.p.send(t::call(i, "sleep", Value{{"ms", 60000}}));
  // The task field check comes before the call limit.
  EXPECT_EQ(plugin.roundtrip(t::call(65, "async.echo")),
            error_frame(65, "invalid_argument", "动作声明与宿主任务派发不匹配"));
  // This call is valid in itself, so only the limit can refuse it. Call 65 took no place, since it
  // was refused for its fields.
  EXPECT_EQ(plugin.roundtrip(t::call(66, "echo")), error_frame(66, "resource_exhausted", "worker call limit reached"));
  // The sleeping calls are dropped without a reply: expect_end allows no further output.
  plugin.p.send(t::shutdown());
  plugin.expect_end(0);
  EXPECT_TRUE(std::filesystem::exists(mark)) << "the stop hook runs after shutdown";
  std::filesystem::remove(mark);
}

// Closing the input is also a regular end with status 0, but unlike a shutdown frame it skips the
// stop hook, so the mark must not appear.
TEST(RunLoop, EndOfInputAbortsCallsWithoutTheStopHook) {
  const auto mark = std::filesystem::temp_directory_path() / ("ombrel-eof-" + std::to_string(::getpid()));
  std::filesystem::remove(mark);
  Plugin plugin(Env{{"OMBREL_TEST_STOP_MARK", mark.string()}});
  ASSERT_EQ(plugin.start()["type"], "ready");
  plugin.p.send(t::call(1, "sleep", Value{{"ms", 60000}}));
  plugin.p.close_input();
  plugin.expect_end(0);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(RunLoop, StopHookFailure) {
  Plugin plugin(Env{{"OMBREL_TEST_FAIL_STOP", "停止失败"}});
  ASSERT_EQ(plugin.start()["type"], "ready");
  // A failing stop hook is reported in place of a silent end, and the exit status becomes 1. As
  // with the start hook, only standard error has the prefix.
  EXPECT_EQ(plugin.roundtrip(t::shutdown()), (Value{{"type", "shutdownFailed"}, {"message", "停止失败"}}));
  plugin.expect_end(1, "plugin on_stop failed: 停止失败");
}

// These frames end the whole run with status 1 and no reply frame, unlike calls with wrong task
// fields or over the limit, which are refused one by one.
TEST(RunLoop, FatalFrames) {
  struct Case {
    const char* name;
    t::HelloVersions hello;
    std::string frame;
    std::string error;
  };
  t::HelloVersions no_cancel;
  no_cancel.task_cancel = 0;
  t::HelloVersions no_streams;
  no_streams.stream = 0;
  t::HelloVersions no_bridge;
  no_bridge.bridge = 0;
  const std::string incoming = R"({"type":"bridgeIncoming","streamId":1,"operation":"run","params":{}})";
  // The oversized params come to 65,537 bytes: 6 before the padding, 65,529 of padding and 2 after
  // it, one more than 65,536. They get the same message as an undeclared operation.
  const Case cases[] = {
      {"second hello", {}, t::hello().dump(), "unexpected hello after ready"},
      {"task cancel not offered", no_cancel, t::task_cancel(1, "t", 1).dump(), "收到未协商的任务取消帧"},
      {"stream open not offered", no_streams,
       R"({"type":"streamOpen","streamId":1,"method":"terminalAttach","payload":[]})", "收到未协商的流帧"},
      {"stream id zero", {}, R"({"type":"streamOpen","streamId":0,"method":"terminalAttach","payload":[]})",
       "流 ID 必须非零且严格递增"},
      {"reload without a reload hook", {}, R"({"type":"reload","sequence":7})", "收到未协商的重载帧"},
      {"bridge not offered", no_bridge, incoming, "收到未协商的桥接流"},
      {"undeclared bridge operation", {},
       R"({"type":"bridgeIncoming","streamId":1,"operation":"test.run","params":{}})", "桥接调用超出声明"},
      {"oversized bridge params", {},
       R"({"type":"bridgeIncoming","streamId":1,"operation":"run","params":{"p":")" + std::string(65'529, 'x') +
           R"("}})",
       "桥接调用超出声明"},
      {"bridge packet that breaks its limits", {},
       R"({"type":"bridgePacket","streamId":1,"side":"provider","packet":{"kind":"data","data":"AB=="}})",
       "invalidArgument: 桥接消息格式或大小超出约定"},
      {"a call task that throws", {}, t::call(1, "panic").dump(),
       "plugin action terminated unexpectedly: action exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    ASSERT_EQ(plugin.start(c.hello)["type"], "ready");
    plugin.p.write_frame(c.frame);
    plugin.expect_end(1, c.error);
  }
  // Kept out of the table because it needs another declaration, and Case holds only hello
  // versions.
  Plugin plugin(Env{{"OMBREL_TEST_DECL", "no-bridge-handler"}});
  ASSERT_EQ(plugin.start()["type"], "ready");
  plugin.p.write_frame(incoming);
  plugin.expect_end(1, "Worker 未声明桥接提供方");
}

TEST(RunLoop, StreamFramesWithoutStreamRegistry) {
  Plugin plugin;
  ASSERT_EQ(plugin.start()["type"], "ready");
  // Input, credit and cancel for unknown streams write nothing.
  plugin.p.send(Value{{"type", "streamInput"}, {"streamId", 3}, {"payload", Value::array()}});
  plugin.p.send(Value{{"type", "streamPoll"}, {"streamId", 3}});
  plugin.p.send(Value{{"type", "streamCancel"}, {"streamId", 3}});
  // A method that was not negotiated closes only this stream. The run ends only if the stream
  // protocol as a whole was not offered, as in FatalFrames.
  EXPECT_EQ(plugin.roundtrip(Value{{"type", "streamOpen"}, {"streamId", 5}, {"method", "fileTransfer"},
                                   {"payload", Value::array({1, 2})}}),
            (Value{{"type", "streamClosed"},
                   {"streamId", 5},
                   {"error", {{"code", "unavailable"}, {"message", "未协商此流方法"}}}}));
  // The refused id still counts as used.
  plugin.p.write_frame(R"({"type":"streamOpen","streamId":5,"method":"terminalAttach","payload":[]})");
  plugin.expect_end(1, "流 ID 必须非零且严格递增");
}

// ---- Cooperative tasks -----------------------------------------------------------------

TEST(Tasks, RequestsRepliesAndSequences) {
  Plugin plugin;
  ASSERT_EQ(plugin.start()["type"], "ready");
  plugin.p.send(t::call(1, "task.get", Value{{"taskId", "T1"}}, "own"));
  EXPECT_EQ(plugin.p.read_frame(), R"({"type":"taskRequest","sequence":1,"request":{"type":"get","taskId":"T1"}})");
  // Unknown sequences are ignored.
  plugin.p.send(t::task_reply_ok(9, "T9"));
  plugin.p.send(t::task_reply_ok(1, "T1"));
  Value result = plugin.p.read_json();
  EXPECT_EQ(result["output"]["ok"]["taskId"], "T1");
  EXPECT_EQ(result["output"]["ok"]["state"], "succeeded");
  // A second reply for the same sequence changes nothing.
  plugin.p.send(t::task_reply_ok(1, "T1"));

  plugin.p.send(t::call(2, "task.get", Value{{"taskId", "T2"}}, "own"));
  EXPECT_EQ(plugin.p.read_json()["sequence"], 2);
  plugin.p.send(t::task_reply_err(2, "notFound", "任务不存在"));
  EXPECT_EQ(plugin.p.read_json()["output"], (Value{{"err", {{"code", "notFound"}, {"message", "任务不存在"}}}}));

  // A request too large for a frame is refused but uses its sequence.
  plugin.p.send(t::call(3, "task.submit", Value{{"action", "x"}, {"bytes", 4'194'304}}, "own"));
  EXPECT_EQ(plugin.p.read_json()["output"],
            (Value{{"err", {{"code", "resourceExhausted"}, {"message", "任务请求超出 IPC 帧大小上限，未发送"}}}}));
  plugin.p.send(t::call(4, "task.get", Value{{"taskId", "T4"}}, "own"));
  // Sequence 3 went to the request that was never sent, so this one is 4. It is left unanswered on
  // purpose, and the shutdown must still end the run.
  EXPECT_EQ(plugin.p.read_json()["sequence"], 4);
  plugin.p.send(t::shutdown());
  plugin.expect_end(0);
}

TEST(Tasks, SixtyFourPendingRequestsAtMost) {
  Plugin plugin;
  ASSERT_EQ(plugin.start()["type"], "ready");
  // Asks for 65 requests at once, one more than the table holds.
  plugin.p.send(t::call(1, "task.flood", Value{{"count", 65}, {"taskId", "T"}}, "own"));
  std::vector<std::uint64_t> sequences;
  for (int i = 0; i < 64; ++i) {
    const Value frame = plugin.p.read_json();
    ASSERT_EQ(frame["type"], "taskRequest");
    sequences.push_back(frame["sequence"]);
  }
  // The result must not come yet either: the handler still waits for the 64 replies, so the output
  // has to stay quiet for the whole time.
  EXPECT_FALSE(plugin.p.read_frame(300ms)) << "no 65th request frame";
  for (auto s : sequences) plugin.p.send(t::task_reply_ok(s, "T"));
  EXPECT_EQ(plugin.p.read_json()["output"],
            (Value{{"ok", 64}, {"errors", Value::array({"Worker 待处理任务请求已达上限"})}}));
  // With the table free again, the next request is sent.
  plugin.p.send(t::call(2, "task.get", Value{{"taskId", "T"}}, "own"));
  // The refused 65th request used no sequence, so the count goes on from 64. This differs from a
  // request that is too large for a frame, which does use one.
  EXPECT_EQ(plugin.p.read_json()["sequence"], 65);
  plugin.p.send(t::shutdown());
  plugin.expect_end(0);
}

TEST(Tasks, ProgressReports) {
  // Only the first and last reports are valid. The others have a blank phase, a line break, 97
  // characters where 96 are allowed, and more bytes transferred than the total. `totalBytes` may
  // be left out.
  const Value reports = Value::array({
      {{"phase", "下载"}, {"bytesTransferred", 5}, {"totalBytes", 10}},
      {{"phase", "   "}, {"bytesTransferred", 0}},
      {{"phase", "a\nb"}, {"bytesTransferred", 0}},
      {{"phase", std::string(97, 'p')}, {"bytesTransferred", 0}},
      {{"phase", "x"}, {"bytesTransferred", 11}, {"totalBytes", 10}},
      {{"phase", std::string(96, 'p')}, {"bytesTransferred", 7}},
  });
  const std::string refused = "任务进度格式或所属任务不匹配";
  {
    Plugin plugin;
    ASSERT_EQ(plugin.start()["type"], "ready");
    plugin.p.send(t::call(1, "task.progress", Value{{"reports", reports}}, "T"));
    // The sources are served in random order: the result may overtake the
    // second report, but reports keep their order.
    std::vector<std::string> progress;
    Value result;
    // Three frames are due: two accepted reports and the result. They are told apart by their
    // first bytes, as their order is not fixed.
    for (int i = 0; i < 3; ++i) {
      const std::string body = plugin.p.read_frame().value_or("");
      if (body.starts_with(R"({"type":"taskProgress")")) {
        progress.push_back(body);
      } else {
        result = Value::parse(body);
      }
    }
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0],
              R"({"type":"taskProgress","taskId":"T","progress":{"phase":"下载","bytesTransferred":5,"totalBytes":10}})");
    EXPECT_EQ(Value::parse(progress[1])["progress"]["bytesTransferred"], 7);
    // One entry per report in the order given: null for accepted, otherwise the reason. A refused
    // report does not stop the ones after it.
    EXPECT_EQ(result["output"]["outcomes"], Value::array({nullptr, refused, refused, refused, refused, nullptr}));
    // Another task's progress.
    plugin.p.send(t::call(2, "task.progress", Value{{"reports", Value::array({reports[0]})}, {"taskId", "U"}}, "T"));
    EXPECT_EQ(plugin.p.read_json()["output"]["outcomes"], Value::array({refused}));
  }
  {
    t::HelloVersions hello;
    // Without the protocol even a valid report is refused, and with another message than a badly
    // formed one.
    hello.task_progress = 0;
    Plugin plugin;
    ASSERT_EQ(plugin.start(hello)["type"], "ready");
    plugin.p.send(t::call(1, "task.progress", Value{{"reports", Value::array({reports[0]})}}, "T"));
    EXPECT_EQ(plugin.p.read_json()["output"]["outcomes"],
              Value::array({"任务进度协议未协商或当前调用不拥有任务"}));
  }
}

TEST(Tasks, ShutdownDrainsCallsThatWaitOnTheHost) {
  Plugin plugin;
  ASSERT_EQ(plugin.start()["type"], "ready");
  // One call waits for a task reply that never comes, one for a cancel.
  plugin.p.send(t::call(1, "task.get", Value{{"taskId", "T"}}, "own"));
  // Reading the request first makes sure that call 1 is already waiting when the shutdown arrives.
  EXPECT_EQ(plugin.p.read_json()["type"], "taskRequest");
  plugin.p.send(t::call(2, "coop.wait", Value::object(), "T2", 1));
  plugin.p.send(t::shutdown());
  // Both waits must be broken off by the shutdown, and neither call may write a reply.
  plugin.expect_end(0);
}

// A cancel takes effect only if sequence, task id and generation all match the running call. Each
// of the three wrong frames differs in just one of them.
TEST(Tasks, CooperativeCancel) {
  Plugin plugin;
  ASSERT_EQ(plugin.start()["type"], "ready");
  plugin.p.send(t::call(1, "coop.wait", Value::object(), "T", 4));
  // Another generation, another task id, another sequence: ignored.
  plugin.p.send(t::task_cancel(1, "T", 5));
  plugin.p.send(t::task_cancel(1, "U", 4));
  plugin.p.send(t::task_cancel(2, "T", 4));
  EXPECT_FALSE(plugin.p.read_frame(200ms));
  plugin.p.send(t::task_cancel(1, "T", 4));
  // "cancelled" stands here because the host did ask for it; in CallsAndTheirReplies the same
  // outcome without a request becomes outcome_unknown.
  EXPECT_EQ(plugin.p.read_json(), error_frame(1, "cancelled", "按请求取消"));
  // A repeat for a call that has ended changes nothing.
  plugin.p.send(t::task_cancel(1, "T", 4));
  plugin.p.send(t::shutdown());
  plugin.expect_end(0);
}

}  // namespace
