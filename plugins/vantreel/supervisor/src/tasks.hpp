// What the supervisor's tasks share: warning lines, owned spawning, and the
// patrol's record of restarts in flight.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "core/uuid.hpp"
#include "ombrel/async.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/supervisor/supervisor.hpp"

namespace vantreel::supervisor::detail {

void warn(std::string_view line);

// Runs `task` on `executor` as one of the context's background tasks. A
// throw that ends it is written as kSupervisorTaskFailed; the failures of
// other background tasks that the spawn collects are written as the
// lifecycle writes them.
void spawn_owned(DockerContext& context, const ombrel::Executor& executor, boost::asio::awaitable<void> task);

// Shared by the patrol and the restarts it scheduled. An instance with a
// restart in flight (waiting, starting, or recording its outcome) is left
// alone by the patrol, so that a new run is judged only with the counter
// the attempt left behind. Each patrol pass ends with `pass_done`.
struct PatrolShared {
  explicit PatrolShared(PatrolSettings s) : settings(std::move(s)) {}

  const PatrolSettings settings;
  std::mutex m;
  std::set<core::Uuid> restarting;
  ombrel::Notify pass_done;

  bool is_restarting(const core::Uuid& id);
  void add(const core::Uuid& id);
  void remove(const core::Uuid& id);
};

// Returns after the next patrol pass that ends after `seen`, at most one
// patrol period later.
boost::asio::awaitable<void> next_pass(std::shared_ptr<PatrolShared> shared, std::uint64_t seen);

// One pass of the crash sweep.
boost::asio::awaitable<void> crash_sweep(std::shared_ptr<DockerContext> context, std::shared_ptr<PatrolShared> shared);

// One scheduled restart.
boost::asio::awaitable<void> crash_auto_restart(std::shared_ptr<DockerContext> context,
                                                std::shared_ptr<PatrolShared> shared, core::Uuid instance_id,
                                                Run run, std::uint64_t epoch, std::uint32_t attempt,
                                                std::uint32_t delay_seconds);

}  // namespace vantreel::supervisor::detail
