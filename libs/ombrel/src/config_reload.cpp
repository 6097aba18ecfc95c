// The configuration hook, the loads on the blocking pool and the reload
// layer.
//
// A result that crosses threads (the blocking load, a hook's `done`) goes
// through a one-place concurrent channel: the producer never waits, and the
// waiter can be cancelled without taking the result. A hook's `done` that is
// dropped uncalled, and a blocking job that never runs, still deliver an
// "ended abnormally" result, so no waiter is left hanging.
//
// A blocking load can outlive its waiter (deadline, shutdown); it then still
// holds the waiter's channel, whose executor is a strand of the worker
// context. The Runtime stops and joins the blocking pool before it destroys
// the worker context, so that channel never outlives its executor.
#include "ombrel/config_reload.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

template <class T>
using OneShot = asio::experimental::concurrent_channel<void(error_code, T)>;

template <class T>
std::shared_ptr<OneShot<T>> make_one_shot(const asio::any_io_executor& ex) {
  return std::make_shared<OneShot<T>>(ex, 1);
}

// Awaits the one result of `slot`; a cancelled wait rethrows the
// cancellation and leaves the result to whoever sent it.
template <class T>
asio::awaitable<T> receive(OneShot<T>& slot) {
  auto [ec, value] = co_await slot.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(value);
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// ---- Loader -----------------------------------------------------------------

class ConfigLoader {
 public:
  ConfigLoader(std::string path, const ConfigDeclaration& declaration, ConfigExecutors executors)
      : path(std::move(path)),
        defaults(declaration.defaults),
        snapshot(declaration.snapshot),
        record(declaration.record),
        executors(std::move(executors)) {}

  const std::string path;
  const ConfigValue defaults;
  const std::shared_ptr<ConfigSnapshotCell> snapshot;
  const ConfigRecord record;
  const ConfigExecutors executors;
  // The read permit: true while a blocking load runs.
  std::atomic<bool> loading{false};
};

namespace {

using LoadResult = std::expected<ConfigValue, std::string>;

// The blocking job's hold on the permit and on the waiter's slot. The permit
// is released before the result is sent, so a waiter that starts the next
// load on receiving it never finds the permit taken.
class LoadJob {
 public:
  LoadJob(std::shared_ptr<ConfigLoader> loader, std::shared_ptr<OneShot<LoadResult>> slot)
      : loader_(std::move(loader)), slot_(std::move(slot)) {}
  LoadJob(const LoadJob&) = delete;
  LoadJob& operator=(const LoadJob&) = delete;
  ~LoadJob() {
    if (!done_) finish(fail(config_text::kLoadAborted));
  }

  void run() {
    LoadResult result;
    try {
      result = load_plugin_config_file(loader_->path, loader_->defaults, loader_->record);
    } catch (...) {
      result = fail(config_text::kLoadAborted);
    }
    finish(std::move(result));
  }

 private:
  void finish(LoadResult result) {
    done_ = true;
    loader_->loading.store(false);
    slot_->try_send(error_code{}, std::move(result));
  }

  std::shared_ptr<ConfigLoader> loader_;
  std::shared_ptr<OneShot<LoadResult>> slot_;
  bool done_ = false;
};

}  // namespace

asio::awaitable<std::expected<ConfigValue, std::string>> read_and_validate_config(std::shared_ptr<ConfigLoader> loader) {
  if (loader->loading.exchange(true)) co_return fail(config_text::kLoadBusy);
  auto slot = make_one_shot<LoadResult>(co_await asio::this_coro::executor);
  auto job = std::make_shared<LoadJob>(loader, slot);
  asio::post(loader->executors.blocking, [job = std::move(job)] { job->run(); });
  auto [ec, result] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(config_text::kLoadAborted);
  co_return std::move(result);
}

// ---- Calling hooks ----------------------------------------------------------

namespace {

// The sending side of a hook's `done`: sends what it is given once, or the
// abnormal end when it is dropped uncalled.
template <class T>
class DoneSender {
 public:
  DoneSender(std::shared_ptr<OneShot<T>> slot, T on_drop) : slot_(std::move(slot)), on_drop_(std::move(on_drop)) {}
  DoneSender(const DoneSender&) = delete;
  DoneSender& operator=(const DoneSender&) = delete;
  ~DoneSender() {
    if (!sent_) send(std::move(on_drop_));
  }
  void send(T value) {
    if (sent_) return;
    sent_ = true;
    slot_->try_send(error_code{}, std::move(value));
  }

 private:
  std::shared_ptr<OneShot<T>> slot_;
  T on_drop_;
  bool sent_ = false;
};

// Calls a reload hook and awaits its verdict. A hook that throws, or drops
// its `done`, gives the abnormal-end text. When the wait is cancelled the
// hook's abort action runs and the cancellation goes on.
asio::awaitable<ReloadResult> call_reload_hook(const ReloadHook& hook) {
  auto slot = make_one_shot<ReloadResult>(co_await asio::this_coro::executor);
  ReloadAbort abort;
  try {
    auto sender = std::make_shared<DoneSender<ReloadResult>>(slot, fail(config_text::kReloadAborted));
    abort = (*hook)([sender = std::move(sender)](ReloadResult result) mutable { sender->send(std::move(result)); });
  } catch (...) {
    co_return fail(config_text::kReloadAborted);
  }
  try {
    co_return co_await receive<ReloadResult>(*slot);
  } catch (...) {
    if (abort) abort();
    throw;
  }
}

asio::awaitable<ConfigVerdict> call_reload_callback(const ReloadCallback& callback, ConfigValue current,
                                                   ConfigValue fresh) {
  auto slot = make_one_shot<ConfigVerdict>(co_await asio::this_coro::executor);
  try {
    auto sender = std::make_shared<DoneSender<ConfigVerdict>>(slot, fail(config_text::kReloadRefused));
    (*callback)(std::move(current), std::move(fresh),
                [sender = std::move(sender)](ConfigVerdict verdict) mutable { sender->send(std::move(verdict)); });
  } catch (...) {
    co_return fail(config_text::kReloadRefused);
  }
  co_return co_await receive<ConfigVerdict>(*slot);
}

// The reload of a typed configuration: load and check the file again, ask
// the callback or the plugin's own hook, and commit the new value into the
// snapshot. A commit action of the plugin's hook is dropped: only the
// snapshot replacement is committed.
asio::awaitable<ReloadResult> apply_config_reload(std::shared_ptr<ConfigLoader> loader, ReloadCallback callback,
                                                  std::optional<ReloadHook> plugin_hook) {
  ConfigValue current = loader->snapshot->read();
  auto fresh = co_await read_and_validate_config(loader);
  if (!fresh) co_return std::unexpected(fresh.error());
  if (callback) {
    auto verdict = co_await call_reload_callback(callback, current, *fresh);
    if (!verdict) co_return fail(config_text::kReloadRefused);
  } else if (plugin_hook) {
    auto verdict = co_await call_reload_hook(*plugin_hook);
    if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  }
  co_return ReloadCommit([snapshot = loader->snapshot, value = std::move(*fresh)]() mutable {
    snapshot->replace(std::move(value));
  });
}

// The typed configuration's reload as a ReloadHook: each call runs
// apply_config_reload as a task of its own on a strand, which the abort
// action cancels.
ReloadHook make_config_reload_hook(std::shared_ptr<ConfigLoader> loader, ReloadCallback callback,
                                   std::optional<ReloadHook> plugin_hook) {
  auto fn = [loader = std::move(loader), callback = std::move(callback),
             plugin_hook = std::move(plugin_hook)](ReloadDone done) -> ReloadAbort {
    auto strand = asio::make_strand(loader->executors.runtime);
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, apply_config_reload(loader, callback, plugin_hook),
                   asio::bind_cancellation_slot(
                       signal->slot(), [signal, done = std::move(done)](std::exception_ptr e, ReloadResult result) mutable {
                         if (e) result = fail(config_text::kReloadAborted);
                         done(std::move(result));
                       }));
    return [strand, signal]() mutable {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
  };
  return std::make_shared<const std::function<ReloadAbort(ReloadDone)>>(std::move(fn));
}

}  // namespace

// ---- Configuration hook -----------------------------------------------------

asio::awaitable<std::expected<std::optional<ReloadHook>, std::string>> run_config_hook(
    const ConfigDeclaration& declaration, std::optional<ReloadHook> plugin_reload_hook, ConfigExecutors executors) {
  if (declaration.reload_callback && plugin_reload_hook) co_return fail(config_text::kTwoReloadHooks);
  auto path = plugin_config_path();
  if (!path) co_return std::unexpected(path.error());
  auto loader = std::make_shared<ConfigLoader>(std::move(*path), declaration, std::move(executors));
  auto value = co_await read_and_validate_config(loader);
  if (!value) co_return std::unexpected(value.error());
  loader->snapshot->replace(std::move(*value));
  if (!declaration.reload_callback && !plugin_reload_hook) co_return std::optional<ReloadHook>();
  co_return make_config_reload_hook(std::move(loader), declaration.reload_callback, std::move(plugin_reload_hook));
}

// ---- Reload layer -------------------------------------------------------------

namespace {

// One reload job: the hook's work raced against the deadline. Only work that
// finished strictly before the deadline counts; a late success drops its
// commit action. The result is the reloaded frame's error, none on success.
asio::awaitable<std::optional<std::string>> finish_reload(ReloadHook hook,
                                                          std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (call_reload_hook(hook) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) co_return std::string(config_text::kReloadTimeout);
  ReloadResult result = std::move(std::get<0>(outcome));
  if (!(std::chrono::steady_clock::now() < deadline)) co_return std::string(config_text::kReloadTimeout);
  if (!result) co_return std::move(result.error());
  if (*result && **result) (**result)();
  co_return std::nullopt;
}

}  // namespace

struct ReloadLayer::State {
  State(asio::any_io_executor loop, asio::any_io_executor runtime, std::optional<ReloadHook> hook,
        std::chrono::steady_clock::duration deadline)
      : runtime(std::move(runtime)), hook(std::move(hook)), deadline(deadline), wake(loop) {}

  asio::any_io_executor runtime;
  std::optional<ReloadHook> hook;
  std::chrono::steady_clock::duration deadline;
  // The job handle: set from the start of a job until the run loop takes its
  // reply. `running` is cleared when the job task itself has ended.
  bool in_flight = false;
  bool running = false;
  std::uint64_t sequence = 0;
  std::optional<ReloadReply> finished;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::shared_ptr<asio::cancellation_signal> abort;
  // Woken (cancelled) when a job ends.
  asio::steady_timer wake;
  std::function<void()> notify;

  void abort_job() {
    if (!running || !abort || !strand) return;
    asio::post(*strand, [signal = abort] { signal->emit(asio::cancellation_type::terminal); });
  }
};

ReloadLayer::ReloadLayer(asio::any_io_executor loop, asio::any_io_executor runtime, std::optional<ReloadHook> hook,
                         std::chrono::steady_clock::duration deadline)
    : state_(std::make_shared<State>(std::move(loop), std::move(runtime), std::move(hook), deadline)) {}

ReloadLayer::~ReloadLayer() { state_->abort_job(); }

bool ReloadLayer::has_hook() const { return state_->hook.has_value(); }

bool ReloadLayer::in_flight() const { return state_->in_flight; }

void ReloadLayer::on_finished(std::function<void()> notify) { state_->notify = std::move(notify); }

ReloadFrameOutcome ReloadLayer::handle_reload_frame(std::uint64_t sequence) {
  State& st = *state_;
  if (!st.hook) return ReloadFatal{std::string(config_text::kReloadNotNegotiated)};
  if (st.in_flight) {
    if (sequence == st.sequence) return ReloadFatal{std::string(config_text::kReloadDuplicate)};
    return ReloadReply{sequence, std::string(config_text::kReloadBusy)};
  }
  const auto deadline = std::chrono::steady_clock::now() + st.deadline;
  st.in_flight = true;
  st.running = true;
  st.sequence = sequence;
  st.finished.reset();
  st.strand.emplace(asio::make_strand(st.runtime));
  st.abort = std::make_shared<asio::cancellation_signal>();
  auto on_end = [state = state_, signal = st.abort, sequence](std::exception_ptr e, std::optional<std::string> error) {
    state->running = false;
    state->finished = ReloadReply{sequence, e ? std::optional<std::string>(config_text::kReloadAborted) : error};
    state->wake.cancel();
    if (state->notify) state->notify();
  };
  asio::co_spawn(*st.strand, finish_reload(*st.hook, deadline),
                 asio::bind_cancellation_slot(st.abort->slot(), asio::bind_executor(st.wake.get_executor(), on_end)));
  return ReloadStarted{};
}

std::optional<ReloadReply> ReloadLayer::take_finished() {
  State& st = *state_;
  if (!st.finished) return std::nullopt;
  auto reply = std::move(st.finished);
  st.finished.reset();
  st.in_flight = false;
  st.strand.reset();
  st.abort.reset();
  return reply;
}

asio::awaitable<ReloadReply> ReloadLayer::next_finished() {
  auto state = state_;
  for (;;) {
    if (auto reply = take_finished()) co_return std::move(*reply);
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // Dropped by the run loop: leave any finished job for the next wait.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<void> ReloadLayer::drain_reload() {
  auto state = state_;
  if (!state->in_flight) co_return;
  state->abort_job();
  while (!state->finished) {
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  take_finished();
}

}  // namespace ombrel
