// A plugin that declares everything the kit supports, for tests that play
// the host. Its behaviour is chosen from outside: by the action called and
// its input, and by environment variables:
//   OMBREL_TEST_DECL        a declaration variant (see declare())
//   OMBREL_TEST_FAIL_START  the start hook fails with this message ("long":
//                           a long cause chain)
//   OMBREL_TEST_FAIL_STOP   the stop hook fails with this message
//   OMBREL_TEST_STOP_MARK   the stop hook creates this file
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "ombrel/plugin.hpp"

namespace {

using namespace ombrel;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

CallFailure invalid(std::string message) { return CallFailure{ErrorCode::InvalidArgument, std::move(message)}; }

Value task_result_json(const TaskResult& r) {
  if (const auto* s = std::get_if<TaskSnapshot>(&r)) return Value{{"ok", core::json::write_value(*s)}};
  return Value{{"err", core::json::write_value(std::get<TaskError>(r))}};
}

Async<CallOutcome> flood(CallContext ctx) {
  const auto count = ctx.input.value("count", 0u);
  const std::string task_id = ctx.input.value("taskId", std::string("t"));
  JoinSet<TaskResult> set(co_await boost::asio::this_coro::executor);
  for (unsigned i = 0; i < count; ++i) set.spawn(request_host_task(ctx.tasks, task_id));
  unsigned ok = 0;
  Value errors = Value::array();
  for (;;) {
    auto joined = co_await set.join_next();
    if (!joined) break;
    if (joined->end != TaskEnd::Finished) continue;
    if (std::holds_alternative<TaskSnapshot>(*joined->value)) {
      ++ok;
    } else {
      errors.push_back(std::get<TaskError>(*joined->value).message);
    }
  }
  co_return Value{{"ok", ok}, {"errors", errors}};
}

Async<CallOutcome> handle(CallContext ctx) {
  const std::string& action = ctx.action;
  if (action == "echo" || action == "async.echo") {
    Value out{{"input", ctx.input}};
    if (ctx.task_id) out["taskId"] = *ctx.task_id;
    co_return out;
  }
  if (action == "fail") {
    auto code = core::json::read_value<ErrorCode>(ctx.input.value("code", Value("internal")));
    if (!code) co_return std::unexpected(invalid(code.error()));
    co_return std::unexpected(CallFailure{*code, ctx.input.value("message", std::string("failed"))});
  }
  if (action == "sleep") {
    const auto ms = ctx.input.value("ms", 0u);
    co_await sleep_for(std::chrono::milliseconds(ms));
    co_return Value{{"slept", ms}};
  }
  if (action == "big") {
    co_return Value{{"data", std::string(ctx.input.value("bytes", 0u), 'x')}};
  }
  if (action == "panic") throw std::runtime_error("action exploded");
  if (action == "task.get") {
    auto r = co_await request_host_task(ctx.tasks, ctx.input.value("taskId", std::string()));
    co_return task_result_json(r);
  }
  if (action == "task.submit") {
    // The submitted input is a string of `bytes` characters.
    task_request::Submit submit{ctx.input.value("action", std::string()), "sub-1",
                                Value(std::string(ctx.input.value("bytes", 0u), 'x'))};
    co_return task_result_json(co_await send_task_request(ctx.tasks, std::move(submit)));
  }
  if (action == "task.flood") co_return co_await flood(std::move(ctx));
  if (action == "task.progress") {
    Value outcomes = Value::array();
    for (const auto& report : ctx.input.value("reports", Value::array())) {
      auto progress = core::json::read_value<TaskProgress>(report);
      if (!progress) co_return std::unexpected(invalid(progress.error()));
      auto r = report_task_progress(ctx.tasks, ctx.input.value("taskId", ctx.task_id.value_or("")), *progress);
      outcomes.push_back(r ? Value() : Value(r.error().message));
    }
    co_return Value{{"outcomes", outcomes}};
  }
  if (action == "coop.wait") {
    if (!ctx.cancellation) co_return Value{{"flag", false}};
    const bool requested = co_await ctx.cancellation->wait_requested();
    if (requested) co_return std::unexpected(CallFailure{ErrorCode::Cancelled, "按请求取消"});
    co_return Value{{"closed", true}};
  }
  if (action == "cancelled") co_return std::unexpected(CallFailure{ErrorCode::Cancelled, "自称取消"});
  co_return std::unexpected(CallFailure{ErrorCode::NotFound, "no such action"});
}

ActionDescriptor action(std::string name) {
  return ActionDescriptor{std::move(name), Value{{"type", "object"}}, Value{{"type", "object"}}};
}

PluginBuilder declare() {
  PluginBuilder b;
  for (const char* name : {"echo", "fail", "sleep", "big", "panic", "cancelled", "async.echo", "task.get",
                           "task.submit", "task.flood", "task.progress", "coop.wait"}) {
    b.actions.push_back(action(name));
  }
  b.async_actions = std::vector<std::string>{"async.echo", "task.get", "task.submit", "task.flood", "task.progress",
                                             "coop.wait"};
  b.cooperative_actions = {"coop.wait"};
  b.call_handler = std::make_shared<const std::function<Async<CallOutcome>(CallContext)>>(handle);
  b.bridge = BridgeDeclaration{{BridgeDescriptor{"peer", "peer.svc", 2, {"x"}}}, {}, nullptr};
  b = plugin_builder_set_bridge_providers(
      std::move(b),
      {BridgeDescriptor{"ombrel-test", "test.check", 1, {"check"}}, BridgeDescriptor{"ombrel-test", "test.run", 1, {"run"}}},
      std::make_shared<const std::function<Async<BridgeOutcome>(std::string, Value, BridgeStream)>>(
          [](std::string, Value, BridgeStream) -> Async<BridgeOutcome> { co_return BridgeOutcome{}; }));
  b = plugin_builder_set_start_hook(std::move(b), []() -> Async<Status> {
    const std::string fail = env("OMBREL_TEST_FAIL_START");
    if (fail.empty()) co_return Status{};
    if (fail == "long") {
      Error e("根因");
      for (int i = 0; i < 400; ++i) e = Error("第" + std::to_string(i) + "层失败", std::move(e));
      co_return std::unexpected(std::move(e));
    }
    co_return std::unexpected(Error(fail, Error("start cause")));
  });
  b.stop_hook = []() -> Async<Status> {
    if (const auto mark = env("OMBREL_TEST_STOP_MARK"); !mark.empty()) std::ofstream(mark) << "stopped";
    if (const auto fail = env("OMBREL_TEST_FAIL_STOP"); !fail.empty()) co_return std::unexpected(Error(fail));
    co_return Status{};
  };

  const std::string variant = env("OMBREL_TEST_DECL");
  if (variant == "plain") {
    PluginBuilder plain;
    plain.call_handler = b.call_handler;
    return plain;
  }
  if (variant == "async-empty") b.async_actions = std::vector<std::string>{}, b.cooperative_actions.clear();
  if (variant == "async-unregistered") b.async_actions = std::vector<std::string>{"echo", "nope", "echo"};
  if (variant == "async-dup") b.async_actions = std::vector<std::string>{"echo", "task.get", "echo"};
  if (variant == "coop-no-async") b.async_actions.reset(), b.cooperative_actions = {"echo"};
  if (variant == "coop-dup") b.cooperative_actions = {"coop.wait", "coop.wait"};
  if (variant == "streams-dup") {
    b.streaming = StreamDeclaration{{StreamMethod::TerminalAttach, StreamMethod::TerminalAttach}, nullptr};
  }
  if (variant == "streams") {
    b.streaming = StreamDeclaration{{StreamMethod::TerminalAttach, StreamMethod::ResourceWatch}, nullptr};
  }
  if (variant == "no-bridge-handler") b.bridge->handler = nullptr;
  return b;
}

}  // namespace

int main() {
  ombrel::Runtime runtime(2);
  const auto result = runtime.block_on(
      []() -> ombrel::Async<ombrel::Status> { co_return co_await ombrel::serve_plugin("ombrel-test", "1.0.0", declare()); });
  return ombrel::report_exit(result);
}
