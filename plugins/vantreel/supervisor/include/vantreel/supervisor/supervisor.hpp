// The supervisor: two long-lived tasks of the worker, started once by the
// start hook. The patrol looks at every instance with crash restart enabled
// every 3 seconds and schedules restarts under the policy; the auto start
// starts, once per agent boot, every instance whose auto start is enabled.
// Both start instances only through run_start_operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/event_records.hpp"
#include "vantreel/supervisor/crash.hpp"

namespace vantreel::supervisor {

inline constexpr std::chrono::seconds kPatrolPeriod{3};
inline constexpr std::chrono::seconds kSupervisorStartLimit{360};
inline constexpr std::chrono::milliseconds kLockRetryPeriod{250};

inline constexpr std::string_view kPatrolFailed = "WARN vantreel 崩溃重启巡检失败：{}";
inline constexpr std::string_view kBootIdNotSaved = "WARN vantreel 自启动去重标识未能持久化，可能重复自启动";
inline constexpr std::string_view kEventStateNotSaved = "WARN vantreel 实例 {} 的事件状态未能持久化：{}";
inline constexpr std::string_view kAutoStartPassGaveUp =
    "WARN vantreel 自动启动始终未能取得操作锁，本次 Agent 启动未自动启动";
inline constexpr std::string_view kAutoStartGaveUp =
    "WARN vantreel 实例 {} 的自动启动始终未能取得操作锁，本次 Agent 启动未自动启动";
// A supervisor task (the patrol, the auto start, a scheduled restart) that
// ended by throwing.
inline constexpr std::string_view kSupervisorTaskFailed = "WARN vantreel 监督任务异常退出：{}";

// How the patrol keeps time: the pause from the start of one pass to the
// start of the next, and the clock crashes are judged by (milliseconds since
// the Unix epoch).
struct PatrolSettings {
  std::chrono::steady_clock::duration period = kPatrolPeriod;
  std::function<std::uint64_t()> now_ms = unix_now_ms;
};

namespace detail {
struct PatrolShared;
}

// The patrol: each pass sweeps the helper journals, then the crashed
// instances, and may schedule restarts (owned by the context's background
// tasks). Copies share one patrol.
class Patrol {
 public:
  explicit Patrol(std::shared_ptr<DockerContext> context, PatrolSettings settings = {});

  // One pass.
  boost::asio::awaitable<void> pass() const;
  // A pass every period, endlessly.
  boost::asio::awaitable<void> run() const;

 private:
  std::shared_ptr<DockerContext> context_;
  std::shared_ptr<detail::PatrolShared> shared_;
};

// Spawns the auto start task and then the patrol on the runtime's workers,
// both owned by the context's background tasks. A task that throws is
// written to standard error as kSupervisorTaskFailed.
void spawn_supervisor_tasks(std::shared_ptr<DockerContext> context, std::string boot_id, PatrolSettings settings = {});

// The endless patrol.
boost::asio::awaitable<void> supervisor_patrol(std::shared_ptr<DockerContext> context, PatrolSettings settings = {});

// One sweep of the Minecraft helper journals, while the project image's tag
// lock can be taken: every journal named "<uuid>.json" that no other call
// holds is verified and, where that is safe, its helper container removed.
// Failures are dropped.
boost::asio::awaitable<void> helper_journal_sweep(std::shared_ptr<DockerContext> context);

// Once per boot identity (a busy lock is retried every 250 ms for up to 360
// seconds, then kAutoStartPassGaveUp is written): saves the identity, then starts every instance
// with auto start enabled, each in its own task, and waits for them all.
boost::asio::awaitable<void> auto_start_task(std::shared_ptr<DockerContext> context, std::string boot_id);

// One instance: waits its delay, checks that a start is still wanted and
// safe, starts it and records the outcome as its last event. A busy lock is
// retried every 250 ms for up to the delay plus 360 seconds.
boost::asio::awaitable<void> auto_start_after_agent_start(std::shared_ptr<DockerContext> context,
                                                          core::Uuid instance_id);

// Stores `event` as the instance's last event. A busy lock is retried every
// 250 ms for up to 10 seconds, then the event is dropped.
boost::asio::awaitable<void> persist_event_state(std::shared_ptr<DockerContext> context, core::Uuid instance_id,
                                                 EventRecord event);

}  // namespace vantreel::supervisor
