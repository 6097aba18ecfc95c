// Image pull: the checks of the Pull record, the tag lock files that keep
// pulls and removals of one tag apart, the reader of the Engine's progress
// lines, the registry error texts, the result object and the pull exchange
// on one Engine connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/files.hpp"
#include "core/json_events.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/error.hpp"

namespace vantreel::engine {

// ---- Record checks ----------------------------------------------------------

// What the pull is asked to do: the reference with its tag, whether it
// replaces an installed image, and the Engine it must reach.
struct PullRequest {
  std::string reference;
  bool update = false;
  std::optional<std::string> engine_id;
};

inline constexpr std::string_view kPullNeedsTag = "拉取需要完整镜像引用及明确标签";
inline constexpr std::string_view kPullNeedsEngine = "更新镜像需要有效的 Engine 标识，请重新探测后再试";

// None when the record may be pulled, else the refusal text.
std::optional<std::string> check_pull_preconditions(const PullRequest& pull);

// ---- Tag lock ---------------------------------------------------------------

inline constexpr std::string_view kPullLockFile = "docker-pull.lock";

// "docker-pull-{sha256 of the short form}.lock".
std::string pull_lock_file_name(std::string_view reference);

// The node-wide lock file held shared and the tag's held exclusively; both
// are released when the lock is dropped.
class PullLock {
 public:
  PullLock(PullLock&&) noexcept = default;
  PullLock& operator=(PullLock&&) noexcept = default;

 private:
  friend core::SysResult<PullLock> acquire_pull_lock(const std::filesystem::path& state_dir,
                                                     std::string_view reference);
  PullLock(core::UniqueFd all, core::UniqueFd tag) : all_(std::move(all)), tag_(std::move(tag)) {}
  core::UniqueFd all_;
  core::UniqueFd tag_;
};

// Opens both files in the node state directory (read-write, created with mode
// 0666 less the umask) and locks them without waiting.
core::SysResult<PullLock> acquire_pull_lock(const std::filesystem::path& state_dir, std::string_view reference);

// ---- Engine checks ----------------------------------------------------------

inline constexpr std::string_view kImageEngineChanged = "[IMAGE_ENGINE] 目标 Engine 身份或平台已变化，请重新探测后再试";

// The ID is the expected one, OSType "linux", Architecture "amd64" or
// "x86_64"; else kImageEngineChanged.
std::optional<std::string> read_info_platform(const core::json::Value& info, std::string_view engine_id);

// The user text for an error of the Engine or the registry.
std::string map_registry_error(std::string_view text);

// ---- Progress lines ---------------------------------------------------------

inline constexpr std::size_t kMaxPullLine = 65'536;
inline constexpr std::size_t kMaxLayerId = 128;
inline constexpr std::size_t kMaxLayers = 10'000;  // a line beyond this many is refused

struct PullProgressState {
  std::map<std::string, std::uint64_t, std::less<>> layers;  // highest current per layer
  std::uint64_t total = 0;
  bool finished = false;  // a final status line was read
};

struct PullPhase {
  std::string_view name;  // "pulling", "downloading", "extracting", "verifying"
  bool operator==(const PullPhase&) const = default;
};
struct PullRegistryError {
  std::string message;
  bool operator==(const PullRegistryError&) const = default;
};
struct PullMalformed {
  std::string message;
  bool operator==(const PullMalformed&) const = default;
};
using PullLineResult = std::variant<PullPhase, PullRegistryError, PullMalformed>;

// One complete line (newline included); strict for an update.
PullLineResult parse_pull_progress(PullProgressState& state, std::string_view line, bool strict);

// {checked after} plus alreadyInstalled and updated.
core::json::Value serialize_pull_result(core::json::Value after, const std::optional<core::json::Value>& before);

// ---- The exchange -----------------------------------------------------------

// A progress step for the host: the phase and the byte total.
struct PullProgressReport {
  std::string_view phase;
  std::uint64_t bytes_transferred = 0;
};
// Must not block; its failures are its own.
using PullProgressSink = std::function<void(const PullProgressReport&)>;

inline constexpr std::chrono::seconds kPullTimeout{7200};
inline constexpr std::chrono::milliseconds kPullReportInterval{300};

// POST of the versioned pull path on one connection under a 7,200 s deadline:
// with an engineId the Engine is re-checked first on that connection, then
// the progress stream is read to its final status line.
boost::asio::awaitable<EngineResult<void>> pull_image_stream(const EngineClient& client, const PullRequest& pull,
                                                             std::string repository, std::string tag,
                                                             PullProgressSink sink);

// The same with a caller's deadline instead of 7,200 s (tests).
boost::asio::awaitable<EngineResult<void>> pull_image_stream_within(const EngineClient& client, const PullRequest& pull,
                                                                    std::string repository, std::string tag,
                                                                    PullProgressSink sink,
                                                                    std::chrono::nanoseconds timeout);

}  // namespace vantreel::engine
