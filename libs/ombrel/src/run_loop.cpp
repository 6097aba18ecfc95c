// The run loop: handshake, serving over eight sources, shutdown and drains.
//
// Every source of the loop is a queue or set that notifies one wake-up
// (Notify) when it gets something. An iteration reads the wake-up's epoch,
// tries the enabled sources once each, starting at a random one, handles the
// first item it finds to completion, and waits on the epoch only when no
// source had anything. Trying a source takes nothing unless it has an item,
// so no item is ever lost between iterations.
#include <chrono>
#include <csignal>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "ombrel/config_reload.hpp"
#include "ombrel/plugin.hpp"

namespace ombrel {

namespace {

// A finished call: its sequence and its reply, already encoded on the call's
// own thread (encode_call_reply) so that the loop only writes the bytes.
struct CallReply {
  std::uint64_t sequence = 0;
  std::expected<std::string, Error> body;
};

CallReply encoded_reply(std::uint64_t sequence, const PluginFrame& frame) {
  return CallReply{sequence, encode_call_reply(frame)};
}

plugin::CallError call_error(std::uint64_t sequence, std::string request_id, ErrorCode code, std::string message) {
  return plugin::CallError{sequence, std::move(request_id), code, std::move(message)};
}

// One admitted call: runs the handler and turns its outcome into the reply.
Async<CallReply> call_task(CallHandler handler, CallContext ctx, std::shared_ptr<BridgeLayer> bridge) {
  const std::uint64_t sequence = ctx.sequence;
  std::string request_id = ctx.request_id;
  const std::optional<CancelFlagReader> flag = ctx.cancellation;
  BridgeClient client = ctx.bridge;
  CallOutcome outcome = co_await (*handler)(std::move(ctx));
  bridge->end_bridge_client(client);
  if (outcome) co_return encoded_reply(sequence, plugin::Result{sequence, std::move(request_id), std::move(*outcome)});
  CallFailure& failure = outcome.error();
  if (failure.code == ErrorCode::Cancelled && !is_cancellation_requested(flag)) {
    co_return encoded_reply(sequence, call_error(sequence, std::move(request_id), ErrorCode::OutcomeUnknown,
                                                 "未收到有效的任务取消请求"));
  }
  co_return encoded_reply(sequence,
                          call_error(sequence, std::move(request_id), failure.code, std::move(failure.message)));
}

// Frames written together at most; a pipe takes 64 KiB without blocking.
constexpr std::size_t kFlushFrames = 64;
constexpr std::size_t kFlushBytes = 64 * 1024;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

class RunLoop {
 public:
  RunLoop(std::string plugin_id, std::string version, PluginBuilder builder, std::shared_ptr<HostFrameQueue> frames,
          FrameWriter writer)
      : plugin_id_(std::move(plugin_id)),
        version_(std::move(version)),
        b_(std::move(builder)),
        frames_(std::move(frames)),
        writer_(writer),
        wake_(frames_->readable()),
        workers_(Runtime::current().workers()),
        rng_(std::random_device{}()) {}

  Async<Status> run() {
    if (auto s = co_await handshake(); !s) {
      frames_->close_receiver();
      co_return s;
    }
    co_await serve();
    co_return co_await finish();
  }

 private:
  void startup_failed(const Error& e) { (void)writer_.send_plugin_frame(plugin::StartupFailed{format_error_text(e)}); }

  Async<Status> handshake() {
    auto first = co_await frames_->recv();
    if (first && !*first) co_return std::unexpected(std::move(first->error()));
    const host::Hello* hello = first ? std::get_if<host::Hello>(&**first) : nullptr;
    if (hello == nullptr || hello->ipc_major != 1) co_return std::unexpected(Error("missing or incompatible host hello"));
    hello_ = *hello;

    auto checks = run_startup_checks(b_, hello_);
    if (!checks) {
      Error e(checks.error());
      startup_failed(e);
      co_return std::unexpected(std::move(e));
    }
    cooperative_ = std::move(*checks);
    async_declared_ = b_.async_actions.has_value();
    if (async_declared_) async_ = *b_.async_actions;
    bridge_enabled_ = b_.bridge.has_value() && hello_.bridge_protocol == 1;
    if (!bridge_enabled_) b_.bridge.reset();
    progress_enabled_ = hello_.task_progress_protocol == 1 && async_declared_;
    const LayerEnv env{workers_, wake_};
    bridge_ = std::shared_ptr<BridgeLayer>(new_bridge_registry(bridge_enabled_, env));
    progress_ = std::make_shared<TaskProgressQueue>(kTaskProgressQueueCapacity, wake_);
    bridge_tasks_.emplace(workers_, wake_);

    std::optional<ReloadHook> reload_hook = b_.reload_hook;
    if (b_.config) {
      auto hooked = co_await run_config_hook(*b_.config, b_.reload_hook,
                                             ConfigExecutors{workers_, Runtime::current().blocking()});
      if (!hooked) {
        Error e(hooked.error());
        startup_failed(e);
        co_return std::unexpected(std::move(e));
      }
      reload_hook = std::move(*hooked);
    }
    if (hello_.reload_protocol != 1) reload_hook.reset();
    const bool reload_kept = reload_hook.has_value();

    if (b_.start_hook) {
      auto started = co_await (*b_.start_hook)();
      if (!started) {
        startup_failed(started.error());
        co_return std::unexpected(Error("plugin on_start failed", std::move(started.error())));
      }
    }

    // The declared actions and their schemas are the bulk of the frame and
    // are not needed after it: they move into it, and the frame is encoded
    // in place rather than copied into a PluginFrame first. Actions encoded
    // ahead are spliced in as they are.
    PluginFrame frame{std::in_place_type<plugin::Ready>};
    plugin::Ready& ready = std::get<plugin::Ready>(frame);
    ready.plugin_id = plugin_id_;
    ready.version = version_;
    if (!b_.encoded_actions) ready.actions = std::move(b_.actions);
    ready.async_actions = async_;
    if (b_.streaming) ready.streaming_methods = b_.streaming->methods;
    ready.reload_protocol = reload_kept ? 1 : 0;
    ready.has_config = b_.config.has_value();
    ready.bridge_protocol = bridge_enabled_ ? 1 : 0;
    ready.task_progress_protocol = progress_enabled_ ? 1 : 0;
    ready.cooperative_actions = cooperative_;
    if (bridge_enabled_) {
      ready.imports = b_.bridge->imports;
      ready.exports = b_.bridge->exports;
    }
    if (b_.encoded_actions) {
      auto body = encode_ready_frame(std::move(ready), *b_.encoded_actions);
      if (!body) co_return std::unexpected(std::move(body.error()));
      if (auto s = writer_.write_frame(*body); !s) co_return s;
    } else if (auto s = writer_.send_plugin_frame(frame); !s) {
      co_return s;
    }

    requests_ = std::make_shared<TaskRequestQueue>(kTaskRequestQueueCapacity, wake_);
    calls_.emplace(workers_, wake_);
    streams_ = new_stream_registry(b_.streaming, env);
    reload_.emplace(co_await boost::asio::this_coro::executor, workers_, std::move(reload_hook));
    reload_->on_finished([wake = wake_] { wake->notify(); });
    co_return Status{};
  }

  // ---- serving

  void fatal(Error e) {
    if (!error_) error_ = std::move(e);
    done_ = true;
  }

  // Frames go to standard output through `out_`: each is appended whole, in
  // the order handled, and the buffer is written with one call at the end
  // of the turn that produced it (or once it holds enough). A turn answers
  // every call finished by then, so a burst of replies costs one write while
  // a lone frame still leaves at once.
  void write(const PluginFrame& frame) {
    auto body = encode_plugin_frame(frame);
    if (!body) return fatal(std::move(body.error()));
    write_body(*body);
  }
  void write_body(std::string_view body) {
    append_frame(out_, body);
    if (++out_frames_ >= kFlushFrames || out_.size() >= kFlushBytes) flush();
  }
  void flush() {
    if (out_.empty()) return;
    if (auto s = writer_.write_bytes(out_); !s) fatal(std::move(s.error()));
    out_.clear();
    out_frames_ = 0;
    // A burst far larger than usual leaves no lasting buffer behind.
    if (out_.capacity() > 4 * kFlushBytes) out_.shrink_to_fit();
  }

  // Tries source `i`; true when it had an item (now handled).
  bool try_source(int i) {
    switch (i) {
      case 0: {
        std::optional<HostFrameItem> item = frames_->try_recv();
        if (!item) {
          if (!frames_->ended()) return false;
          done_ = true;
          return true;
        }
        if (!*item) {
          fatal(std::move(item->error()));
        } else {
          dispatch(std::move(**item));
        }
        return true;
      }
      case 1: {
        auto frame = bridge_->next_bridge_frame();
        if (!frame) return false;
        write(*frame);
        return true;
      }
      case 2: {
        if (!progress_enabled_) return false;
        auto frame = progress_->try_recv();
        if (!frame) return false;
        write(*frame);
        return true;
      }
      case 3: {
        if (bridge_tasks_->empty()) return false;
        auto joined = bridge_tasks_->try_join_next();
        if (!joined) return false;
        if (joined->end == TaskEnd::Panicked) fatal(Error(joined->failure));
        return true;
      }
      case 4: {
        auto reply = reload_->take_finished();
        if (!reply) return false;
        write(plugin::Reloaded{reply->sequence, std::move(reply->error)});
        return true;
      }
      case 5: {
        if (!async_declared_) return false;
        auto message = requests_->try_recv();
        if (!message) return false;
        if (auto body = tables_.submit_task_request(std::move(*message))) write_body(*body);
        return true;
      }
      case 6: {
        if (calls_->empty()) return false;
        auto joined = calls_->try_join_next();
        if (!joined) return false;
        // Every call finished by now is answered in this one turn, so that
        // their replies leave together.
        for (; joined && !done_; joined = calls_->try_join_next()) {
          if (joined->end != TaskEnd::Finished) {
            fatal(Error("plugin action terminated unexpectedly",
                        Error(joined->end == TaskEnd::Cancelled ? "task was cancelled" : joined->failure)));
            break;
          }
          tables_.release_task_call(joined->value->sequence);
          auto& body = joined->value->body;
          if (!body) {
            fatal(std::move(body.error()));
          } else {
            write_body(*body);
          }
          if (out_frames_ == 0) break;  // the batch was full and went out
        }
        return true;
      }
      case 7: {
        auto out = streams_->next_stream_frame();
        if (!out) return false;
        write(out->frame);
        if (out->delivered) {
          // Delivered means written: the stream waits for this.
          flush();
          if (!done_) out->delivered();
        }
        return true;
      }
    }
    return false;
  }

  void dispatch(HostFrame frame) {
    std::visit([this](auto& f) { handle(f); }, frame);
  }

  void handle(host::Hello&) { fatal(Error("unexpected hello after ready")); }

  void handle(host::BridgeIncoming& f) {
    if (!bridge_enabled_) return fatal(Error("收到未协商的桥接流"));
    if (!b_.bridge->handler) return fatal(Error("Worker 未声明桥接提供方"));
    if (!find_declared_name(b_.bridge->exports, f.operation) || !check_bridge_object_size(f.params)) {
      return fatal(Error("桥接调用超出声明"));
    }
    auto accepted = bridge_->accept_bridge_stream(f.stream_id);
    if (!accepted) return fatal(std::move(accepted.error()));
    if (!*accepted) return;
    const auto id = bridge_tasks_->spawn(bridge_->run_bridge_provider_task(
        b_.bridge->handler, std::move(f.operation), std::move(f.params), std::move(**accepted), f.stream_id));
    bridge_->register_bridge_task(f.stream_id, bridge_tasks_->abort_handle(id));
  }

  void handle(host::BridgePacketFrame& f) {
    if (auto s = bridge_->handle_bridge_packet(f.side, f.stream_id, std::move(f.packet)); !s) {
      fatal(std::move(s.error()));
    }
  }

  void handle(host::Reload& f) {
    auto outcome = reload_->handle_reload_frame(f.sequence);
    if (auto* reply = std::get_if<ReloadReply>(&outcome)) {
      write(plugin::Reloaded{reply->sequence, std::move(reply->error)});
    } else if (auto* fatal_error = std::get_if<ReloadFatal>(&outcome)) {
      fatal(Error(std::move(fatal_error->message)));
    }
  }

  void handle(host::Call& f) {
    const bool is_async = contains(async_, f.action);
    const bool is_cooperative = contains(cooperative_, f.action);
    const bool fields_match = f.task_id.has_value() == is_async && f.task_generation.has_value() == is_cooperative &&
                              (!f.task_generation || *f.task_generation != 0);
    if (!fields_match) {
      return write(call_error(f.sequence, std::move(f.request_id), ErrorCode::InvalidArgument,
                              "动作声明与宿主任务派发不匹配"));
    }
    if (calls_->size() >= kMaxCallsInFlight) {
      return write(
          call_error(f.sequence, std::move(f.request_id), ErrorCode::ResourceExhausted, "worker call limit reached"));
    }
    // Built from the frame's members: a default context would first make an
    // empty input object for the frame's to replace.
    CallContext ctx{std::move(f.request_id), f.sequence, std::move(f.action), std::move(f.input), f.task_id,
                    TaskHandle{requests_, nullptr, {}}, std::nullopt, bridge_->new_bridge_client()};
    if (f.task_id && progress_enabled_) {
      ctx.tasks.progress = progress_;
      ctx.tasks.progress_task_id = *f.task_id;
    }
    if (f.task_id && f.task_generation) {
      auto flag = tables_.register_task_call(f.sequence, *f.task_id, *f.task_generation);
      if (!flag) return fatal(std::move(flag.error()));
      ctx.cancellation = std::move(*flag);
    }
    calls_->spawn(call_task(b_.call_handler, std::move(ctx), bridge_));
  }

  void handle(host::TaskCancel& f) {
    if (hello_.task_cancel_protocol != 1) return fatal(Error("收到未协商的任务取消帧"));
    tables_.handle_task_cancel(f.sequence, f.task_id, f.generation);
  }

  void handle(host::TaskReply& f) { tables_.deliver_task_reply(f.sequence, std::move(f.result)); }

  void handle(host::StreamOpen& f) {
    if (hello_.stream_protocol != 1) return fatal(Error("收到未协商的流帧"));
    auto reply = streams_->open_stream(f.stream_id, f.method, std::move(f.payload));
    if (reply.fatal) return fatal(std::move(*reply.fatal));
    if (reply.frame) write(*reply.frame);
  }
  void handle(host::StreamInput& f) { streams_->push_stream_input(f.stream_id, std::move(f.payload)); }
  void handle(host::StreamPoll& f) { streams_->poll_stream(f.stream_id); }
  void handle(host::StreamCancel& f) { streams_->cancel_stream(f.stream_id); }
  void handle(host::Shutdown&) {
    stop_ = true;
    done_ = true;
  }

  Async<void> serve() {
    constexpr int kSources = 8;
    const auto loop = co_await boost::asio::this_coro::executor;
    while (!done_) {
      const auto seen = wake_->epoch();
      const int start = static_cast<int>(rng_() % kSources);
      bool handled = false;
      for (int k = 0; k < kSources && !handled; ++k) handled = try_source((start + k) % kSources);
      flush();
      if (!handled) {
        co_await wake_->wait(seen);
      } else if (reload_->in_flight()) {
        // The end of a reload job completes on this executor: let it in
        // between iterations, also while the other sources never run dry.
        co_await boost::asio::post(loop, boost::asio::use_awaitable);
      }
    }
    flush();
  }

  // ---- end of the run

  Async<Status> finish() {
    using namespace boost::asio::experimental::awaitable_operators;
    requests_->close_receiver();
    tables_.drop_pending();
    progress_->close_receiver();
    streams_->close_output();
    bridge_->shutdown_bridge_registry();
    frames_->close_receiver();
    {
      auto calls = calls_->shutdown();
      auto streams = streams_->drain_streams();
      auto reload = reload_->drain_reload();
      auto bridge = bridge_tasks_->shutdown();
      co_await (std::move(calls) && std::move(streams) && std::move(reload) && std::move(bridge));
    }
    tables_.drop_calls();
    if (error_) co_return std::unexpected(std::move(*error_));
    if (stop_ && b_.stop_hook) {
      auto stopped = co_await (*b_.stop_hook)();
      if (!stopped) {
        (void)writer_.send_plugin_frame(plugin::ShutdownFailed{format_error_text(stopped.error())});
        co_return std::unexpected(Error("plugin on_stop failed", std::move(stopped.error())));
      }
    }
    co_return Status{};
  }

  std::string plugin_id_;
  std::string version_;
  PluginBuilder b_;
  std::shared_ptr<HostFrameQueue> frames_;
  FrameWriter writer_;
  std::shared_ptr<Notify> wake_;
  Executor workers_;
  std::minstd_rand rng_;

  host::Hello hello_;
  bool async_declared_ = false;
  std::vector<std::string> async_;
  std::vector<std::string> cooperative_;
  bool bridge_enabled_ = false;
  bool progress_enabled_ = false;

  std::shared_ptr<BridgeLayer> bridge_;
  std::shared_ptr<TaskProgressQueue> progress_;
  std::optional<JoinSet<Unit>> bridge_tasks_;
  std::shared_ptr<TaskRequestQueue> requests_;
  TaskTables tables_;
  std::optional<JoinSet<CallReply>> calls_;
  std::unique_ptr<StreamLayer> streams_;
  std::optional<ReloadLayer> reload_;

  std::string out_;
  std::size_t out_frames_ = 0;

  bool done_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
};

}  // namespace

Async<Status> run_plugin(std::string plugin_id, std::string version, PluginBuilder builder,
                         std::shared_ptr<HostFrameQueue> frames, FrameWriter writer) {
  RunLoop loop(std::move(plugin_id), std::move(version), std::move(builder), std::move(frames), writer);
  co_return co_await loop.run();
}

Async<Status> serve_plugin(std::string plugin_id, std::string version, PluginBuilder builder) {
  // A closed standard output must be a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto frames = std::make_shared<HostFrameQueue>(kHostFrameQueueCapacity, std::make_shared<Notify>());
  start_host_frame_reader(0, frames);
  co_return co_await run_plugin(std::move(plugin_id), std::move(version), std::move(builder), std::move(frames),
                                FrameWriter(1));
}

}  // namespace ombrel
