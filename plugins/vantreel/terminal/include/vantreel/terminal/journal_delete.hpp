// Removal of terminal journal generations. Each run generation of an
// instance has one private directory directly below the journal root, named
// "<instance id>-<run id>", holding at most the files ring, head, pending,
// live.lock and writer.lock. A generation is removed only while neither lock
// is held and only when everything in it is what the journal writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace vantreel::terminal {

enum class JournalErrorKind { InvalidInput, InvalidData, PermissionDenied, Other, Os };

struct JournalError {
  JournalErrorKind kind = JournalErrorKind::Other;
  std::string message;
  int os_code = 0;  // errno, for kind Os
};

// A failed system call on `path` as kind Os: the text of core::SysError with
// the operation "{what} {path}", and its errno.
JournalError journal_os_error(std::string_view what, const std::filesystem::path& path, int code);

template <class T>
using JournalResult = std::expected<T, JournalError>;

std::filesystem::path journal_generation_dir(const std::filesystem::path& root, const core::Uuid& instance_id,
                                             const core::Uuid& run_id);

// Removes the generation directory of each run in `runs` (in the order of
// the ids' bytes) and returns how many it removed. Refuses before removing
// anything when the root holds a directory of the instance that names no run
// of the set. Blocking.
JournalResult<std::uint64_t> delete_journal_generation(const std::filesystem::path& root,
                                                       const core::Uuid& instance_id,
                                                       const std::set<core::Uuid>& runs);

}  // namespace vantreel::terminal
