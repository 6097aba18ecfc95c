// Maintenance leases of Steam directories.
//
// The node agent records maintenance work on a directory (a SteamCMD
// download into it, a mod publication into it) as a lease in a small state
// area of the node state directory S:
//
//   S/sorvane                  directory, 0700, created when missing
//   S/sorvane/operations.lock  exclusive flock of every reader and writer
//   S/sorvane/leases.json      {"<task>": Lease, ...}, at most 1 MiB,
//                              written only by the node agent
//
// This library reads the leases under the lock, resolves directories into
// comparable scopes and decides whether two scopes overlap. It never writes
// the lease file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"

namespace sorvane {

inline constexpr std::string_view kStateDirName = "sorvane";
inline constexpr std::size_t kLeaseFileLimit = 1'048'576;

inline constexpr std::string_view kCreateDirFailed = "创建 Steam 维护占用目录失败";
inline constexpr std::string_view kDirNotDirectory = "Steam 维护占用目录不是普通目录";
inline constexpr std::string_view kStateFileNotRegular = "Steam 维护状态文件不是普通文件";
inline constexpr std::string_view kLockBusy = "不能取得 Steam 维护占用锁；未执行该操作，可稍后重试";
inline constexpr std::string_view kLeaseFileTooLarge = "Steam 维护占用文件超过大小上限";
inline constexpr std::string_view kLeaseFileUnparsable = "Steam 维护占用状态无法解析";
inline constexpr std::string_view kLeaseTaskMismatch = "Steam 维护占用文件任务归属不一致";
inline constexpr std::string_view kNotAbsolute = "Steam 目录必须是绝对路径";
inline constexpr std::string_view kNoVerifiableAncestor = "找不到可核实的上级目录";
inline constexpr std::string_view kResolveFailed = "解析目标目录失败";
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// A failure: the text shown to callers, and what caused it. A bare system
// error carries its own text ("No such file or directory (os error 2)") as
// the message and its errno as `code`.
struct Error {
  std::string message;
  std::optional<std::string> cause;
  int code = 0;

  // "message: cause" for logs.
  std::string full_text() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The system error of `code` as a bare error: core::SysError's text with the
// code, as every errno text of the tree is written.
Error system_error(int code);

// A directory as a comparable value. `path` is absolute: the longest
// existing prefix with every symbolic link resolved, then the part that does
// not exist yet as given. `leaf` is the identity of the directory itself
// when it existed; `ancestry` the identities of the longest existing prefix
// and each of its ancestors up to "/", nearest first.
struct Scope {
  std::string path;
  std::optional<std::string> leaf;
  std::vector<std::string> ancestry;

  bool operator==(const Scope&) const = default;
};

struct Lease {
  core::Uuid task;
  std::optional<core::Uuid> instance;
  Scope scope;

  bool operator==(const Lease&) const = default;
};

// Ordered by the 16 bytes of the task id.
using LeaseMap = std::map<core::Uuid, Lease>;

// The lock on S/sorvane/operations.lock and the leases read under it. The
// lock is released when this is dropped.
class HeldLeases {
 public:
  HeldLeases(HeldLeases&&) noexcept = default;
  HeldLeases& operator=(HeldLeases&&) noexcept = default;

  const LeaseMap& leases() const { return leases_; }

 private:
  friend Result<HeldLeases> lock_maintenance_leases(const std::filesystem::path& state_dir);
  HeldLeases(core::UniqueFd lock, LeaseMap leases) : lock_(std::move(lock)), leases_(std::move(leases)) {}
  core::UniqueFd lock_;
  LeaseMap leases_;
};

// Creates S/sorvane (0700) and its lock file (0666 less the umask) when
// missing, takes the exclusive flock with an attempt every 5 ms for at most
// 250 ms (blocking the calling thread), and reads leases.json. No failure
// leaves the lock held.
Result<HeldLeases> lock_maintenance_leases(const std::filesystem::path& state_dir);

enum class StateFile { Absent, Present };

// lstat without following: absent, a regular file, or kStateFileNotRegular
// for anything else (a symbolic link included).
Result<StateFile> check_lease_state_file(const std::filesystem::path& path);

// The whole text of leases.json: one object keyed by task id (a later
// duplicate key replaces the earlier one). Key and `task` agreement is
// checked by lock_maintenance_leases, not here.
core::json::ReadResult<LeaseMap> read_lease_file_text(std::string_view text);
core::json::ReadResult<Lease> read_lease_text(std::string_view text);
core::json::ReadResult<Scope> read_scope_text(std::string_view text);
core::json::ReadResult<Scope> read_scope_value(const core::json::Value& value);

// {"path":…,"leaf":…|null,"ancestry":[…]}; a path that is not valid UTF-8
// fails with kInvalidUtf8Path.
Result<std::string> serialize_scope(const Scope& scope);

struct BirthTime {
  std::uint64_t seconds = 0;     // since 1970-01-01 00:00:00 UTC
  std::uint32_t nanoseconds = 0;
};

// "<dev>:<ino>:None" or "<dev>:<ino>:Some(<duration>)", the duration written
// as "100.25s", "500ms", "1.5µs", "7ns".
std::string object_identity_text(std::uint64_t dev, std::uint64_t ino, std::optional<BirthTime> born);

// The identity of the object at `path` (symbolic links followed).
Result<std::string> stat_maintenance_object(const std::filesystem::path& path);

// The scope of a directory that need not exist yet.
Result<Scope> resolve_maintenance_scope(std::string_view path);

// One directory inside the other: by identity (a leaf among the other's
// ancestry) or by path (whole components).
bool scopes_overlap(const Scope& a, const Scope& b);

// Both scopes have a leaf and the two are byte-equal.
bool scope_leaves_equal(const Scope& a, const Scope& b);

const Lease* find_lease_by_task(const LeaseMap& leases, const core::Uuid& task);

// The first lease in map order that names `instance` or whose scope
// overlaps one of `scopes`: "实例或目录与维护任务 {task} 重叠；请先核对原任务".
Result<void> find_conflicting_lease(const LeaseMap& leases, const std::optional<core::Uuid>& instance,
                                    std::span<const Scope> scopes);

}  // namespace sorvane
