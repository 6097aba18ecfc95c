// The generation's staging directory and the writers that stage a file
// there before one rename publishes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quillet/linux/root.hpp"

namespace quillet {

// Checks and locks the staging directory beneath /data, removes what a crash
// left there, and builds the authorization context (which takes `data`).
Result<std::shared_ptr<RootContext>> open_staging(UniqueFd data, const std::string& staging_name,
                                                  std::uint32_t run_uid);

// Removes the staged objects that earlier runs left behind; objects whose
// ownership cannot be confirmed, and objects left in quarantine, stay and
// are reported on standard error.
Status recover_staging(int staging, std::uint32_t run_uid);

// A staged file waiting to be published.
class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  static Result<std::unique_ptr<Writer>> begin(int staging, TargetHandle target, WriteMode mode);

  // Appends data to the staged file.
  Status write(std::span<const std::uint8_t> data);
  // Publishes the staged file; with a deadline only while the clock is
  // before it (milliseconds since the Unix epoch).
  Result<FileEntry> commit(std::optional<std::uint64_t> deadline_ms);
  Status abort();

  const TargetHandle& target() const { return target_; }
  const WriteMode& mode() const { return mode_; }

 private:
  Writer() = default;
  // The target's entry now; its status goes to `found` when given.
  Result<FileEntry> look_up_target(struct stat* found = nullptr) const;
  Status copy_target_attributes(const FileEntry& recorded);
  // The target name must still hold the recorded revision, and that must be
  // the object held open since the first check.
  Status confirm_target();
  Status exchange_with_target();

  std::optional<FileEntry> recorded_;
  struct stat checked_{};  // the recorded target's status at its last check
  // The recorded target, open from its first check in the commit until the
  // writer ends: its inode cannot be freed meanwhile, so no other object can
  // come to carry its device and inode numbers.
  UniqueFd held_;
  std::string staged_name_;
  TargetHandle target_;
  WriteMode mode_;
  UniqueFd staged_;
  UniqueFd staging_;
  bool pending_ = false;
};

}  // namespace quillet
