// Resource sampling of one run generation, for instance.resources.get and
// the resourceWatch stream.
//
// A sample is published only for the run the query names, on the Engine the
// ledger is bound to, for a container whose ownership and limits the ledger
// has confirmed: the ledger is read (without operations.lock) before and
// after the statistics request, and the container is inspected before and
// after it; anything that changed in between refuses the sample. Sampling
// only reads: it never changes the ledger, the container or the Engine, and
// nothing is retried.
//
// At most kSamplingPermits samples run at a time per worker (the context's
// permits); each caller bounds one sample, the wait for a permit included,
// by kSampleDeadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "ombrel/async.hpp"
#include "ombrel/layers.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"
#include "vantreel/resources/sample.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/records/action_error.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel::resources {

inline constexpr std::chrono::seconds kSampleDeadline{5};
inline constexpr std::chrono::seconds kWatchPause{2};

inline constexpr std::string_view kBadResourceIds = "Docker 资源请求的实例或运行标识不是有效 UUID";
inline constexpr std::string_view kSamplingPendingOperation = "Docker 实例有未完成的生命周期操作，无法绑定资源采样";
inline constexpr std::string_view kSamplingNoInstance = "Docker 实例不存在";
inline constexpr std::string_view kSamplingNotCurrentRun = "Docker 资源目标不再是当前运行代次";
inline constexpr std::string_view kSamplingUnverified = "Docker 资源目标的容器所有权或限额未核实";
inline constexpr std::string_view kSamplingNoEngineBinding = "Docker 资源目标没有与配置一致的 Engine 绑定";
inline constexpr std::string_view kSamplingBindingChanged = "Docker 资源目标绑定已改变";
inline constexpr std::string_view kSamplingEngineChanged = "资源采样发现 Docker Engine 已改变";
inline constexpr std::string_view kSamplingRunEnded = "容器已退出或切换运行代次";
inline constexpr std::string_view kSamplingRunEndedDuring = "采样期间容器已退出或切换运行代次";
inline constexpr std::string_view kSamplingLimitsChanged = "采样期间 Docker 限额被其他操作者更改，样本未发布";
inline constexpr std::string_view kSamplingTimeout = "等待 Docker 单次资源采样超时";
inline constexpr std::string_view kStatsIdMismatch = "Engine stats 未报告与请求一致的完整容器 ID";
inline constexpr std::string_view kWatchBadQuery = "Docker 资源订阅参数无效：";
inline constexpr std::string_view kWatchInput = "资源订阅只接受首个查询帧";

struct ResourceIds {
  core::Uuid instance_id;
  core::Uuid run_id;
};

// What the ledger says may be sampled for one run; compared field by field.
struct ResourceTarget {
  EngineBinding engine;
  Binding binding;         // its container id is always present
  std::string started_at;  // Run.startedAt, normalised
  bool operator==(const ResourceTarget&) const = default;
};

// Both ids must be UUIDs and not nil; else Invalid kBadResourceIds.
ActionResult<ResourceIds> parse_resource_ids(const ResourceQuery& query);

// Reads state.json without the operations lock and checks, in order: no
// retiring and no unfinished operation of the instance, the instance, its
// current running run with the requested run id, a verified binding of the
// run's container, and an Engine binding on the configured socket path.
boost::asio::awaitable<ActionResult<ResourceTarget>> bind_resource_sampling(const DockerContext& context,
                                                                           ResourceIds ids);

// HTTP 404: Missing "Docker 资源目标已不存在：{}"; anything else Unavailable
// "Docker 资源采样失败：{}"; the Engine error's display text in the place.
ActionError map_resource_target_error(const engine::DockerError& error);

// One sample through `client` (made for the target's socket path), without
// a deadline of its own; see sample_within_deadline.
ombrel::Async<ActionResult<ResourceSample>> sample_instance_resources(const DockerContext& context,
                                                                      const ResourceTarget& target,
                                                                      const ResourceIds& ids,
                                                                      const engine::EngineClient& client);

// sample_instance_resources under a deadline of now + kSampleDeadline; when
// it passes, the sample is abandoned: Unavailable kSamplingTimeout.
ombrel::Async<ActionResult<ResourceSample>> sample_within_deadline(const DockerContext& context,
                                                                   const ResourceTarget& target,
                                                                   const ResourceIds& ids,
                                                                   const engine::EngineClient& client);

// instance.resources.get: ids, binding, a new client for the bound socket,
// one sample under the deadline, the sample's JSON object.
ombrel::Async<ActionResult<Value>> get_instance_resources(std::shared_ptr<DockerContext> context,
                                                          ResourceQuery query);

// The kind of an action error as a stream error code.
ombrel::StreamErrorCode stream_code_of(ActionErrorKind kind);

// A resourceWatch stream: the opening payload is the JSON text of a
// ResourceQuery; then one sample at once and one every kWatchPause after the
// previous one, the newest sent as each event (JSON text of the sample) when
// the host grants credit. Any input ends it with invalidArgument, the end
// of the input without error, a failed sample or send with its error.
ombrel::Async<ombrel::StreamOutcome> watch_resources(ombrel::Bytes payload, std::shared_ptr<DockerContext> context,
                                                     ombrel::StreamContext stream);

}  // namespace vantreel::resources
