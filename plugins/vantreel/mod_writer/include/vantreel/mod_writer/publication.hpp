// Mod publication: one mod JAR that the node agent staged for a task is
// copied into the loader folder of a stopped Minecraft instance. The plugin
// never writes into the instance directory itself; it proves that the
// request, the staged file, the target directory and the maintenance lease
// belong to the same installation task, pins every object by descriptor and
// leaves the copy to the writer container (writer.hpp), which runs as the
// folder's owner.
//
//   S/minecraft-deployment-data/                         D
//     staging/<task>/mc-helper-publish                   claim (agent; opened, flock-locked)
//     staging/<task>/mod.jar                             candidate (agent; 0444, one link)
//     staging/<task>/publication.json                    PublicationRecord (this plugin)
//     mods/task-<task>.json                              install record (agent)
//     deployments/<sha256 of the directory>.json         deployment record (agent)
//
// publication.json goes "prepared" -> "committing" -> "published" or
// "rejected"; only the exact "prepared" record proves that no commit line
// was ever sent for the task (verify_minecraft_publication_record).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/uuid.hpp"
#include "ombrel/async.hpp"
#include "sorvane/leases.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/minecraft_helper/claim.hpp"
#include "vantreel/minecraft_helper/run_request.hpp"
#include "vantreel/state/private_files.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel/lease_check/check_request.hpp"

namespace vantreel::mod_writer {

inline constexpr std::string_view kDeploymentDataDir = "minecraft-deployment-data";
inline constexpr std::string_view kPublicationClaimName = "mc-helper-publish";
inline constexpr std::string_view kCandidateName = "mod.jar";
inline constexpr std::string_view kPublicationRecordName = "publication.json";

inline constexpr std::size_t kClaimLimit = 8192;
inline constexpr std::size_t kPublicationRecordLimit = 8192;
inline constexpr std::size_t kAgentRecordLimit = 262'144;
inline constexpr std::uint64_t kMaxCandidateSize = 268'435'456;

inline constexpr std::string_view kClaimBusy = "发布认领正在使用";
inline constexpr std::string_view kClaimRevoked = "发布认领已撤销";
inline constexpr std::string_view kInstallRecordMissing = "原安装任务缺失";
inline constexpr std::string_view kRequestMismatch = "发布请求不对应原任务";
inline constexpr std::string_view kUnknownLoader = "无法确定原加载器的安装目录";
inline constexpr std::string_view kDeploymentMissing = "缺少原部署记录";
inline constexpr std::string_view kDeploymentMismatch = "部署任务、版本或镜像不符";
inline constexpr std::string_view kNoLaunchCommand = "缺少容器启动定义";
inline constexpr std::string_view kDirectoryExposed = "目录与原部署不符或会暴露节点私有数据";
inline constexpr std::string_view kPinFailed = "无法固定发布对象";
inline constexpr std::string_view kLeafMismatch = "实际绑定与原任务目录句柄不符";
inline constexpr std::string_view kWriteNotDenied = "未确认 Worker 对该目录的写入权限被拒绝";
inline constexpr std::string_view kNotJarName = "不是单个 JAR 文件名";
inline constexpr std::string_view kBadDigest = "无效的发布摘要";
inline constexpr std::string_view kCandidateRefused = "本任务只读 JAR 身份或权限不符";
inline constexpr std::string_view kLeaseReleased = "原任务占用已释放";
inline constexpr std::string_view kLeaseElsewhere = "原任务未认领实例目录";
inline constexpr std::string_view kFolderNameMissing = "模组目录缺失";
inline constexpr std::string_view kPinnedChanged = "绑定目录或暂存身份已变更";
inline constexpr std::string_view kNeverStartedUnproven = "未证实原容器从未启动";
inline constexpr std::string_view kClaimMissing = "原认领缺失";
inline constexpr std::string_view kRecordMissing = "原提交凭据缺失";
inline constexpr std::string_view kInstallMissing = "原安装记录缺失";
inline constexpr std::string_view kLeaseMissing = "原租约缺失";
inline constexpr std::string_view kUncommittedUnproven = "原任务、占用或未提交凭据无法核实";

// The validated Minecraft helper request of the publishMod stage.
using PublishRequest = minecraft_helper::Run;

// D; T is minecraft_helper::staging_dir.
std::filesystem::path deployment_data_dir(const std::filesystem::path& state_dir);

enum class PublicationStatus { Prepared, Committing, Published, Rejected };
std::string_view publication_status_text(PublicationStatus status);

// {"identity":…|null,"nonce":"…","status":"…","taskId":"…"}, compact, no
// newline after it.
std::string publication_record_text(const core::Uuid& task_id, const core::Uuid& nonce, PublicationStatus status,
                                    const std::optional<std::string>& identity);

// Replaces T/publication.json atomically.
FileResult<void> write_publication_record(const std::filesystem::path& staging, const PublishRequest& request,
                                          PublicationStatus status, const std::optional<std::string>& identity);

// 5 to 255 bytes, ends with ".jar" in any case, none of / \ : ? " * < > |,
// no control character (below U+0020, U+007F..U+009F).
bool is_valid_mod_file_name(std::string_view name);

// "/proc/<pid>/fd/<fd>" of this process (never "self").
std::string proc_fd_path(int fd);

// openat2 read-only, non-blocking, close-on-exec (a directory when `dir`),
// refusing symbolic links; beneath `parent` (no escape, no mount crossing)
// when one is given. Failure: kPinFailed with the system error as cause.
FileResult<core::UniqueFd> pin_publish_object(std::optional<int> parent, std::string_view path, bool dir);

// True only when faccessat2(fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) fails
// with EACCES: this process cannot write into the directory.
bool write_denied(int dir_fd);

// The identity text (sorvane::stat_maintenance_object) of an open
// descriptor, taken through its proc_fd_path.
FileResult<std::string> descriptor_identity(int fd);

// The instance check of a publication as the maintenance verification of
// an instance takes it: the request, and the image the instance's container
// must run. The check succeeds or refuses with one text, reported unchanged.
// The caller binds it to its context (the data directory is mounted at
// "/data": the root layout).
using InstanceCheck = std::function<ombrel::Async<std::expected<void, std::string>>(
    lease_check::CheckRequest request, std::string expected_image_id)>;

// A prepared publication. Dropping it closes the descriptors, which releases
// the claim lock.
struct PublicationContext {
  std::filesystem::path state_dir;  // S
  sorvane::Scope root_scope;
  sorvane::Scope folder_scope;  // its path is the host source of the writer's /data
  std::filesystem::path staging;  // T
  core::UniqueFd claim;
  core::UniqueFd folder;
  core::UniqueFd candidate;
  std::string folder_owner;  // "<uid>:<gid>" of the folder, the writer's user
  std::string candidate_name;
  std::string candidate_sha256;
  std::uint64_t candidate_size = 0;
  core::Uuid instance_id;
  std::string revision;
  std::string program;
  std::vector<std::string> args;
};

// Prepares a publication: claim, agent records, scopes and paths, pins,
// write-denial probe, candidate, the instance check, then "prepared".
// `state_dir` is S, `engine_socket` the configured Engine socket path.
ombrel::Async<FileResult<PublicationContext>> publish_mod_jar(std::filesystem::path state_dir,
                                                              std::string engine_socket, PublishRequest request,
                                                              InstanceCheck check);

// Re-verifies a prepared publication right before it goes on: the instance
// (stopped, leased, unchanged), the task's lease, and the pinned root,
// folder and candidate against what their paths name now. Changes nothing.
ombrel::Async<FileResult<void>> verify_instance_before_commit(const PublicationContext& publication,
                                                              const PublishRequest& request,
                                                              const InstanceCheck& check);

// Proves that an interrupted publication never started its writer and never
// committed: the journal in phase starting with a container that was never
// started, the claim, the exact "prepared" record, the install record and
// the task's lease all agreeing.
FileResult<void> verify_minecraft_publication_record(const std::filesystem::path& state_dir,
                                                     const helper_journal::Journal& journal,
                                                     const engine::InspectedContainer& container);

}  // namespace vantreel::mod_writer
