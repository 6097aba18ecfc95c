// The writer container of a prepared publication and the line exchange over
// its attached terminal:
//
//   writer -> plugin   "ready:<inode>\n"   the copy is complete, flushed and
//                                          verified, and has no name yet
//   plugin -> writer   "commit\n"          re-verified, "committing" recorded
//
// The container runs the embedded Perl program as the folder's owner, with
// no capabilities, no network, a read-only root and two non-recursive
// private binds: the loader folder at /data and the staged file, read-only,
// at /tmp/zelk-mod.jar. Creating, starting, waiting for and removing it
// belong to the helper run; this file builds, checks and talks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json_events.hpp"
#include "ombrel/async.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/mod_writer/publication.hpp"

namespace vantreel::mod_writer {

inline constexpr std::string_view kMountsRefused = "隔离策略或容器实际挂载不符";
inline constexpr std::string_view kNoAnonymousFile = "未收到匿名文件身份";
inline constexpr std::string_view kIdentityChangedAfterCommit = "容器提交后文件身份已改变";

inline constexpr std::string_view kWriterDataTarget = "/data";
inline constexpr std::string_view kWriterJarTarget = "/tmp/zelk-mod.jar";
inline constexpr std::size_t kReadyLineLimit = 40;

// Writer exit codes the plugin acts on.
inline constexpr std::int64_t kWriterLinked = 0;
inline constexpr std::int64_t kWriterLinkRefused = 73;

// The embedded program as written in the source.
extern const std::string_view kModWriterProgram;
// The program as the container gets it: every CR LF turned into LF.
std::string mod_writer_program_text();

// The create body of the writer container: Image, Labels, User, WorkingDir,
// Env, Entrypoint, Cmd, Tty, OpenStdin, StdinOnce, Healthcheck, HostConfig.
// Failure: the error of an fstat of the pinned folder or candidate.
FileResult<core::json::Value> build_mod_writer_create_body(const PublicationContext& publication,
                                                          std::string_view image_id, const engine::Labels& labels);

// The created container as inspected: restricted, the folder owner as user,
// network "none" and exactly the two binds (propagation "rprivate", the
// expected read-write flags). Anything else: kMountsRefused.
FileResult<void> check_mod_writer_mounts(const PublicationContext& publication,
                                         const engine::InspectedContainer& container);

// Both directions of the writer's raw terminal. The attached Engine stream
// in production (attached_writer_stream); a scripted one in tests.
class WriterStream {
 public:
  virtual ~WriterStream() = default;
  // 0 at the end of the output.
  virtual ombrel::Async<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) = 0;
  virtual ombrel::Async<std::expected<void, std::error_code>> write_all(std::string_view bytes) = 0;
};

// A WriterStream over an attached Engine stream (not owned).
class AttachedWriterStream final : public WriterStream {
 public:
  explicit AttachedWriterStream(engine::RawStream& stream) : stream_(stream) {}
  ombrel::Async<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override;
  ombrel::Async<std::expected<void, std::error_code>> write_all(std::string_view bytes) override;

 private:
  engine::RawStream& stream_;
};

struct CommitOutcome {
  enum class Kind { Ended, Committed, Failed };
  Kind kind = Kind::Ended;
  std::uint64_t inode = 0;  // Committed: the announced anonymous file
  FileError error;          // Failed
};

// Reads the ready line (one byte at a time, at most 40 bytes, trailing CRs
// dropped), re-verifies the instance, records "committing" and writes
// "commit\n". Ended: the output ended before a complete line; nothing was
// recorded. Failed: nothing was sent to the writer.
ombrel::Async<CommitOutcome> mod_commit_exchange(WriterStream& stream, const PublicationContext& publication,
                                                 const PublishRequest& request, const InstanceCheck& check);

// The decoding of a ready line (exposed for its tests): the inode, or the
// decoder's, kNoAnonymousFile or the number parser's error.
std::expected<std::uint64_t, FileError> parse_ready_line(std::string line);

// After the writer exited with `exit_code` (only when the exchange
// committed): 73 records "rejected"; 0 checks that the name designates the
// announced regular file of the candidate's size on the folder's device and
// records "published" with its identity; any other code records nothing.
FileResult<void> finish_mod_publication(const PublicationContext& publication, const PublishRequest& request,
                                        std::uint64_t inode, std::int64_t exit_code);

}  // namespace vantreel::mod_writer
