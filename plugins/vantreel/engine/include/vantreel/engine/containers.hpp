// Engine calls on containers, each by its full id, each on a connection of
// its own. A bad id is refused (Invalid) before the identity is looked at; an
// unprobed client sends nothing (Connect).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/engine/records.hpp"
#include "vantreel/engine/transport/request.hpp"

namespace vantreel::engine {

// The client's view of one inspected container.
struct InspectedContainer {
  std::string id;
  std::string image;
  std::optional<std::string> user;
  Labels labels;
  bool tty = false;
  bool open_stdin = false;
  bool stdin_once = false;
  bool auto_remove = false;
  std::string cpuset_cpus;
  std::string network_mode;
  HostLimits limits;
  std::optional<std::vector<InspectMount>> mounts;
  ContainerState state;
  // Not privileged, read-only root, no added capabilities, all dropped and
  // no new privileges.
  bool restricted = false;
};

InspectedContainer summarize_inspect_reply(InspectReply reply);

// Exactly 64 characters of 0-9 and a-f.
bool is_container_id(std::string_view id);

// GET /info of the frozen version; the ID must be the frozen one and OSType
// "linux" (Protocol "当前 socket 已不对应已核对的 Docker Engine").
boost::asio::awaitable<EngineResult<void>> check_engine_identity(const EngineClient& client);

// `method` on "/containers/{id}{suffix}" with `expected_status`; the reply
// body is dropped.
boost::asio::awaitable<EngineResult<void>> run_container_operation(const EngineClient& client, std::string_view id,
                                                                   Method method, std::string_view suffix,
                                                                   std::uint16_t expected_status,
                                                                   std::chrono::nanoseconds timeout);

boost::asio::awaitable<EngineResult<void>> start_container(const EngineClient& client, std::string_view id);
boost::asio::awaitable<EngineResult<void>> kill_container(const EngineClient& client, std::string_view id);
// The Engine waits `t` seconds before SIGKILL; the call waits the client's
// timeout plus `t`, at most 120 s.
boost::asio::awaitable<EngineResult<void>> stop_container(const EngineClient& client, std::string_view id,
                                                          std::uint32_t t);
std::chrono::nanoseconds stop_timeout(std::chrono::nanoseconds client_timeout, std::uint32_t t);
// DELETE without force and without volumes; 204 only.
boost::asio::awaitable<EngineResult<void>> delete_container(const EngineClient& client, std::string_view id);

// POST /containers/create?name={name} with the encoded body, 201 expected,
// the client's request timeout. A name that is empty, over 255 bytes or holds
// a control character is Invalid "容器名称为空、过长或含控制字符" (nothing
// sent); a reply whose Id is not a full container id leaves the create
// unconfirmed (Uncertain "Engine 创建回执未返回完整容器 ID").
boost::asio::awaitable<EngineResult<Created>> create_container(const EngineClient& client, std::string_view name,
                                                               std::string body);
// The name rule of create_container.
bool is_container_name(std::string_view name);

boost::asio::awaitable<EngineResult<InspectedContainer>> inspect_container(const EngineClient& client,
                                                                           std::string_view id);

inline constexpr std::string_view kBadContainerName = "容器名称只能由字母、数字和 _ . - 组成";
// Letters and digits, then letters, digits, "_", "." and "-": 2 to 255 bytes.
bool is_plain_container_name(std::string_view name);
// The container that holds the name (GET /containers/{name}/json); its Id
// must be a full container id (Protocol otherwise). A name outside
// is_plain_container_name is Invalid kBadContainerName (nothing sent); no
// container of that name is Http 404.
boost::asio::awaitable<EngineResult<InspectedContainer>> inspect_container_by_name(const EngineClient& client,
                                                                                   std::string_view name);

// GET /containers/{id}/stats?stream=false: one statistics snapshot, 200
// expected, under the client's timeout and reply limit. The body is left to
// the caller to read.
boost::asio::awaitable<EngineResult<EngineReply>> container_stats(const EngineClient& client, std::string_view id);

// The encoded "filters" value for one label; Invalid "容器标签筛选参数无效"
// when the key is empty or holds "=", key or value hold a control
// character, or both together exceed 2048 bytes.
EngineResult<std::string> label_filter_query(std::string_view key, std::string_view value);
// The full ids of all containers (stopped ones included) carrying the label
// with exactly the value, in the Engine's order.
boost::asio::awaitable<EngineResult<std::vector<std::string>>> list_containers_by_label(const EngineClient& client,
                                                                                        std::string_view key,
                                                                                        std::string_view value);
// Checks a list reply: every entry a full id with the exact label.
EngineResult<std::vector<std::string>> select_labelled_ids(std::vector<ContainerListEntry> entries,
                                                           std::string_view key, std::string_view value);

}  // namespace vantreel::engine
