/*
 * Turns an inspected container into the instance's recorded run and normalises start times so that
 * they compare as text. derive_run_state notes the visible fields, then handles the container as
 * unsettled, as a started generation, or as gone, and reports whether those fields changed. A run
 * keeps its id while container id and start time stay the same; otherwise a new id is drawn and
 * the old run moves to history. The checks that can fail come before the first write to the entry.
 */
#include "vantreel/reconcile/run_generation.hpp"

#include <limits>

#include "core/time.hpp"

namespace vantreel::reconcile {
namespace {

constexpr std::string_view kEngineZeroTime = "0001-01-01T00:00:00Z";

ActionError unknown(std::string_view text) { return ActionError::unknown(std::string(text)); }

// Differences elsewhere in the run, such as exited_at_ms or oom_killed, do not count as a visible
// change.
struct Visible {
  InstanceState state;
  bool has_run;
  core::Uuid run_id;
  InstanceState run_state = InstanceState::Unknown;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  bool operator==(const Visible&) const = default;
};

Visible visible_of(const Entry& entry) {
  Visible v{entry.instance.state, entry.instance.run.has_value(), {}, InstanceState::Unknown, {}, {}};
  if (const auto& run = entry.instance.run) {
    v.run_id = run->run_id;
    v.run_state = run->state;
    v.exit_code = run->exit_code;
    v.error = run->error;
  }
  return v;
}

}  // namespace

ActionResult<std::optional<std::string>> parse_started_at(std::string_view text) {
  if (text.empty() || text == kEngineZeroTime) return std::optional<std::string>{};
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) return std::unexpected(unknown(kBadStartTime));
  // Padding the fraction makes equal instants equal text: 08:00:00.5Z and 08:00:00.50Z both end in
  // 08:00:00.500000000Z.
  return std::optional<std::string>(core::format_rfc3339_nanos(*parsed));
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  // Whole seconds times 1000 plus the truncated milliseconds of the fraction.
  const std::int64_t ms = parsed->seconds * 1000 + static_cast<std::int64_t>(parsed->nanos / 1'000'000);
  // One second and 250'900'000 nanoseconds give 1250. The Engine's zero time lies before 1970, so
  // it comes out negative and gives none.
  if (ms <= 0) return std::nullopt;
  return ms;
}

bool is_container_settled_stopped(const engine::InspectedContainer& container) {
  const auto& s = container.state;
  return !s.running && !s.restarting && !s.paused && !s.dead && (s.status == "exited" || s.status == "created");
}

ActionResult<bool> derive_run_state(Entry& entry, const engine::InspectedContainer* container) {
  const Visible before = visible_of(entry);
  auto& instance = entry.instance;
  bool gone = container == nullptr;
  if (container != nullptr) {
    const auto& s = container->state;
    if (s.restarting || s.dead) {
      instance.state = InstanceState::Unknown;
      // An exit already recorded is a settled fact and is not turned back into Unknown.
      if (instance.run && instance.run->state != InstanceState::Exited) instance.run->state = InstanceState::Unknown;
      return visible_of(entry) != before;
    }
    auto started = parse_started_at(s.started_at);
    if (!started) return std::unexpected(std::move(started.error()));
    const bool live = s.running || s.paused;
    if (!*started) {
      if (live) return std::unexpected(unknown(kRunningWithoutStart));
      // A container that never started has no run to show, so it is handled like a missing one.
      gone = true;
    } else {
      Run run;
      if (instance.run && instance.run->container_id == container->id && instance.run->started_at == **started) {
        run.run_id = instance.run->run_id;
      } else {
        run.run_id = core::Uuid::v4();
      }
      run.mode = Mode::Docker;
      run.state = live ? InstanceState::Running : InstanceState::Exited;
      run.container_id = container->id;
      run.started_at = **started;
      if (auto ms = parse_rfc3339_millis(run.started_at)) run.started_at_ms = *ms;
      if (!live) {
        run.exited_at_ms = parse_rfc3339_millis(s.finished_at);
        // A code outside this range leaves exit_code empty instead of being narrowed to a wrong
        // number.
        if (s.exit_code >= std::numeric_limits<std::int32_t>::min() &&
            s.exit_code <= std::numeric_limits<std::int32_t>::max()) {
          run.exit_code = static_cast<std::int32_t>(s.exit_code);
        }
        run.oom_killed = s.oom_killed;
      }
      if (!s.error.empty()) run.error = s.error;
      if (instance.run && instance.run->run_id != run.run_id) {
        Run old = std::move(*instance.run);
        // The exit of a run not yet seen as ended can no longer be read once a newer generation
        // has replaced it. A run already Exited keeps its own error and exit code.
        if (old.state != InstanceState::Exited) old.error = std::string(kRunSupersededError);
        old.state = InstanceState::Exited;
        const core::Uuid old_id = old.run_id;
        entry.history.insert_or_assign(old_id, std::move(old));
      }
      instance.state = run.state;
      instance.run = std::move(run);
      return visible_of(entry) != before;
    }
  }
  if (gone) {
    instance.state = InstanceState::Stopped;
    // Only a run still open gets the gone error; one already Exited keeps what was recorded.
    if (instance.run && instance.run->state != InstanceState::Exited) {
      instance.run->state = InstanceState::Exited;
      instance.run->error = std::string(kRunGoneError);
    }
  }
  return visible_of(entry) != before;
}

}  // namespace vantreel::reconcile
