/*
 * Fetches a container's lifecycle events for a time window and accepts them only if the whole
 * reply is consistent. The query builds a filtered /events path from the window, then passes the
 * body to a reader that takes JSON objects off the front one at a time. One event with a wrong
 * identity, order, time or action rejects the entire reply, so callers never get a partial list.
 */
#include "vantreel/engine/events.hpp"

#include <fmt/format.h>

#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/records.hpp"
#include "vantreel/engine/transport/request.hpp"

namespace vantreel::engine {

namespace json = core::json;

// Gives seconds and nine fraction digits, the timestamp form the Engine accepts. The zero padding
// matters: 1'000'000'005 becomes "1.000000005", while without it the text would read 1.5 seconds.
std::string format_event_time(std::uint64_t nanos) {
  return fmt::format("{}.{:09}", nanos / 1'000'000'000u, nanos % 1'000'000'000u);
}

// Asks for more actions than the reader accepts. A "restart" or "destroy" inside the window is
// therefore returned by the Engine and makes the read fail, instead of passing unnoticed.
std::string container_event_filter(std::string_view id) {
  json::Value filter = json::Value::object();
  filter["container"] = json::Value::array({std::string(id)});
  filter["event"] = json::Value::array({"attach", "start", "die", "restart", "destroy"});
  filter["type"] = json::Value::array({"container"});
  return json::dump_compact(filter);
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the event value at the front of `rest` and moves past it.
bool next_message(std::string_view& rest, Message& out) {
  // Tokenising starts afresh at the current front, so offsets count from there and can be used
  // directly to shorten `rest`.
  json::EventStream stream = json::tokenize(rest);
  json::Reader r(stream);
  if (!ObjectOnly<Message>::read(r, out)) return false;
  // The last event read is the object's end; its offset is where the reader
  // stood after it.
  rest.remove_prefix(r.event(r.index() - 1).offset);
  return true;
}

}  // namespace

// Reads a body of JSON objects separated by optional whitespace. The window excludes `since` and
// includes `until`: for 100 to 200, times 101 and 200 pass, but 100 and 201 fail. An empty body is
// valid and gives an empty list.
EngineResult<std::vector<ContainerEvent>> read_container_events(std::string_view body, std::string_view id,
                                                                std::uint64_t since, std::uint64_t until) {
  const auto untrusted = [] {
    return std::unexpected(DockerError::protocol("容器启动事件的身份、顺序或时间不可信"));
  };
  if (since >= until) return untrusted();
  std::vector<ContainerEvent> events;
  std::uint64_t previous = since;
  std::string_view rest = body;
  while (true) {
    while (!rest.empty() && is_json_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    Message message;
    if (!next_message(rest, message)) return untrusted();
    if (message.type != "container" || message.actor.id != id) return untrusted();
    // Starting `previous` at `since` lets one comparison enforce both the lower bound and strictly
    // rising times, so two events with the same timestamp are refused.
    if (message.time_nano <= previous || message.time_nano > until) return untrusted();
    // Checked before adding, so three events are accepted and a fourth fails the whole read.
    if (events.size() == 3) return untrusted();
    ContainerEventKind kind;
    if (message.action == "attach") {
      kind = ContainerEventKind::Attach;
    } else if (message.action == "start") {
      kind = ContainerEventKind::Start;
    } else if (message.action == "die") {
      kind = ContainerEventKind::Die;
    } else {
      return untrusted();
    }
    previous = message.time_nano;
    events.push_back({kind, message.time_nano});
  }
  return events;
}

boost::asio::awaitable<EngineResult<std::vector<ContainerEvent>>> query_container_events(const EngineClient& client,
                                                                                         std::string_view id,
                                                                                         std::uint64_t since,
                                                                                         std::uint64_t until) {
  // The id goes into the filter and is later compared with each event, so a malformed one is
  // turned away before any request is made.
  if (!is_container_id(id)) co_return std::unexpected(DockerError::invalid(std::string(kBadContainerId)));
  // An owned copy, because the id is needed again after the co_await and a string_view would not
  // keep its characters alive.
  const std::string container(id);
  auto path = versioned_path(client, fmt::format("/events?since={}&until={}&filters={}", format_event_time(since),
                                                 format_event_time(until),
                                                 percent_encode_query(container_event_filter(container))));
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto reply = co_await engine_get(client, std::move(*path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_container_events(reply->body, container, since, until);
}

}  // namespace vantreel::engine
