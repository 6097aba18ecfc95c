// instance.save: stores an instance definition (name and Config) in the
// ledger, creating the instance or changing an existing one. Nothing here
// touches the Engine; a changed definition reaches the container when the
// lifecycle next creates or starts it.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vantreel/minecraft_image/project_image.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/action_params.hpp"

namespace vantreel::instances {

inline constexpr std::size_t kInstanceNameLimit = 512;

// Checks and stores `save` in the ledger's Data, then saves it; the lock is
// released on return whatever the outcome. In order: the running
// limits, the name, retiring, the createId rules, the merge of cpuCores and
// networkMode with the stored definition, the configuration checks, then the
// update (revision + 1) or the creation (revision 1, stopped, default event
// data). Every refusal leaves state.json as it was. The result is the saved
// Instance as a JSON object. When state.json cannot be saved for a
// Minecraft deployment creation (the expected ids are set), the outcome is
// Unknown kMinecraftSaveUnknown: the agent queries the createId instead of
// sending it again.
boost::asio::awaitable<ActionResult<Value>> save_instance(DockerContext& context, Save save,
                                                          LedgerTransaction ledger);

// Takes the operations lock without waiting, loads state.json and runs
// save_instance; a failure of the lock or the load is returned as it is.
boost::asio::awaitable<ActionResult<Value>> save_instance_locked(DockerContext& context, Save save);

inline constexpr std::string_view kMinecraftCreationShape =
    "Minecraft 镜像核验仅用于指定 createId、项目镜像和可写 /data 部署挂载的创建请求";
inline constexpr std::string_view kMinecraftCreateIdExists = "[MC_CREATE_ID_EXISTS] 原 createId 已有实例，未修改定义；请查询原编号";
inline constexpr std::string_view kMinecraftSaveUnknown =
    "[MC_SAVE_UNKNOWN] 未确认 Docker 定义已完整保存；请查询原 createId，不要重发";

// The creation of a Minecraft deployment instance, whose request carries the
// Engine and project image ids the agent verified. In order, each refusal
// Invalid and before anything is saved:
//   1. the shape: a non-nil createId and no instanceId, config.image byte for
//      byte `project_image`, workingDir "/data", exactly one mount at "/data"
//      and writable, no other mount reaching "/data", expectedEngineId a
//      plain token and expectedImageId a full image id (kMinecraftCreationShape);
//   2. the project image tag lock, held to the end (kMinecraftImageUnavailable);
//   3. the operations lock and state.json (their errors as they are);
//   4. no instance under the createId yet (kMinecraftCreateIdExists);
//   5. the configured socket and its Engine against the ledger's binding
//      (kMinecraftImageUnavailable), its id the expected one (kMinecraftImageChanged);
//   6. the project image on that Engine, under the expected id (the two texts
//      of check_minecraft_image);
// then save_instance with the held lock and ledger. The ledger lock is
// released before the tag lock.
boost::asio::awaitable<ActionResult<Value>> save_minecraft_creation(
    DockerContext& context, Save save, std::string_view project_image = minecraft_image::kMinecraftProjectImage);

// The action's choice of path: without expected ids, save_instance_locked;
// with only one of expectedEngineId and expectedImageId, Invalid
// "预期 Engine 和镜像 ID 须成对提交"; with both, save_minecraft_creation.
boost::asio::awaitable<ActionResult<Value>> run_instance_save(DockerContext& context, Save save);

}  // namespace vantreel::instances
