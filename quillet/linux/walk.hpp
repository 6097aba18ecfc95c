// Walks down a directory tree with a bounded number of open descriptors.
//
// A walk holds its base descriptor and the path of directory levels below
// it, each recorded with the device and inode it had when the walk first
// opened it. Only the level being worked on is kept open; when the walk
// comes back up from a child, the level is reopened from the base, one
// component at a time and each checked against its record, so the number of
// descriptors held does not grow with the depth of the tree.
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>

#include "quillet/linux/root.hpp"

namespace quillet {

struct WalkLevel {
  std::string name;  // beneath the level above (or the base)
  dev_t dev = 0;
  ino_t ino = 0;
};

// Opens the deepest of `levels` beneath `base` with the directory flag set
// (the base itself again when `levels` is empty). A level that is no longer
// the recorded object fails with InvalidData "file identity or revision
// changed". At most two descriptors are open at any time.
Result<UniqueFd> reopen_level(int base, std::span<const WalkLevel> levels);

// The record of an open directory found under `name`.
Result<WalkLevel> level_of(int fd, std::string name);

}  // namespace quillet
