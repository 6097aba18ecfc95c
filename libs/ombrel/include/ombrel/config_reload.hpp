// The asynchronous side of the configuration: the configuration hook that
// the run loop awaits once during start-up, the loads on the blocking pool
// (one at a time, through the loader's single read permit), and the reload
// layer that the run loop drives for reload frames.
//
// Only the run loop includes this header; it brings in Asio's awaitable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ombrel/config.hpp"

namespace ombrel {

// Where configuration work runs: tasks (the reload job, the hook's own work)
// on `runtime`, file work on `blocking`.
struct ConfigExecutors {
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;
};

// Made by the configuration hook and kept for the run: the path found at
// start-up, the defaults, the snapshot, the record and the read permit that
// admits one file load at a time.
class ConfigLoader;

// Loads the file on the blocking pool. Fails at once with "上一次插件配置读取仍在
// 结束" while an earlier load still runs; a blocking job that ends abnormally
// gives "插件配置读取或校验异常终止". The job keeps the permit until it ends,
// even when the caller stops waiting (cancellation).
boost::asio::awaitable<std::expected<ConfigValue, std::string>> read_and_validate_config(
    std::shared_ptr<ConfigLoader> loader);

// The configuration hook, awaited once by the run loop after hello and
// before the start hook. `plugin_reload_hook` is the builder's own reload
// hook, if any. On success the snapshot holds the loaded value, and the
// result is the reload hook to offer (none when neither a reload callback
// nor a plugin reload hook exists). On error the text is for startupFailed.
boost::asio::awaitable<std::expected<std::optional<ReloadHook>, std::string>> run_config_hook(
    const ConfigDeclaration& declaration, std::optional<ReloadHook> plugin_reload_hook, ConfigExecutors executors);

// A reloaded frame's values: the sequence, and the error text (none on
// success).
struct ReloadReply {
  std::uint64_t sequence = 0;
  std::optional<std::string> error;
};
// handle_reload_frame's outcomes: a job was started (nothing to send); a
// reloaded frame to send at once; a fatal protocol error ending the run.
struct ReloadStarted {};
struct ReloadFatal {
  std::string message;
};
using ReloadFrameOutcome = std::variant<ReloadStarted, ReloadReply, ReloadFatal>;

inline constexpr std::chrono::milliseconds kReloadDeadline{3000};

// The reload layer, owned by the run loop. All member functions must be
// called from `loop`, the executor run_plugin runs on (one thread or a
// strand); the job itself runs on `runtime`.
class ReloadLayer {
 public:
  // `hook` is the reload hook kept after negotiation (none when the host did
  // not offer reloadProtocol 1 or the plugin has none).
  ReloadLayer(boost::asio::any_io_executor loop, boost::asio::any_io_executor runtime, std::optional<ReloadHook> hook,
              std::chrono::steady_clock::duration deadline = kReloadDeadline);
  ~ReloadLayer();
  ReloadLayer(const ReloadLayer&) = delete;
  ReloadLayer& operator=(const ReloadLayer&) = delete;

  bool has_hook() const;
  bool in_flight() const;

  // Called on `loop` whenever a job has ended and its reply can be taken
  // (for a run loop that waits on several sources through one notifier).
  void on_finished(std::function<void()> notify);

  // A reload frame with `sequence`, handled now (the deadline is now plus
  // the layer's deadline).
  ReloadFrameOutcome handle_reload_frame(std::uint64_t sequence);

  // Waits until the job in flight has ended and returns its reloaded frame,
  // clearing the job. With no job in flight it waits until one has been
  // started and has ended. Cancelling the wait (the run loop dropping this
  // source for the iteration) loses nothing: a finished job stays for the
  // next call.
  boost::asio::awaitable<ReloadReply> next_finished();
  // The finished job's frame without waiting, if the job has ended.
  std::optional<ReloadReply> take_finished();

  // At the end of the run: aborts the job in flight, if any, and waits until
  // it has ended; its outcome is discarded. Idle: returns at once.
  boost::asio::awaitable<void> drain_reload();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrel
