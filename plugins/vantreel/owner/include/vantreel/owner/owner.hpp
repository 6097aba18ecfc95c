// Owner mode: `vantreel owner check|retire --state <dir>`, run by the node
// agent's installer without the agent. Check asks whether the provider may
// be taken off the node; retire marks the ledger as retiring (no worker
// starts while the owner marker exists), deletes every recorded container
// and empties the ledger. Both refuse while anything the provider did on the
// Engine is unconfirmed, and both insist that the configured Engine is the
// bound one.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ombrel/error.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/ledger_transaction.hpp"
#include "vantreel/state/private_files.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::owner {

// The Engine work of one command (owner_retire_or_check) must end within
// this time, counted from its start.
inline constexpr std::chrono::seconds kOwnerEngineLimit{8};
inline constexpr std::size_t kOwnerConfigLimit = 262'144;

inline constexpr std::string_view kSteamHelperBusy =
    "仍有 Steam helper 运行或待核查；请先核对相应原任务再退役 Docker 插件";
inline constexpr std::string_view kMinecraftHelperBusy =
    "仍有 Minecraft helper 运行或待核查；请先核对相应原任务再退役 Docker 插件";
inline constexpr std::string_view kPendingOperation = "还有未确认的 Engine 操作，不能核对退役";
inline constexpr std::string_view kUnboundInstance = "Docker 所有者缺少已绑定 Engine";
inline constexpr std::string_view kConfiguredSocketDiffers = "当前配置与已绑定 Engine 的地址不同；请恢复原配置后退役";
inline constexpr std::string_view kOwnerTimeout = "核对 Docker Engine 退役超时；保留持久状态，不确认卸载";

inline constexpr std::string_view kConfigMetadataFailed = "读取 Docker 配置元数据失败";
inline constexpr std::string_view kConfigNotRegular = "Docker 配置必须是常规文件";
inline constexpr std::string_view kConfigTooLarge = "Docker 配置超过 256 KiB";
inline constexpr std::string_view kConfigNotJson = "Docker 配置不是有效的 JSON";

inline constexpr std::string_view kNotStopped = "实例 {} 未确认停止，不能退役";
inline constexpr std::string_view kChangedBeforeDelete = "退役前容器状态发生变化，未删除";
inline constexpr std::string_view kDeletedButPresent = "退役删除回执成功但容器仍存在";
inline constexpr std::string_view kDeleteUnconfirmed = "不能确认退役删除结果：{}";
inline constexpr std::string_view kEntryVanished = "退役实例状态消失";

inline constexpr std::string_view kMissingInstanceLabel = "存在缺少实例归属的 Docker 容器";
inline constexpr std::string_view kUnrecordedContainer = "存在无状态记录的 Docker 容器";
inline constexpr std::string_view kUnconfirmedContainer = "发现未确认归属的 Docker 容器";

// SHA-256 of the plugin id "vantreel".
std::array<std::uint8_t, 32> provider_id_digest();

// S/plugin-config/{hex of provider_id_digest}.json
std::filesystem::path owner_config_path(const std::filesystem::path& state_dir);

// The socketPath of the Settings record in the owner-mode configuration
// file; "/var/run/docker.sock" when the file does not exist. Symbolic links
// are followed; the file must be regular and at most kOwnerConfigLimit
// bytes.
FileResult<std::string> read_owner_socket_path(const std::filesystem::path& path);

// A client on the binding's socket, or "Docker Engine：{}".
ActionResult<engine::EngineClient> bound_engine_client(const EngineBinding& binding);

// Every container labelled with this node's id that carries this
// provider's label must be the recorded container of its instance, with its
// owner labels and terminal settings.
boost::asio::awaitable<ActionResult<void>> check_container_owner_labels(const DockerContext& context,
                                                                        const engine::EngineClient& client,
                                                                        const Data& data);

// Check (the word "check") or retire (any other word) on the bound Engine,
// with the ledger loaded in `ledger`. Check changes nothing; retire saves
// each step and ends with the emptied, retiring ledger.
boost::asio::awaitable<ActionResult<void>> owner_retire_or_check(std::string_view subcommand,
                                                                 const engine::EngineClient& client,
                                                                 const DockerContext& context,
                                                                 LedgerTransaction& ledger);

// The whole owner command on the node state directory `state_dir`: the
// private directories, the lock (held to the end), the helper journals, the
// ledger, the binding and configuration checks and the Engine work under
// kOwnerEngineLimit. `subcommand` is "check" or "retire".
boost::asio::awaitable<ombrel::Status> run_owner_command(std::string subcommand, std::filesystem::path state_dir);

}  // namespace vantreel::owner
