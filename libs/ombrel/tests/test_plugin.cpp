// A plugin that declares everything the kit supports, for tests that play
// the host. Its behaviour is chosen from outside: by the action called and
// its input, and by environment variables:
//   OMBREL_TEST_DECL        a declaration variant (see declare())
//   OMBREL_TEST_FAIL_START  the start hook fails with this message ("long":
//                           a long cause chain)
//   OMBREL_TEST_FAIL_STOP   the stop hook fails with this message
//   OMBREL_TEST_STOP_MARK   the stop hook creates this file
// Streams (declaration "streams") follow the command in their open payload,
// bridge streams the "mode" of their parameters (see stream_handler() and
// bridge_handler()).
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "ombrel/bridge.hpp"
#include "ombrel/plugin.hpp"
#include "ombrel/stream.hpp"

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
  if (action == "block") {
    // Holds a thread for the time asked, as blocking file or lock work does:
    // on the blocking pool, where such work runs.
    const auto ms = ctx.input.value("ms", 0u);
    auto hold = [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    co_await run_blocking(std::move(hold));
    co_return Value{{"blocked", ms}};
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

// ---- Streams -------------------------------------------------------------------

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The open payload is a command and its arguments, separated by spaces:
//   echo                 each input comes back as an event; ends at the end of input
//   count N SIZE         sends N events of SIZE bytes, then ends
//   end                  ends at once
//   error CODE CHARS     ends with CODE and a message of CHARS characters
//   oversized            tries 65,537 bytes, reports that send's error as an
//                        event, sends 65,536 bytes, then ends
//   panic                throws
//   hold                 waits without reading its input
//   stubborn             as hold, but once aborted keeps its thread 500 ms
//   fail-after-input     reads its input to the end, then ends with an error
Async<StreamOutcome> stream_handler(StreamMethod, Bytes payload, StreamContext ctx) {
  std::istringstream words(std::string(payload.begin(), payload.end()));
  std::string command;
  words >> command;
  if (command == "echo") {
    for (;;) {
      auto input = co_await receive_stream_input(ctx);
      if (!input) co_return StreamOutcome{};
      if (auto sent = co_await send_stream_event(ctx, std::move(*input)); !sent) co_return sent;
    }
  }
  if (command == "count") {
    std::size_t n = 0, size = 0;
    words >> n >> size;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes event(size, static_cast<std::uint8_t>('a' + i % 26));
      if (auto sent = co_await send_stream_event(ctx, std::move(event)); !sent) co_return sent;
    }
    co_return StreamOutcome{};
  }
  if (command == "end") co_return StreamOutcome{};
  if (command == "error") {
    std::string code;
    std::size_t chars = 0;
    words >> code >> chars;
    auto parsed = core::json::read_value<StreamErrorCode>(Value(code));
    std::string message;
    for (std::size_t i = 0; i < chars; ++i) message += "错";
    co_return std::unexpected(StreamError{parsed ? *parsed : StreamErrorCode::Internal, std::move(message)});
  }
  if (command == "oversized") {
    // (Named payloads: GCC 12 mishandles class prvalues passed to an awaited coroutine.)
    Bytes too_big(65'537, 'x');
    auto refused = co_await send_stream_event(ctx, std::move(too_big));
    Bytes report = text_bytes(refused ? "sent" : core::json::write_value(refused.error()).dump());
    if (auto sent = co_await send_stream_event(ctx, std::move(report)); !sent) co_return sent;
    Bytes largest(65'536, 'y');
    if (auto sent = co_await send_stream_event(ctx, std::move(largest)); !sent) co_return sent;
    co_return StreamOutcome{};
  }
  if (command == "panic") throw std::runtime_error("stream handler exploded");
  if (command == "hold") {
    co_await sleep_for(std::chrono::hours(1));
    co_return StreamOutcome{};
  }
  if (command == "stubborn") {
    bool aborted = false;
    try {
      co_await sleep_for(std::chrono::hours(1));
    } catch (const std::exception&) {
      aborted = true;
    }
    if (aborted) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    co_return StreamOutcome{};
  }
  if (command == "fail-after-input") {
    for (;;) {
      auto input = co_await receive_stream_input(ctx);
      if (!input) break;
    }
    co_return std::unexpected(StreamError{StreamErrorCode::Internal, "handler failed"});
  }
  co_return std::unexpected(StreamError{StreamErrorCode::NotFound, "unknown command " + command});
}

// ---- Bridge ---------------------------------------------------------------------

Value bridge_error_json(const BridgeError& e) { return Value{{"code", e.code}, {"message", e.message}}; }

// Echoes data and events; answers the host's "eof" with its own and ends.
Async<BridgeOutcome> bridge_echo(const BridgeStream& stream) {
  for (;;) {
    auto message = co_await receive_bridge_packet(stream);
    if (!message) co_return std::unexpected(message.error());
    if (auto* data = std::get_if<bridge_message::Data>(&*message)) {
      auto packet = make_bridge_data_packet(data->bytes);
      if (!packet) co_return std::unexpected(packet.error());
      if (auto sent = co_await bridge_stream_wait(stream, std::move(*packet)); !sent) co_return sent;
    } else if (auto* event = std::get_if<bridge_message::Event>(&*message)) {
      if (auto sent = co_await bridge_stream_next(stream, std::move(event->value)); !sent) co_return sent;
    } else if (std::holds_alternative<bridge_message::EndOfFile>(*message)) {
      BridgePacket eof = bridge_packet::Eof{};
      co_return co_await bridge_stream_wait(stream, std::move(eof));
    } else {
      co_return BridgeOutcome{};
    }
  }
}

// The parameters' "mode":
//   echo          see bridge_echo
//   slow          waits "ms" milliseconds, then echoes
//   events        sends "count" events {"i": n}, then ends
//   end           ends at once
//   error         ends with "code" and a message of "messageBytes" bytes
//   panic         throws
//   hold          waits without receiving
//   after-eof     sends "eof", then tries a data packet and ends with its error
//   data-sizes    tries a data packet of each of "sizes" bytes; a refusal is
//                 reported as an event {"size", "error"}
//   big-event     tries an event of "bytes" bytes of compact JSON and reports
//                 the refusal as an event {"error"}
Async<BridgeOutcome> bridge_handler(std::string, Value params, BridgeStream stream) {
  const std::string mode = params.value("mode", std::string());
  if (mode == "echo") co_return co_await bridge_echo(stream);
  if (mode == "slow") {
    const auto delay = std::chrono::milliseconds(params.value("ms", 0u));
    co_await sleep_for(delay);
    co_return co_await bridge_echo(stream);
  }
  if (mode == "events") {
    const auto count = params.value("count", 0u);
    for (unsigned i = 0; i < count; ++i) {
      Value event{{"i", i}};
      if (auto sent = co_await bridge_stream_next(stream, std::move(event)); !sent) co_return sent;
    }
    co_return BridgeOutcome{};
  }
  if (mode == "end") co_return BridgeOutcome{};
  if (mode == "panic") throw std::runtime_error("bridge handler exploded");
  if (mode == "error") {
    co_return std::unexpected(new_bridge_error(params.value("code", std::string("failed")),
                                               std::string(params.value("messageBytes", 0u), 'm')));
  }
  if (mode == "hold") {
    co_await sleep_for(std::chrono::hours(1));
    co_return BridgeOutcome{};
  }
  if (mode == "after-eof") {
    BridgePacket eof = bridge_packet::Eof{};
    if (auto sent = co_await bridge_stream_wait(stream, std::move(eof)); !sent) co_return sent;
    BridgePacket data = *make_bridge_data_packet(std::string_view("x"));
    auto after = co_await bridge_stream_wait(stream, std::move(data));
    if (after) co_return std::unexpected(new_bridge_error("unexpected", "data after eof was sent"));
    co_return after;
  }
  if (mode == "data-sizes") {
    for (const auto& size : params.value("sizes", Value::array())) {
      const auto n = size.get<std::size_t>();
      auto packet = make_bridge_data_packet(std::string(n, 'd'));
      BridgePacket out = bridge_packet::Event{Value::object()};
      if (packet) {
        out = std::move(*packet);
      } else {
        out = bridge_packet::Event{Value{{"size", n}, {"error", bridge_error_json(packet.error())}}};
      }
      if (auto sent = co_await bridge_stream_wait(stream, std::move(out)); !sent) co_return sent;
    }
    co_return BridgeOutcome{};
  }
  if (mode == "big-event") {
    // {"p":"..."} is 8 bytes around the text.
    Value event{{"p", std::string(params.value("bytes", 8u) - 8, 'e')}};
    auto big = co_await bridge_stream_next(stream, std::move(event));
    Value report{{"sent", true}};
    if (!big) report = Value{{"error", bridge_error_json(big.error())}};
    co_return co_await bridge_stream_next(stream, std::move(report));
  }
  co_return std::unexpected(new_bridge_error("notFound", "unknown mode " + mode));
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
      make_bridge_handler(bridge_handler));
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
    b.streaming = StreamDeclaration{{StreamMethod::TerminalAttach, StreamMethod::ResourceWatch},
                                    make_stream_handler(stream_handler)};
  }
  if (variant == "no-bridge-handler") b.bridge->handler = nullptr;
  return b;
}

}  // namespace

int main() {
  ombrel::Runtime runtime;
  const auto result = runtime.block_on(
      []() -> ombrel::Async<ombrel::Status> { co_return co_await ombrel::serve_plugin("ombrel-test", "1.0.0", declare()); });
  return ombrel::report_exit(result);
}
