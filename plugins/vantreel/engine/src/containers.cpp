/*
 * Runs container operations against the Engine: start, stop, kill, delete, create, inspect,
 * statistics and search by label. Arguments are checked before a request is built, then
 * versioned_path adds the API version, so a client without a frozen identity fails before anything
 * is sent. Replies that carry data are decoded and then checked again, because a well-formed reply
 * can still describe the wrong container. Errors pass to the caller as they are, and no call is
 * repeated here.
 */
#include "vantreel/engine/containers.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace vantreel::engine {

namespace asio = boost::asio;

namespace {

// An absent list holds nothing, so a capability or security list the Engine did not report counts
// against the container.
bool holds(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  return list && std::ranges::find(*list, item) != list->end();
}

}  // namespace

InspectedContainer summarize_inspect_reply(InspectReply reply) {
  const auto& hc = reply.host_config;
  // Computed before the moves below, while `reply` is whole. Comparing an empty optional with
  // false or true gives false, so an unreported `privileged` or `readonly_rootfs` makes the
  // container unrestricted. An absent CapAdd, by contrast, is as good as an empty one. Both
  // spellings of no-new-privileges are accepted.
  const bool restricted =
      hc.privileged == false && hc.readonly_rootfs == true && (!hc.cap_add || hc.cap_add->empty()) &&
      holds(hc.cap_drop, "ALL") &&
      (holds(hc.security_opt, "no-new-privileges") || holds(hc.security_opt, "no-new-privileges=true"));
  InspectedContainer out;
  out.id = std::move(reply.id);
  out.image = std::move(reply.image);
  out.user = std::move(reply.config.user);
  out.labels = std::move(reply.config.labels);
  out.tty = reply.config.tty;
  out.open_stdin = reply.config.open_stdin;
  out.stdin_once = reply.config.stdin_once;
  out.auto_remove = hc.auto_remove;
  out.cpuset_cpus = std::move(reply.host_config.cpuset_cpus);
  out.network_mode = std::move(reply.host_config.network_mode);
  out.limits = reply.host_config.limits;
  out.mounts = std::move(reply.mounts);
  out.state = std::move(reply.state);
  out.restricted = restricted;
  return out;
}

// Demands the full id of 64 lower-case hex digits; short ids and names fail. An id that passes can
// stand in a URL path without encoding.
bool is_container_id(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Asks the socket again who is answering and compares that with the frozen identity, since another
// Engine may by now listen on the same path.
asio::awaitable<EngineResult<void>> check_engine_identity(const EngineClient& client) {
  auto identity = client.identity();
  if (!identity) co_return std::unexpected(DockerError::connect(std::string(kNotProbed)));
  auto path = versioned_path(client, "/info");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto reply = co_await engine_get(client, std::move(*path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto info = read_info_reply(reply->body);
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (info->id != identity->engine_id || info->os_type != "linux") {
    co_return std::unexpected(DockerError::protocol("当前 socket 已不对应已核对的 Docker Engine"));
  }
  co_return EngineResult<void>{};
}

// The common path of the operations that need only a status back; the reply body is dropped. The
// awaitable starts when it is awaited, so the text behind `id` and `suffix` must live until then.
asio::awaitable<EngineResult<void>> run_container_operation(const EngineClient& client, std::string_view id,
                                                            Method method, std::string_view suffix,
                                                            std::uint16_t expected_status,
                                                            std::chrono::nanoseconds timeout) {
  if (!is_container_id(id)) co_return std::unexpected(DockerError::invalid(std::string(kBadContainerId)));
  std::string path = "/containers/";
  path += id;
  path += suffix;
  auto target = versioned_path(client, path);
  if (!target) co_return std::unexpected(std::move(target.error()));
  EngineRequest request;
  request.timeout = timeout;
  request.method = method;
  request.target = std::move(*target);
  request.expected_status = expected_status;
  auto reply = co_await send_engine_request(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return EngineResult<void>{};
}

// Docker answers 304 when the container is already running. That is not the expected 204, so it
// comes back as an error; stop_container behaves alike for a stopped one.
asio::awaitable<EngineResult<void>> start_container(const EngineClient& client, std::string_view id) {
  co_return co_await run_container_operation(client, id, Method::Post, "/start", 204, client.request_timeout());
}

asio::awaitable<EngineResult<void>> kill_container(const EngineClient& client, std::string_view id) {
  co_return co_await run_container_operation(client, id, Method::Post, "/kill?signal=SIGKILL", 204,
                                             client.request_timeout());
}

// The Engine may wait `t` seconds before it replies, so that time is added to the usual timeout.
// With a client timeout of 10 s, t = 30 gives 40 s and t = 200 gives the cap of 120 s.
std::chrono::nanoseconds stop_timeout(std::chrono::nanoseconds client_timeout, std::uint32_t t) {
  constexpr std::chrono::nanoseconds cap = std::chrono::seconds(120);
  const auto sum = client_timeout + std::chrono::seconds(t);
  return std::min(sum, cap);
}

asio::awaitable<EngineResult<void>> stop_container(const EngineClient& client, std::string_view id,
                                                   std::uint32_t t) {
  // A named local in the coroutine frame, so the view passed on stays valid across the await.
  const std::string suffix = "/stop?t=" + std::to_string(t);
  co_return co_await run_container_operation(client, id, Method::Post, suffix, 204,
                                             stop_timeout(client.request_timeout(), t));
}

// With force=false the Engine refuses to delete a running container, and v=false leaves its
// anonymous volumes in place.
asio::awaitable<EngineResult<void>> delete_container(const EngineClient& client, std::string_view id) {
  co_return co_await run_container_operation(client, id, Method::Delete, "?force=false&v=false", 204,
                                             client.request_timeout());
}

// The limit of 255 counts bytes, not characters. Text that is not valid UTF-8 fails as well,
// because the decoder then yields no scalar.
bool is_container_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto scalar = core::decode_utf8(name, i);
    if (!scalar || core::is_control(scalar->value)) return false;
    i += scalar->length;
  }
  return true;
}

asio::awaitable<EngineResult<Created>> create_container(const EngineClient& client, std::string_view name,
                                                        std::string body) {
  if (!is_container_name(name)) co_return std::unexpected(DockerError::invalid("容器名称为空、过长或含控制字符"));
  // The name may hold spaces, "&" or non-ASCII text here, so it must be encoded to stay one query
  // value.
  auto target = versioned_path(client, "/containers/create?name=" + percent_encode_query(name));
  if (!target) co_return std::unexpected(std::move(target.error()));
  EngineRequest request;
  request.timeout = client.request_timeout();
  request.method = Method::Post;
  request.target = std::move(*target);
  request.body = std::move(body);
  request.expected_status = 201;
  auto reply = co_await send_engine_request(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto created = read_created(reply->body);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // By now the Engine has answered 201, so a container may exist although its id is unusable.
  // Uncertain tells the caller that, where a plain failure would suggest nothing was created.
  if (!is_container_id(created->id)) {
    co_return std::unexpected(DockerError::uncertain("Engine 创建回执未返回完整容器 ID"));
  }
  co_return std::move(*created);
}

namespace {

// GET /containers/{ref}/json; the reply's Id as it came.
asio::awaitable<EngineResult<InspectReply>> inspect_reply(const EngineClient& client, const std::string& ref) {
  // `ref` goes into the path unencoded. Both callers admit only characters that need no encoding.
  auto path = versioned_path(client, "/containers/" + ref + "/json");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto reply = co_await engine_get(client, std::move(*path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_inspect_reply(reply->body);
}

}  // namespace

asio::awaitable<EngineResult<InspectedContainer>> inspect_container(const EngineClient& client, std::string_view id) {
  if (!is_container_id(id)) co_return std::unexpected(DockerError::invalid(std::string(kBadContainerId)));
  // An own copy, which both the request and the comparison after the await use.
  std::string requested(id);
  auto inspected = co_await inspect_reply(client, requested);
  if (!inspected) co_return std::unexpected(std::move(inspected.error()));
  if (inspected->id != requested) {
    co_return std::unexpected(DockerError::protocol("Engine Inspect 返回的完整容器 ID 与请求不符"));
  }
  co_return summarize_inspect_reply(std::move(*inspected));
}

// Stricter than is_container_name because the name becomes a path segment: "/", "?" and "%" are
// excluded. It needs two characters or more, the first a letter or digit, so ".." fails.
bool is_plain_container_name(std::string_view name) {
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.size() < 2 || name.size() > 255 || !word(name.front())) return false;
  return std::ranges::all_of(name, [&](char c) { return word(c) || c == '_' || c == '.' || c == '-'; });
}

asio::awaitable<EngineResult<InspectedContainer>> inspect_container_by_name(const EngineClient& client,
                                                                            std::string_view name) {
  if (!is_plain_container_name(name)) co_return std::unexpected(DockerError::invalid(std::string(kBadContainerName)));
  auto inspected = co_await inspect_reply(client, std::string(name));
  if (!inspected) co_return std::unexpected(std::move(inspected.error()));
  // The id is not known beforehand, so only its form can be checked, unlike in inspect_container.
  if (!is_container_id(inspected->id)) {
    co_return std::unexpected(DockerError::protocol("Engine Inspect 未返回完整容器 ID"));
  }
  co_return summarize_inspect_reply(std::move(*inspected));
}

// stream=false makes the Engine send one sample and end the reply; a stream would not finish
// within a plain exchange. The body is returned undecoded.
asio::awaitable<EngineResult<EngineReply>> container_stats(const EngineClient& client, std::string_view id) {
  if (!is_container_id(id)) co_return std::unexpected(DockerError::invalid(std::string(kBadContainerId)));
  std::string path = "/containers/";
  path += id;
  path += "/stats?stream=false";
  auto target = versioned_path(client, path);
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await engine_get(client, std::move(*target));
}

// Builds the encoded filter value. Key "app" and value "x" give {"label":["app=x"]} before
// encoding. The key may not contain "=", since the first one separates it from the value; the
// value may. The 2048 limit counts bytes before encoding.
EngineResult<std::string> label_filter_query(std::string_view key, std::string_view value) {
  auto has_control = [](std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      const auto scalar = core::decode_utf8(text, i);
      if (scalar && core::is_control(scalar->value)) return true;
      // An undecodable byte is stepped over by one, so the scan always moves on and still finds
      // control characters behind it.
      i += scalar ? scalar->length : 1;
    }
    return false;
  };
  if (key.empty() || key.find('=') != std::string_view::npos || has_control(key) || has_control(value) ||
      key.size() + value.size() > 2048) {
    return std::unexpected(DockerError::invalid("容器标签筛选参数无效"));
  }
  core::json::Value filter = core::json::Value::object();
  std::string label(key);
  label += '=';
  label += value;
  filter["label"] = core::json::Value::array({std::move(label)});
  return percent_encode_query(core::json::dump_compact(filter));
}

// One entry that does not fit rejects the whole list, so a caller never acts on a partial result.
// No entries give an empty list, not an error.
EngineResult<std::vector<std::string>> select_labelled_ids(std::vector<ContainerListEntry> entries,
                                                           std::string_view key, std::string_view value) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (auto& entry : entries) {
    auto label = entry.labels.find(std::string(key));
    if (!is_container_id(entry.id) || label == entry.labels.end() || label->second != value) {
      return std::unexpected(DockerError::protocol("Engine 标签筛选返回了非完整 ID 或不匹配标签的容器"));
    }
    ids.push_back(std::move(entry.id));
  }
  return ids;
}

asio::awaitable<EngineResult<std::vector<std::string>>> list_containers_by_label(const EngineClient& client,
                                                                                 std::string_view key,
                                                                                 std::string_view value) {
  auto filter = label_filter_query(key, value);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  // all=true includes stopped containers, which the Engine otherwise leaves out of the list.
  auto path = versioned_path(client, "/containers/json?all=true&filters=" + *filter);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto reply = co_await engine_get(client, std::move(*path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto entries = read_container_list(reply->body);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  co_return select_labelled_ids(std::move(*entries), key, value);
}

}  // namespace vantreel::engine
