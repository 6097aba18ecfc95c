// The stream registry: the run loop's side of host-polled streams.
//
// The registry is touched only by the run loop. Each accepted stream gets a
// task running the plugin's handler and three queues: input (16, run loop to
// task), credit (1, run loop to task) and the output queue of 16 shared by
// every stream (tasks to run loop). An event carries a one-shot
// acknowledgement that the run loop completes once its frame is written.
//
// next_stream_frame takes output before task ends, and looks at the output
// again after it has seen a task end, so a stream's streamClosed always
// follows every event of the stream that was forwarded.
#include <deque>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "ombrel/stream.hpp"

namespace ombrel {

namespace {

struct StreamOutput {
  std::uint64_t stream_id = 0;
  Bytes payload;
  // Completed by the run loop after the write; dropped for a discarded item.
  std::shared_ptr<OneshotSender<Unit>> delivered;
};

using InputQueue = BoundedQueue<Bytes>;
using CreditQueue = BoundedQueue<Unit>;
using OutputQueue = BoundedQueue<StreamOutput>;

StreamError stream_error(StreamErrorCode code, std::string message) {
  return StreamError{code, truncate_chars(std::move(message), kMaxStreamMessageChars)};
}

}  // namespace

struct StreamContext::Impl {
  Impl(std::uint64_t id, InputQueue in, CreditQueue cr, OutputQueue out)
      : id(id), input(std::move(in)), credit(std::move(cr)), output(std::move(out)) {}
  // The handler has let go of the stream: input and credit find no reader.
  ~Impl() {
    input.close_receiver();
    credit.close_receiver();
  }
  const std::uint64_t id;
  InputQueue input;
  CreditQueue credit;
  OutputQueue output;
};

StreamError stream_payload_too_large_error() {
  return StreamError{StreamErrorCode::ResourceExhausted, "流载荷超出大小上限"};
}
StreamError stream_closed_error() { return StreamError{StreamErrorCode::Unavailable, "Worker 流已关闭"}; }

std::uint64_t stream_id(const StreamContext& ctx) { return ctx.impl()->id; }

Async<std::optional<Bytes>> receive_stream_input(const StreamContext& ctx) {
  const auto impl = ctx.impl();
  co_return co_await impl->input.recv();
}

Async<StreamOutcome> send_stream_event(const StreamContext& ctx, Bytes payload) {
  if (payload.size() > kMaxStreamPayload) co_return std::unexpected(stream_payload_too_large_error());
  const auto impl = ctx.impl();
  // The place comes first: a stream waiting for credit holds one of the 16.
  auto place = co_await impl->output.reserve();
  if (!place) co_return std::unexpected(stream_closed_error());
  auto credit = co_await impl->credit.recv();
  if (!credit) co_return std::unexpected(stream_closed_error());
  // (No structured binding: GCC 12 miscompiles them in coroutines.)
  auto channel = make_oneshot<Unit>();
  OneshotReceiver<Unit> receiver = std::move(channel.second);
  place->send(
      StreamOutput{impl->id, std::move(payload), std::make_shared<OneshotSender<Unit>>(std::move(channel.first))});
  auto delivered = co_await receiver.wait();
  if (!delivered) co_return std::unexpected(stream_closed_error());
  co_return StreamOutcome{};
}

namespace {

Async<StreamOutcome> run_stream_task(StreamHandler handler, StreamMethod method, Bytes payload, StreamContext ctx) {
  if (!handler || !*handler) throw std::logic_error("no stream handler declared");
  co_return co_await (*handler)(method, std::move(payload), std::move(ctx));
}

class StreamRegistry final : public StreamLayer {
 public:
  StreamRegistry(std::optional<StreamDeclaration> declaration, LayerEnv env)
      : tasks_(env.workers, env.wake), output_(kStreamOutputCapacity, env.wake) {
    if (declaration) {
      methods_ = std::move(declaration->methods);
      handler_ = std::move(declaration->handler);
    }
  }
  ~StreamRegistry() override { output_.close_receiver(); }

  LayerReply open_stream(std::uint64_t id, StreamMethod method, Bytes payload) override {
    if (id <= last_id_) return LayerReply{std::nullopt, Error("流 ID 必须非零且严格递增")};
    last_id_ = id;
    auto refuse = [id](StreamErrorCode code, const char* message) {
      return LayerReply{plugin::StreamClosed{id, stream_error(code, message)}, std::nullopt};
    };
    if (!declared(method)) return refuse(StreamErrorCode::Unavailable, "未协商此流方法");
    if (payload.size() > kMaxStreamPayload) return refuse(StreamErrorCode::ResourceExhausted, "流载荷超出大小上限");
    if (streams_.size() >= kMaxStreams) return refuse(StreamErrorCode::ResourceExhausted, "Worker 并发流已达上限");

    InputQueue input(kStreamInputCapacity);
    CreditQueue credit(1);
    StreamContext ctx(std::make_shared<StreamContext::Impl>(id, input, credit, output_));
    const std::uint64_t task = tasks_.spawn(run_stream_task(handler_, method, std::move(payload), std::move(ctx)));
    streams_.emplace(id, Entry{std::move(input), std::move(credit), task, true, false, std::nullopt});
    by_task_.emplace(task, id);
    return LayerReply{};
  }

  void push_stream_input(std::uint64_t id, Bytes payload) override {
    Entry* e = open_entry(id);
    if (e == nullptr) return;
    if (payload.size() > kMaxStreamPayload) {
      return close(id, stream_error(StreamErrorCode::ResourceExhausted, "流载荷超出大小上限"));
    }
    auto sent = e->input.try_send(std::move(payload));
    if (!sent && sent.error() == SendError::Full) {
      close(id, stream_error(StreamErrorCode::ResourceExhausted, "流输入队列已满"));
    }
    // Closed: the handler no longer reads; the payload is dropped.
  }

  void poll_stream(std::uint64_t id) override {
    Entry* e = open_entry(id);
    if (e == nullptr) return;
    if (e->credit_outstanding) {
      return close(id, stream_error(StreamErrorCode::InvalidArgument, "前一个流输出额度尚未完成"));
    }
    if (e->credit.try_send(Unit{})) e->credit_outstanding = true;
  }

  void cancel_stream(std::uint64_t id) override { close(id, std::nullopt); }

  std::optional<OutboundFrame> next_stream_frame() override {
    for (;;) {
      if (auto event = next_event()) return event;
      if (!finished_.empty()) {
        auto joined = std::move(finished_.front());
        finished_.pop_front();
        if (auto frame = report_end(std::move(joined))) return OutboundFrame{std::move(*frame), {}};
        continue;
      }
      if (tasks_.empty()) return std::nullopt;
      auto joined = tasks_.try_join_next();
      if (!joined) return std::nullopt;
      // Output the task queued before it ended goes first.
      finished_.push_back(std::move(*joined));
    }
  }

  void close_output() override { output_.close_receiver(); }

  Async<void> drain_streams() override {
    for (auto& entry : streams_) drop_senders(entry.second);
    streams_.clear();
    by_task_.clear();
    finished_.clear();
    co_await tasks_.shutdown();
  }

 private:
  struct Entry {
    InputQueue input;
    CreditQueue credit;
    std::uint64_t task = 0;
    bool open = true;
    bool credit_outstanding = false;
    std::optional<StreamError> reason;  // while closing
  };

  bool declared(StreamMethod method) const {
    if (!methods_) return false;
    for (auto m : *methods_) {
      if (m == method) return true;
    }
    return false;
  }

  Entry* open_entry(std::uint64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.open) return nullptr;
    return &it->second;
  }

  static void drop_senders(Entry& e) {
    e.input.close();
    e.credit.close();
  }

  // The first reason wins; the entry stays (and counts) until its task ends.
  void close(std::uint64_t id, std::optional<StreamError> reason) {
    Entry* e = open_entry(id);
    if (e == nullptr) return;
    drop_senders(*e);
    e->open = false;
    e->reason = std::move(reason);
    tasks_.abort(e->task);
  }

  std::optional<OutboundFrame> next_event() {
    for (;;) {
      std::optional<StreamOutput> next = output_.try_recv();
      if (!next) return std::nullopt;
      StreamOutput item = std::move(*next);
      auto it = streams_.find(item.stream_id);
      if (it == streams_.end() || !it->second.open || !it->second.credit_outstanding) continue;  // discarded
      it->second.credit_outstanding = false;
      return OutboundFrame{plugin::StreamEvent{item.stream_id, std::move(item.payload)},
                           [delivered = std::move(item.delivered)] { delivered->send(Unit{}); }};
    }
  }

  std::optional<PluginFrame> report_end(Joined<StreamOutcome> joined) {
    auto owner = by_task_.find(joined.id);
    if (owner == by_task_.end()) return std::nullopt;
    const std::uint64_t id = owner->second;
    by_task_.erase(owner);
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    streams_.erase(it);
    std::optional<StreamError> error;
    if (!entry.open) {
      error = std::move(entry.reason);
    } else if (joined.end != TaskEnd::Finished) {
      error = stream_error(StreamErrorCode::Internal, "插件流处理器意外退出");
    } else if (!*joined.value) {
      error = stream_error(joined.value->error().code, std::move(joined.value->error().message));
    }
    drop_senders(entry);
    return plugin::StreamClosed{id, std::move(error)};
  }

  std::optional<std::vector<StreamMethod>> methods_;
  StreamHandler handler_;
  JoinSet<StreamOutcome> tasks_;
  OutputQueue output_;
  std::map<std::uint64_t, Entry> streams_;
  std::unordered_map<std::uint64_t, std::uint64_t> by_task_;  // task id to stream id
  std::deque<Joined<StreamOutcome>> finished_;
  std::uint64_t last_id_ = 0;
};

}  // namespace

std::unique_ptr<StreamLayer> new_stream_registry(std::optional<StreamDeclaration> declaration, LayerEnv env) {
  return std::make_unique<StreamRegistry>(std::move(declaration), std::move(env));
}

}  // namespace ombrel
