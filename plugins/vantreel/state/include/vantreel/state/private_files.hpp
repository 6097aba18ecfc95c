// The plugin's private files and directories under the node state directory.
//
// A private file is a regular file with exactly one hard link and no
// permission bit for group or others, examined on the open descriptor (it is
// opened without following a symbolic link). A private directory is a real
// directory (lstat, never followed) owned by the effective user with no
// permission bit for group or others. Files made here get mode 0600,
// directories 0700. Whatever fails a test is refused, never repaired.
//
// All operations are plain blocking system calls on the calling thread,
// each bounded by its size limit; none retries.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/sys_error.hpp"

namespace vantreel {

// errno as a message or a cause: its description, then " (os error N)".
inline std::string last_os_text() { return core::last_sys_error().description_with_code(); }

// A file-level error of the store: a message, and what caused it. When it
// becomes an action error only `message` is kept.
struct FileError {
  std::string message;
  std::optional<std::string> cause;

  // "message: cause" for logs; the message alone without a cause.
  std::string full_text() const;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// A path shown in a text: its bytes as UTF-8, invalid sequences replaced by
// U+FFFD.
std::string display_path(const std::filesystem::path& path);

// "Docker 私有持久文件类型或权限不正确"
inline constexpr std::string_view kPrivateFileRefused = "Docker 私有持久文件类型或权限不正确";
// "Docker 持久状态文件超出上限"
inline constexpr std::string_view kFileOverLimit = "Docker 持久状态文件超出上限";

// The private file test on a stat result: (st_mode & 0xF03F) == 0x8000 and
// st_nlink == 1. The owner and the owner's bits are not examined.
bool is_private_file(const struct stat& st);
// The private directory test on an lstat result: (st_mode & 0xF03F) ==
// 0x4000 and st_uid == geteuid().
bool is_private_dir(const struct stat& st);

// Opens `path` without following a symbolic link and without blocking on a
// FIFO: read-only, or with `create` read-write, creating it with mode 0600
// when absent (never truncating). The open descriptor must pass the private
// file test, else a refusal (errno 0) with kPrivateFileRefused. `examined`,
// when given, receives what fstat found whenever the test ran.
core::SysResult<core::UniqueFd> open_private_file(const std::filesystem::path& path, bool create,
                                                  struct stat* examined = nullptr);

// Whether a file refused by the private file test failed it only for
// having no link left: a private file that a rename replaced between its
// open and its fstat.
bool lost_its_last_link(const struct stat& st);

// The whole content of a private file of at most `max` bytes (at most
// max + 1 bytes are ever read), or none when the file does not exist.
// Failures: "无法读取 {path}" with the cause, the operating system's error of
// a failed read, or kFileOverLimit.
FileResult<std::optional<std::string>> read_private_file_bounded(const std::filesystem::path& path, std::size_t max);
// The same read on a descriptor already open: at most max + 1 bytes, the
// failure of a read or kFileOverLimit. `expected` (the size fstat gave,
// 0 when unknown) sizes the buffer once.
FileResult<std::string> read_open_file_bounded(int fd, std::size_t max, std::size_t expected = 0);

// Creates a directory with mode 0700 (no parents; the parent is flushed when
// it was created) and checks that it is private: "无法创建私有目录 {path}",
// "Docker 私有目录类型或权限不正确：{path}", or the operating system's error of
// the parent's flush or of lstat.
FileResult<void> ensure_private_dir(const std::filesystem::path& path);
// ensure_private_dir of each path in order (each may lie in the one before),
// with every flush of a parent made after all of them exist: the first
// failure of a creation or check stops it before anything is flushed.
FileResult<void> ensure_private_dirs(std::span<const std::filesystem::path> paths);
// ensure_private_dirs in two steps, for a caller with other work to do
// while the flushes run: the directories made now, in order (none when a
// creation or check fails), then the flush of each one's parent.
FileResult<std::vector<std::filesystem::path>> make_private_dirs(std::span<const std::filesystem::path> paths);
FileResult<void> flush_parents(std::span<const std::filesystem::path> made_now);

// Replaces `target` (inside `dir`) atomically: ".tmp-{uuid}" created
// exclusively with mode 0600 in `dir`, written, flushed, renamed over the
// target, then `dir` flushed. Any failure: "无法保存 Docker 持久状态 {target}"
// with the cause; the temporary file is removed (a failed flush of the
// directory comes after the rename: the target is already new).
FileResult<void> write_private_file_atomic(const std::filesystem::path& dir, const std::filesystem::path& target,
                                           std::string_view bytes);

// Opens `dir` read-only and flushes it to disk.
core::SysResult<void> fsync_dir(const std::filesystem::path& dir);

// Reads a private JSON file as T: absent stays absent, a failure of the read
// is returned, and a parse failure becomes "无法解析 {path}" with the reader's
// error as cause.
template <class T, class C = core::json::Codec<T>>
FileResult<std::optional<T>> load_private_json(const std::filesystem::path& path, std::size_t max) {
  auto bytes = read_private_file_bounded(path, max);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>{};
  auto record = core::json::read_text<T, C>(**bytes);
  if (!record) return std::unexpected(FileError{"无法解析 " + display_path(path), std::move(record.error())});
  return std::optional<T>(std::move(*record));
}

// Any JSON value; callers pass 262,144 or 8,192 bytes.
inline FileResult<std::optional<core::json::Value>> load_private_json_value(const std::filesystem::path& path,
                                                                            std::size_t max) {
  return load_private_json<core::json::Value>(path, max);
}

// A JSON object (a map of text keys to values); any other JSON text is a
// parse failure. Callers pass 8,192 bytes.
inline FileResult<std::optional<core::json::Value>> load_private_json_list(const std::filesystem::path& path,
                                                                           std::size_t max) {
  return load_private_json<core::json::Value, core::json::ObjectCodec>(path, max);
}

}  // namespace vantreel
