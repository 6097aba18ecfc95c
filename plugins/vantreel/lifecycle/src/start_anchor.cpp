/*
 * Attaches to a container that is about to be started and checks that nothing else touched it
 * meanwhile. It notes the time, attaches, polls the engine's events until the attach shows up,
 * then inspects the container again and compares it with the earlier inspection. Any failure or
 * doubt yields an empty result instead of an error, so the caller can start the container without
 * an anchor.
 */
#include "start_anchor.hpp"

#include <chrono>


#include "ombrel/async.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/events.hpp"

namespace vantreel::lifecycle {

using terminal::StartAnchor;
using terminal::epoch_nanos_fit;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Covers the whole sequence. The polling loop has no limit of its own and depends on this one to
// end it when no event arrives.
constexpr auto kAnchorLimit = 2s;
constexpr auto kEventPoll = 20ms;

// Comparing the times matters as well as the status: a container that was started and exited again
// in between would still read "exited", but with a new started_at.
bool unchanged_since(const engine::InspectedContainer& before, const engine::InspectedContainer& now) {
  const auto& s = now.state;
  return now.labels == before.labels && now.tty && now.open_stdin && !now.stdin_once && !now.auto_remove &&
         s.status == before.state.status && (s.status == "created" || s.status == "exited") && !s.running &&
         !s.restarting && !s.paused && !s.dead && s.started_at == before.state.started_at &&
         s.finished_at == before.state.finished_at;
}

asio::awaitable<std::optional<StartAnchor>> anchors_as_optional(const engine::InspectedContainer& before,
                                                                const engine::EngineClient& client) {
  auto anchor = co_await open_start_anchors(before, client);
  co_return anchor;
}

}  // namespace

asio::awaitable<std::optional<StartAnchor>> open_start_anchors(const engine::InspectedContainer& before,
                                                               const engine::EngineClient& client) {
  const auto started = std::chrono::steady_clock::now();
  // Taken before the attach, so that the event window is sure to open ahead of the attach event.
  const auto since = epoch_nanos_fit();
  if (!since) co_return std::nullopt;
  auto attach = co_await engine::attach_container(client, before.id, false);
  if (!attach) co_return std::nullopt;
  std::uint64_t attach_time = 0;
  for (;;) {
    // Read again each round, so the window grows to include an event that arrived since the last
    // query.
    const auto until = epoch_nanos_fit();
    if (!until) co_return std::nullopt;
    auto events = co_await engine::query_container_events(client, before.id, *since, *until);
    if (!events) co_return std::nullopt;
    if (events->empty()) {
      co_await ombrel::sleep_for(kEventPoll);
      continue;
    }
    // The attach must be the only event. An attach together with a start, for example, means that
    // someone else acted on the container.
    if (events->size() != 1 || events->front().kind != engine::ContainerEventKind::Attach) co_return std::nullopt;
    attach_time = events->front().time_nano;
    break;
  }
  // Inspected only after the event was seen, so the comparison covers the time up to and including
  // the attach.
  auto again = co_await engine::inspect_container(client, before.id);
  if (!again || !unchanged_since(before, *again)) co_return std::nullopt;
  const auto after = epoch_nanos_fit();
  if (!after) co_return std::nullopt;
  co_return StartAnchor{std::move(*attach), *since, attach_time, *after, started};
}

asio::awaitable<std::optional<StartAnchor>> open_start_anchors_within(const engine::InspectedContainer& before,
                                                                      const engine::EngineClient& client) {
  auto anchor = anchors_as_optional(before, client);
  const std::chrono::steady_clock::duration limit = kAnchorLimit;
  // The outer optional is empty on a timeout and the inner one when no anchor could be opened; the
  // caller sees the same empty result for both.
  auto opened = co_await ombrel::with_deadline(std::move(anchor), limit, ombrel::join_on_timeout);
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

}  // namespace vantreel::lifecycle
