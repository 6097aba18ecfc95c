// The lifecycle executor: carries out one admitted lifecycle operation
// against the Docker Engine while the caller holds the operations lock. It
// saves the operation's phase before every Engine request that may change a
// container and clears it only after the Engine has been looked at again;
// an answer it cannot confirm is returned as outcome unknown with the phase
// left for reconciliation, and never turned into a second request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_events.hpp"
#include "vantreel/lifecycle/stop_control.hpp"
#include "vantreel/operations/executor_door.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/records/action_error.hpp"

namespace vantreel::lifecycle {

inline constexpr std::string_view kKindNotAvailable = "Docker 插件尚未提供此操作";
inline constexpr std::string_view kNoCpusetSupport =
    "Docker Engine 未确认 CPUSet 支持，未启动或重启；请检查节点配置后重试";
inline constexpr std::string_view kContainerRestarting = "容器正在重启，尚无可确认的新代次";
inline constexpr std::string_view kRunningLimitsUnverified = "当前容器的创建限额未核实；未修改正在运行的容器";
inline constexpr std::string_view kRunningLimitsDiffer = "当前运行代次的配额与保存配置不符；未热调限，也未重启容器";
inline constexpr std::string_view kCreateUnknown = "创建结果未知：";
inline constexpr std::string_view kCreatedUnverified = "无法核验已创建容器：";
inline constexpr std::string_view kCreatedIdMismatch = "创建回执与 Inspect 容器 ID 不一致";
inline constexpr std::string_view kNoPreStartConfig = "未取得启动前的容器配置";
inline constexpr std::string_view kStartedByOther = "启动前容器被其他操作者启动，未继续操作";
inline constexpr std::string_view kNewGenerationUnknown = "无法确认启动请求对应的新运行代次，请查询原任务";
inline constexpr std::string_view kNewGenerationNotOurs = "启动期间观察到新代次，但不能确认由原请求启动";
inline constexpr std::string_view kNewGenerationCheckFailed =
    "已观察到容器新代次，但配置核验失败：{}；请核对原容器，不要重发启动";
inline constexpr std::string_view kAnchorWarning =
    "WARN vantreel 未确认启动前的只读附着或事件锚点，仍按原请求启动，终端将提示缺口";
inline constexpr std::string_view kHandOffWarning =
    "WARN vantreel 代次 {} 的启动事件或日志写者未能确认，已丢弃暂存输出，按原代次订阅核对缺口";
// One line for each earlier capture task that ended abnormally, with its
// failure text; a capture that ended with a stream error has written its own.
inline constexpr std::string_view kCaptureFailedWarning = "WARN vantreel 先前的终端采集异常退出：{}，可按原代次重新订阅";

// Whether a start must replace the container: no binding, another
// configuration digest, or limits the Engine never confirmed.
bool binding_differs(const std::optional<Binding>& binding, std::string_view digest);

// The executor: start (with the replacement of an outdated stopped
// container), stop (by the Engine or by a console command), kill, restart
// and the deletes. A stop waits through the worker's stop-control slot
// (Internal kNoStopControlSlot without one).
boost::asio::awaitable<ActionResult<core::json::Value>> execute_lifecycle_operation(
    operations::ExecutorCall call, std::shared_ptr<StopControlSlot> stops);
// The executor with the slot, as admission takes it.
operations::LifecycleExecutor lifecycle_executor(std::shared_ptr<StopControlSlot> stops);
// The executor of starts alone, which never wait for a stop and so need no
// slot (the supervisor's starts); any other kind is Internal.
boost::asio::awaitable<ActionResult<core::json::Value>> execute_lifecycle_start(operations::ExecutorCall call);

}  // namespace vantreel::lifecycle
