// instance.save: stores an instance definition (name and Config) in the
// ledger, creating the instance or changing an existing one. Nothing here
// touches the Engine; a changed definition reaches the container when the
// lifecycle next creates or starts it.
#pragma once

#include <string_view>

#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/worker/action_error.hpp"
#include "vantreel/worker/action_params.hpp"

namespace vantreel {

inline constexpr std::size_t kInstanceNameLimit = 512;

// Checks and stores `save` in `data`, then saves state.json through `lock`,
// which is released on return whatever the outcome. In order: the running
// limits, the name, retiring, the createId rules, the merge of cpuCores and
// networkMode with the stored definition, the configuration checks, then the
// update (revision + 1) or the creation (revision 1, stopped, default event
// data). Every refusal leaves state.json as it was. The result is the saved
// Instance as a JSON object.
ActionResult<Value> save_instance(DockerContext& context, Save save, OperationsLock lock, Data data);

// Takes the operations lock without waiting, loads state.json and runs
// save_instance; a failure of the lock or the load is returned as it is.
ActionResult<Value> save_instance_locked(DockerContext& context, Save save);

// The action's choice of path: without expected ids, save_instance_locked;
// with only one of expectedEngineId and expectedImageId, Invalid
// "预期 Engine 和镜像 ID 须成对提交"; with both (a Minecraft deployment
// creation), Unavailable, since that creation is not offered yet.
ActionResult<Value> run_instance_save(DockerContext& context, Save save);

}  // namespace vantreel
