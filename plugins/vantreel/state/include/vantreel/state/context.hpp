// The worker context: one per worker (or per owner command), built once by
// open_docker_context and shared by every action, stream and background task.
//
// It holds the state paths, the configured Engine socket path, the node id
// read from node-identity.json, the resource-sampling permits, the
// background tasks (aborted when the context goes), the clock that ages
// pending phases and the per-instance schedule epochs. Everything mutable
// sits behind its own guard; the rest is read-only. What an area of a later
// tier keeps for the whole worker is its own, handed to its calls by the
// worker (WorkerParts, action_row.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/records/host_records.hpp"

namespace vantreel {

// Defined in context_tasks.hpp.
class SamplingPermits;
class BackgroundTasks;
class SettleClock;

// The record of node-identity.json, written by the node agent.
struct Node {
  core::Uuid node_id;
};

inline constexpr std::size_t kNodeIdentityLimit = 1'048'576;
inline constexpr unsigned kSamplingPermits = 4;

struct DockerContext {
  DockerContext();
  ~DockerContext();  // aborts the background tasks still running
  DockerContext(const DockerContext&) = delete;
  DockerContext& operator=(const DockerContext&) = delete;

  StatePaths paths;
  std::string engine_socket;  // the configured socketPath, checked
  core::Uuid node_id;         // never nil

  // kSamplingPermits permits for resource samples (context_tasks.hpp).
  std::unique_ptr<SamplingPermits> sampling_permits;
  // Tasks that outlive their call (context_tasks.hpp).
  std::unique_ptr<BackgroundTasks> background_tasks;

  // The age of pending phases (settle_clock.hpp).
  std::unique_ptr<SettleClock> settle_clock;

  // The per-instance schedule epochs (memory only; see next_schedule_epoch).
  std::mutex schedule_epochs_mutex;
  std::map<core::Uuid, std::uint64_t> schedule_epochs;
  bool schedule_epochs_poisoned = false;
};

// Builds the context: checks Settings.socketPath ("Engine socketPath 必须是绝对
// Unix 文件路径", before anything on disk is touched), prepares the private
// directories, reads node-identity.json (at most 1 MiB, private): "节点身份不存在"
// when absent, "无法解析 {path}" when not a Node, "节点身份无效" for the nil UUID.
FileResult<std::shared_ptr<DockerContext>> open_docker_context(const std::filesystem::path& state_dir,
                                                               const Settings& settings);

// open_docker_context with the flush of the fresh directories' parents left
// to the caller, who may do other work meanwhile: the context or the first
// failure, and the directories made now (flush_parents). A failed check of
// the socket path or of a directory comes with nothing to flush; when a
// later step fails (the node identity), a failed flush is the failure to
// report, as it comes first.
struct UnflushedContext {
  FileResult<std::shared_ptr<DockerContext>> context;
  std::vector<std::filesystem::path> made_now;
};
UnflushedContext open_docker_context_unflushed(const std::filesystem::path& state_dir, const Settings& settings);

// Advances the instance's epoch and returns it (the first call gives 1).
// Running out of epochs is a fatal fault ("调度代数耗尽", thrown), after which
// every use fails ("schedule epochs").
std::uint64_t next_schedule_epoch(DockerContext& context, const core::Uuid& instance_id);
// The instance's epoch, 0 when it has none.
std::uint64_t current_schedule_epoch(DockerContext& context, const core::Uuid& instance_id);

}  // namespace vantreel

template <>
struct core::json::Record<vantreel::Node> {
  static constexpr std::string_view expecting = "struct Node";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&vantreel::Node::node_id>("nodeId"));
};
