#include "vantreel/worker/start_hook.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/utf8.hpp"
#include "vantreel/state/engine_binding.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/owner_marker.hpp"
#include "vantreel/supervisor/crash.hpp"
#include "vantreel/supervisor/supervisor.hpp"

namespace vantreel::worker {

using supervisor::spawn_supervisor_tasks;
using supervisor::trim_boot_id;

namespace {

// The retiring cases of the ledger a start loaded under its lock.
boost::asio::awaitable<ActionResult<void>> settle_start_retiring(const DockerContext& context,
                                                                 LedgerTransaction& ledger) {
  if (!ledger.data().retiring) co_return ActionResult<void>{};
  auto marker = read_owner_marker(context.paths);
  if (!marker) co_return std::unexpected(ActionError::internal(std::move(marker.error().message)));
  if (*marker) co_return std::unexpected(ActionError::unavailable("Docker 插件尚在退役中"));
  if (has_owner_records(ledger.data())) {
    co_return std::unexpected(ActionError::unavailable("退役标记缺失但仍有 Docker 所有者记录"));
  }
  ledger.edit().retiring = false;
  co_return co_await ledger.save();
}

}  // namespace

boost::asio::awaitable<ActionResult<void>> confirm_start_binding(const DockerContext& context,
                                                                 const std::optional<EngineBinding>& engine) {
  if (!engine) co_return ActionResult<void>{};
  auto checked = co_await check_owner_socket_binding(context, engine);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return ActionResult<void>{};
}

boost::asio::awaitable<ActionResult<void>> check_worker_start(const DockerContext& context) {
  // The lock stays held across the binding check and goes with `ledger`.
  auto ledger = LedgerTransaction::take_lock(context.paths);
  if (!ledger) co_return std::unexpected(std::move(ledger.error()));
  // Only the head is kept of a ledger that does not say retiring: every
  // record is still read and checked, but nothing of a large ledger stays
  // to be allocated on the way to "ready" and freed after. A retiring one is
  // loaded whole for its cases.
  auto head = co_await ledger->load_head();
  if (!head) co_return std::unexpected(std::move(head.error()));
  std::optional<EngineBinding> engine = std::move(head->engine);
  if (head->retiring) {
    auto loaded = co_await ledger->load();
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto settled = co_await settle_start_retiring(context, *ledger);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    engine = ledger->data().engine;
    // Handed over to be freed off the way to "ready".
    dispose_ledger(std::move(ledger->edit()));
  }
  co_return co_await confirm_start_binding(context, engine);
}

namespace {

using FlushResult = FileResult<void>;

// Flushes the parents of the directories made now on the blocking pool; the
// result comes through the receiver (none when the job never ran).
ombrel::OneshotReceiver<FlushResult> start_flush(std::vector<std::filesystem::path> made_now) {
  auto channel = ombrel::make_oneshot<FlushResult>();
  boost::asio::post(ombrel::Runtime::current().blocking(),
                    [made_now = std::move(made_now), sender = std::move(channel.first)]() mutable {
                      sender.send(flush_parents(made_now));
                    });
  return std::move(channel.second);
}

// The flush's failure, if any; nothing when no flush was started.
ombrel::Async<std::optional<std::string>> flush_failure(std::optional<ombrel::OneshotReceiver<FlushResult>>& flushing) {
  if (!flushing) co_return std::nullopt;
  std::optional<FlushResult> result = co_await flushing->wait();
  flushing.reset();
  if (!result) co_return std::string("Docker 私有目录落盘异常终止");
  if (!*result) co_return std::move(result->error().message);
  co_return std::nullopt;
}

ombrel::Async<ombrel::Status> run_worker_start(std::filesystem::path state_dir, SettingsSnapshot snapshot,
                                               std::shared_ptr<WorkerCell> cell) {
  std::shared_ptr<const Settings> settings = ombrel::read_config_snapshot(snapshot);
  // File work on the blocking pool; the job owns what it reads. (The job is
  // a named local: a lambda temporary inside the co_await expression is
  // mis-compiled by g++ 12.)
  auto job = [state_dir, settings]() { return open_docker_context_unflushed(state_dir, *settings); };
  auto ran = co_await ombrel::run_blocking_described(std::move(job));
  const auto fail = [](std::string message) { return std::unexpected(ombrel::Error(std::move(message))); };
  if (!ran) co_return fail(std::move(ran.error()));
  UnflushedContext opened = std::move(*ran);
  if (opened.made_now.empty()) {
    if (!opened.context) co_return fail(std::move(opened.context.error().message));
  }
  // The fresh directories' parents are flushed while the ledger is checked,
  // and the new node is durable before the supervisor starts and before
  // "ready"; a failed flush is reported before whatever failed after it, as
  // it comes first. In a data directory made now the checks find an empty
  // ledger and write nothing but the lock file; elsewhere (only the
  // terminal directory is new) the flush ends before the checks begin, so a
  // failed flush leaves the ledger as it was.
  std::optional<ombrel::OneshotReceiver<FlushResult>> flushing;
  const bool fresh_data_dir = !opened.made_now.empty() && opened.context &&
                              opened.made_now.front() == (*opened.context)->paths.data_dir;
  if (!opened.made_now.empty()) flushing.emplace(start_flush(std::move(opened.made_now)));
  if (!fresh_data_dir) {
    std::optional<std::string> failed = co_await flush_failure(flushing);
    if (failed) co_return fail(std::move(*failed));
    if (!opened.context) co_return fail(std::move(opened.context.error().message));
  }
  std::shared_ptr<DockerContext> context = std::move(*opened.context);
  auto checked = co_await check_worker_start(*context);
  std::optional<std::string> failed = co_await flush_failure(flushing);
  if (failed) co_return fail(std::move(*failed));
  if (!checked) co_return fail(std::move(checked.error().message));
  // The supervisor, with the agent's boot identity (empty when unset or not UTF-8).
  const char* boot = std::getenv("ZELK_AGENT_BOOT_ID");
  const std::string_view raw = boot != nullptr ? std::string_view(boot) : std::string_view();
  spawn_supervisor_tasks(context, core::is_valid_utf8(raw) ? trim_boot_id(raw) : std::string());
  if (!cell->fill(std::move(context))) {
    co_return std::unexpected(ombrel::Error(std::string(kWorkerAlreadyInitialised)));
  }
  co_return ombrel::Status{};
}

}  // namespace

ombrel::Hook worker_on_start(std::filesystem::path state_dir, SettingsSnapshot snapshot,
                             std::shared_ptr<WorkerCell> cell) {
  return [state_dir = std::move(state_dir), snapshot = std::move(snapshot), cell = std::move(cell)]() {
    return run_worker_start(state_dir, snapshot, cell);
  };
}

}  // namespace vantreel::worker
