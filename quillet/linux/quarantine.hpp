// Removal and moves through the quarantine: an object first leaves its place
// for a "cleanup-" name in the staging directory, is confirmed there to be
// the inode that was inspected, and only then is removed or moved on. When
// the second step fails it is put back, or the error names where it stayed.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quillet/linux/root.hpp"

namespace quillet {

struct CleanupBudget {
  static constexpr std::size_t kObjects = 16384;
  static constexpr unsigned kDepth = 64;
  std::size_t remaining = kObjects;
  std::uint64_t removed = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
};

struct ScannedNode {
  std::string name;
  struct stat st{};
  std::vector<ScannedNode> children;
};

// An object opened with the path flag set, and its status. While it is
// held the inode cannot be freed, so its number cannot name another object.
struct HeldObject {
  UniqueFd fd;
  struct stat st{};
};
// The object at a name beneath a directory, not following links.
Result<HeldObject> hold_beneath(int dir, std::string_view name);
// Its status alone.
Result<struct stat> stat_beneath(int dir, std::string_view name);
// A fresh quarantine name: "cleanup-" and a staged name.
std::string draw_quarantine_name();
// The error when an object stays in quarantine because its former place
// cannot be reached again.
Error kept_in_quarantine(const std::string& quarantined, const Error& cause, const Error& failure);

Result<ScannedNode> scan_tree(CleanupBudget& budget, int dir, const std::string& name, unsigned depth);
Result<std::string> quarantine_move(int staging, int source_dir, const ScannedNode& node);
Error restore_quarantined(int staging, const std::string& quarantine_name, int source_dir, const std::string& former,
                          Error cause);
// Removes a quarantined directory's tree; the failure is the cleanup report.
Result<std::uint64_t> remove_quarantined_tree(const TargetHandle& handle, CleanupBudget& budget, int staging,
                                              int dir, const ScannedNode& node, const std::string& quarantine_name);

// Removes the object at the handle's name, checked before to be `checked`:
// it is moved into quarantine, confirmed there and removed, or put back. A
// directory that holds an entry is refused (ENOTEMPTY) before anything moves.
Status delete_through_quarantine(int staging, const TargetHandle& handle, const HeldObject& checked, bool directory);
Status scoped_delete(int staging, const TargetHandle& handle, bool directory,
                     const std::optional<std::string>& expected);
Status scoped_rename(int staging, const TargetHandle& from, const TargetHandle& to);

}  // namespace quillet
