// What the worker's start hook does on the node state, in its order:
//
//   1. read the Settings from the configuration snapshot      (the hook)
//   2. open_docker_context(state_dir, settings)               context.hpp
//   3. hold the context as the shared worker state            (the hook)
//   4.-6. open_start_ledger(context): the operations lock, state.json and
//         the retiring cases                                   this header
//   7. confirm_start_binding(context, data): the socket and Engine binding
//      when the ledger has one                                 engine_binding.hpp
//   8. drop the StartLedger (state and lock)
//   9.-12. boot id, supervisor, worker cell                    (the hook)
//
// check_worker_start (engine_binding.hpp) runs steps 4 to 8 as one call.
// Every error of steps 4 to 8 is an ActionError whose message is what the
// hook reports.
#pragma once

#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel {

// The ledger loaded under the lock; the lock is released when it goes.
struct StartLedger {
  OperationsLock lock;
  Data data;
};

// Whether the ledger still records anything the plugin owns on the Engine:
// an Engine binding, an instance binding, or an operation with a phase.
bool has_owner_records(const Data& data);

// Steps 4 to 6: takes the operations lock without waiting, loads state.json,
// and while the ledger says retiring: a marker that cannot be read fails
// with its message; a present marker with "Docker 插件尚在退役中"; an absent
// one with "退役标记缺失但仍有 Docker 所有者记录" while owner records remain,
// else `retiring` is cleared and saved.
ActionResult<StartLedger> open_start_ledger(const DockerContext& context);

}  // namespace vantreel
