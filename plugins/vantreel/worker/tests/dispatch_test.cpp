// The dispatcher's order of checks, the call task's mapping of failure kinds
// to host codes, and the registrations that refuse while the worker cell is
// empty.
#include <gtest/gtest.h>

#include <functional>

#include "ombrel_testing/runtime.hpp"
#include "core/utf8.hpp"
#include "vantreel/worker/dispatch.hpp"
#include "vantreel/worker/registration.hpp"

namespace vantreel::worker {
namespace {

using core::json::Value;

using ombrel::testing::run_async;

// A handler whose answer the test chooses.
Value g_answer;
// Ignores the input it is handed and returns whatever g_answer holds when the coroutine runs, so a
// test must set g_answer before it dispatches.
ActionReply answer(ActionEnv&, Value) { co_return g_answer; }
ActionReply refuse_unknown(ActionEnv&, Value) {
  co_return std::unexpected(ActionError::unknown("结果未知"));
}

constexpr ActionRow kFakeList{"instance.list", ActionMode::Call, nullptr, answer};
constexpr ActionRow kFakeOperation{"instance.operation", ActionMode::Call, nullptr, refuse_unknown};
// Passed to fault_of in place of action_table(), so a test can reach a handler although fault_of
// supplies no Docker context.
constexpr ActionTableLine kFakeRoutes[] = {{&kFakeList}, {&kFakeOperation}};

// Dispatches one action to its end and flattens the outcome into a string: "ok" on success,
// otherwise the error's message. The error kind is dropped, so callers compare wording alone. The
// input must be valid JSON, because the parse result is dereferenced without a check.
std::string fault_of(std::string action, const char* input, std::optional<std::string> task_id,
                     std::span<const ActionTableLine> routes = action_table()) {
  auto value = *core::json::parse_value(input);
  auto result = run_async([&]() {
    // The first member is null, so a case run against the real table has to be refused before its
    // handler needs that context. The lambda may capture by reference because run_async finishes
    // before these locals go away.
    return dispatch_action(ActionEnv{nullptr, "r1", task_id, {}}, action, value, routes);
  });
  return result ? std::string("ok") : result.error().message;
}

// Many cases break several rules at once, and the expected message shows which check comes first.
// instance.start with an unknown field is refused for the missing task when it has none, and for
// the field once it has one, so the task rule is checked before the parameters. Likewise
// instance.nope gets the host task message with a task and the unknown action message without.
TEST(DispatchAction, OrderOfChecks) {
  const std::string task = "task-1";
  // One message serves both directions: an action sent as a host task that may not be one, such as
  // instance.list, and one sent without a task that needs it, such as image.pull.
  const std::string host_task = std::string(kHostTaskRule);
  const std::string unknown = std::string(kUnknownAction);
  struct {
    const char* name;
    const char* action;
    const char* input;
    std::optional<std::string> task;
    std::string fault;
  } cases[] = {
      {"list as a host task", "instance.list", "{}", task, host_task},
      {"no action, with a task", "instance.nope", "{}", task, host_task},
      {"no action, without a task", "instance.nope", "{}", std::nullopt, unknown},
      {"start without a task, bad params", "instance.start", R"({"x":1})", std::nullopt, host_task},
      {"start with a task, bad params", "instance.start", R"({"x":1})", task,
       "Docker 参数无效：unknown field `x`, expected `instanceId`"},
      {"capitalised name", "Instance.list", "{}", std::nullopt, unknown},
      {"trailing blank", "instance.list ", "{}", std::nullopt, unknown},
      {"force stop as a host task", "instance.forceStop", "{}", task, host_task},
      {"operation as a host task", "instance.operation", "{}", task, host_task},
      {"pull without a task", "image.pull", R"({"reference":"x"})", std::nullopt, host_task},
      {"force stop without run id", "instance.forceStop", R"({"instanceId":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"})",
       std::nullopt, "缺少 runId"},
      {"kill without run id", "instance.kill", R"({"instanceId":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"})", task,
       "实例及运行代次参数不匹配"},
      {"events save number", "instance.events.save",
       R"({"instanceId":"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f","events":{"autoStart":{"delaySeconds":1.5}}})",
       std::nullopt, "事件策略字段 /events/autoStart/delaySeconds 须为非负整数且不超过 4294967295"},
      {"save pre-check", "instance.save", R"({"createId":null})", std::nullopt,
       "createId 必须为 UUID 字符串且不能与 instanceId 同时提交"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.action, c.input, c.task), c.fault) << c.name;
}

// A handler that succeeds can still fail the dispatch: its answer has to be a JSON object. An
// array, null, a boolean, a number and a string are each turned into the same refusal, while an
// object passes whatever its members.
TEST(DispatchAction, ReceiptMustBeAnObject) {
  const std::pair<const char*, std::string> answers[] = {
      {R"({"instances":[]})", "ok"},
      {"[]", std::string(kReceiptNotObject)},
      {"null", std::string(kReceiptNotObject)},
      {"true", std::string(kReceiptNotObject)},
      {"5", std::string(kReceiptNotObject)},
      {R"("x")", std::string(kReceiptNotObject)},
  };
  for (const auto& [json, fault] : answers) {
    g_answer = *core::json::parse_value(json);
    EXPECT_EQ(fault_of("instance.list", "{}", std::nullopt, kFakeRoutes), fault) << json;
  }
  // A route missing from the table is an unknown action.
  EXPECT_EQ(fault_of("image.list", "{}", std::nullopt, kFakeRoutes), std::string(kUnknownAction));
}

// The cell is never filled, so a call naming a real action is refused for that reason, as an error
// value and not a crash.
TEST(RunActionTask, EmptyCellAndCodes) {
  auto empty = std::make_shared<WorkerCell>();
  ombrel::CallContext call;
  call.action = "instance.list";
  auto outcome = run_async([&]() { return run_action_task(empty, call); });
  // Stops the test here if there is a value, since error() may be read only when there is none.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ombrel::ErrorCode::Unavailable);
  EXPECT_EQ(outcome.error().message, "Docker Worker 未初始化");

  // Each kind has a code of its own. Unknown must stay apart from Internal, because OutcomeUnknown
  // says that the effect of the call is not known, not simply that it failed.
  EXPECT_EQ(error_code_for(ActionErrorKind::Invalid), ombrel::ErrorCode::InvalidArgument);
  EXPECT_EQ(error_code_for(ActionErrorKind::Missing), ombrel::ErrorCode::NotFound);
  EXPECT_EQ(error_code_for(ActionErrorKind::Unavailable), ombrel::ErrorCode::Unavailable);
  EXPECT_EQ(error_code_for(ActionErrorKind::Unknown), ombrel::ErrorCode::OutcomeUnknown);
  EXPECT_EQ(error_code_for(ActionErrorKind::Internal), ombrel::ErrorCode::Internal);
}

TEST(Registration, EmptyCellRefusesStreamsAndBridges) {
  auto empty = std::make_shared<WorkerCell>();
  auto opener = box_stream_opener(empty);
  // FileTransfer is included on purpose: with an empty cell it gets the same "not initialised"
  // refusal as the other two, whereas FileTransferIsNotServed gets another message once the cell
  // is filled. The cell is therefore checked before the method.
  for (auto method : {ombrel::StreamMethod::TerminalAttach, ombrel::StreamMethod::ResourceWatch,
                      ombrel::StreamMethod::FileTransfer}) {
    auto outcome = run_async([&]() { return (*opener)(method, {}, ombrel::StreamContext{}); });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ombrel::StreamErrorCode::Unavailable);
    EXPECT_EQ(outcome.error().message, "Docker Worker 未初始化");
  }
  auto bridge = box_bridge_call(empty);
  auto outcome = run_async(
      [&]() { return (*bridge)("check", Value::object(), ombrel::BridgeStream{}); });
  ASSERT_FALSE(outcome);
  // The bridge reports its code as text, where the stream opener uses an enum value.
  EXPECT_EQ(outcome.error().code, "unavailable");
  EXPECT_EQ(outcome.error().message, "Docker Worker 未初始化");
}

TEST(Registration, FileTransferIsNotServed) {
  auto cell = std::make_shared<WorkerCell>();
  // A cell can be filled once. The first fill returns true and the second is refused with false.
  ASSERT_TRUE(cell->fill(std::make_shared<DockerContext>()));
  EXPECT_FALSE(cell->fill(std::make_shared<DockerContext>()));
  auto opener = box_stream_opener(cell);
  auto outcome = run_async(
      [&]() { return (*opener)(ombrel::StreamMethod::FileTransfer, {}, ombrel::StreamContext{}); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Docker Worker 不提供此流方法");
}

TEST(Registration, SettingsValidatorAndDefaults) {
  auto [defaults, snapshot] = new_config_snapshot(Settings{"/var/run/docker.sock"});
  // Before any update, the snapshot reads back the same settings that were returned as the
  // defaults.
  EXPECT_EQ(snapshot.read(), defaults);
  const auto exports = build_bridge_exports();
  ASSERT_EQ(exports.size(), 3u);
  EXPECT_EQ(exports[1].contract, "steam.deployment.maintenance");
  EXPECT_EQ(exports[1].operations, std::vector<std::string>{"check"});
  // The lookup goes by declared operation name across the exports: "check" is found because
  // exports[1] lists it.
  EXPECT_TRUE(ombrel::find_declared_name(exports, "check"));
  EXPECT_TRUE(ombrel::find_declared_name(exports, "minecraftRun"));
  EXPECT_FALSE(ombrel::find_declared_name(exports, "steam.deployment.helper"));
}

}  // namespace
}  // namespace vantreel::worker

#include "vantreel/worker/process.hpp"

namespace vantreel::worker {
namespace {

// A cause is listed beneath the message from the outermost inwards. A single cause is indented
// without a number; with two or more they are numbered from 0, so a caused by b caused by c gives
// "0: b" and "1: c".
TEST(ErrorReport, CausesAreListedBelowTheMessage) {
  using ombrel::Error;
  EXPECT_EQ(format_error_report(Error("宿主未传入节点状态目录")), "Error: 宿主未传入节点状态目录\n");
  EXPECT_EQ(format_error_report(Error("plugin on_start failed", Error("节点身份不存在"))),
            "Error: plugin on_start failed\n\nCaused by:\n    节点身份不存在\n");
  EXPECT_EQ(format_error_report(Error("a", Error("b", Error("c")))), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

// Empty text and sequences of up to four bytes pass. Some refused entries have plausible lead and
// continuation bits, so the validator must apply the range rules of UTF-8 as well as the bit
// patterns, and must notice a sequence cut short by the end of the text.
TEST(ErrorReport, Utf8Arguments) {
  const std::pair<std::string, bool> cases[] = {
      {"worker", true},          {"停止", true},          {"\xf0\x9f\x98\x80", true}, {"\xff", false},
      {"\xc0\xaf", false},       {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false},
      {"\xe4\xb8", false},       {"", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(core::is_valid_utf8(text), ok) << text;
}

}  // namespace
}  // namespace vantreel::worker
