// Resolution of request paths beneath the root of a context, and the plain
// file operations built on it. Every path is opened with openat2 confined
// beneath the root (no symbolic or magic links, no mount crossings), every
// change goes through a handle on its parent that is re-checked before the
// change becomes visible, and only directories and regular files with one
// link are accessible at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/error.hpp"
#include <fcntl.h>

#include "quillet/fd.hpp"
#include "quillet/protocol.hpp"

namespace quillet {

constexpr std::string_view kStagingPrefix = ".zelk-file-staging-";

struct InstanceRoot;

struct RootContext {
  std::string staging_name;
  std::shared_ptr<const InstanceRoot> instance;  // set only inside an instance scope
  UniqueFd root;
  UniqueFd staging;
};

// The resolved place of one change.
struct TargetHandle {
  std::string parent_path;  // "." when the path has no "/"
  std::string name;
  std::shared_ptr<const InstanceRoot> instance;
  UniqueFd root;    // duplicate of the context root, for re-checks
  UniqueFd parent;  // the parent directory, opened beneath the root
};

// Flag sets of every open beneath a root.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK;
constexpr int kPathFlags = O_PATH;
constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

// The relative path to open for a request path ("." for the root itself).
Result<std::string> resolve(const RootContext& context, std::string_view path);
// The relative-path rule alone: 1 to 4096 bytes, no NUL, no empty, "." or
// ".." component.
Status check_relative_path(std::string_view path);

Result<UniqueFd> open_beneath(int dir, std::string_view path, int flags);

bool is_accessible(const struct stat& st);
Status require_accessible(const struct stat& st);
FileEntry entry_from_stat(std::string name, const struct stat& st);
std::string revision_of(const struct stat& st);
std::string identity_of(const struct stat& st);

// The entry of an accessible object beneath a directory.
Result<FileEntry> entry_of(int dir, std::string_view name);

Result<TargetHandle> open_parent(const RootContext& context, std::string_view path);
Status check_parent(const TargetHandle& handle);

Status remove_name(int dir, std::string_view name, bool is_directory);
Status rename_names(int from_dir, std::string_view from_name, int to_dir, std::string_view to_name, bool replace);
// Swaps the objects at two names (both must exist).
Status exchange_names(int dir_a, std::string_view name_a, int dir_b, std::string_view name_b);
// fsync of a directory after a visible change: failures are ConnectionAborted.
Status sync_directory(int fd);

// Names of a directory, "." and ".." left out; every name must be UTF-8.
Result<std::vector<std::string>> directory_names(int dir);
// Whether a directory holds any entry besides "." and "..".
Result<bool> holds_entries(int dir);

Result<FileEntry> stat_path(const RootContext& context, std::string_view path);
Result<std::vector<FileEntry>> list_directory(const RootContext& context, std::string_view path,
                                              const std::optional<std::string>& after, std::uint64_t limit);
struct OpenedFile {
  UniqueFd fd;
  FileEntry entry;
};
Result<OpenedFile> open_read(const RootContext& context, std::string_view path);
Status make_directory(const RootContext& context, std::string_view path);
Status delete_path(const RootContext& context, std::string_view path, bool directory,
                   const std::optional<std::string>& expected);
Status rename_path(const RootContext& context, std::string_view from, std::string_view to);

}  // namespace quillet
