// Directory transactions: a tree built in the staging area and published
// with one rename, or child by child into an existing directory.
#pragma once

#include <memory>
#include <string>

#include "quillet/linux/root.hpp"
#include "quillet/linux/staging.hpp"

namespace quillet {

class DirectoryTransaction {
 public:
  ~DirectoryTransaction();
  DirectoryTransaction(const DirectoryTransaction&) = delete;
  DirectoryTransaction& operator=(const DirectoryTransaction&) = delete;

  static Result<std::unique_ptr<DirectoryTransaction>> begin(const RootContext& context, std::string_view path);

  Status stage_mkdir(std::string_view path);
  Result<std::unique_ptr<Writer>> stage_begin_write(std::string_view path);
  Status publish_child(std::string_view path);
  Status commit();
  Status abort();

 private:
  DirectoryTransaction() = default;
  Result<TargetHandle> staged_path(std::string_view path) const;
  Status remove_staged_tree();

  std::string staged_name_;
  TargetHandle target_;
  UniqueFd staging_;
  UniqueFd staged_;
  UniqueFd target_dir_;
  bool pending_ = false;
};

}  // namespace quillet
