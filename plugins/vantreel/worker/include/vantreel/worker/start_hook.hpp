// The worker's start hook, in its order:
//
//   1. read the Settings from the configuration snapshot
//   2. open_docker_context(state_dir, settings)               state/context.hpp
//      (the flush of the fresh directories' parents runs on while step 3
//      reads a ledger in a data directory made now, and ends before step 6)
//   3. the operations lock and state.json: only its head, unless it says
//      retiring, when it is read whole for the retiring cases
//   4. confirm_start_binding(context, engine): the socket and Engine binding
//      when the ledger has one                                 state/engine_binding.hpp
//   5. the lock is released; a ledger read whole is handed to
//      dispose_ledger (state/store.hpp)
//   6. spawn the supervisor's tasks with the agent's boot identity
//      (ZELK_AGENT_BOOT_ID, trimmed; empty when unset or not UTF-8)
//                                                              supervisor/supervisor.hpp
//   7. fill the worker cell with the context
//
// check_worker_start runs steps 3 to 5 as one call. Every error of those
// steps is an ActionError whose message is what the hook reports.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ombrel/config.hpp"
#include "ombrel/plugin.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/worker/worker_cell.hpp"

namespace vantreel::worker {

using SettingsSnapshot = ombrel::ConfigSnapshot<Settings>;

// Step 4: with a binding in the ledger, check_owner_socket_binding; without
// one nothing is probed.
boost::asio::awaitable<ActionResult<void>> confirm_start_binding(const DockerContext& context,
                                                                 const std::optional<EngineBinding>& engine);

// Steps 3 to 5: takes the operations lock without waiting and reads
// state.json (the refusals of a transaction's open); while the ledger says
// retiring: a marker that cannot be read fails with its message; a present
// marker with "Docker 插件尚在退役中"; an absent one with "退役标记缺失但仍有
// Docker 所有者记录" while owner records remain, else `retiring` is cleared and
// saved. Then confirm_start_binding, and the lock is released.
boost::asio::awaitable<ActionResult<void>> check_worker_start(const DockerContext& context);

// The hook: builds the context from the node state directory and the loaded
// socket path, checks the ledger, and fills the cell once.
ombrel::Hook worker_on_start(std::filesystem::path state_dir, SettingsSnapshot snapshot,
                             std::shared_ptr<WorkerCell> cell);

}  // namespace vantreel::worker
