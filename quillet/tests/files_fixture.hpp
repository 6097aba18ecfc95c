// A running executor over a fresh /data, with helpers to prepare and inspect
// the tree from the test's side.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quillet::testing {

using nlohmann::json;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The scratch file system each test starts with.
  virtual ScratchData::Options scratch_options() { return {}; }
  void TearDown() override;

  // Starts the executor (tests prepare /data before).
  void start();
  LaunchOptions launch_options();
  Client peer() { return Client::connect_as(listener_->path, kPeerUid); }
  // A bound directory beneath /data and a connection scoped to it.
  Client scoped_peer(const std::string& name = "inst");

  // Paths as the test sees them.
  std::string data(const std::string& relative) const { return data_->data_path(relative); }
  std::string outside(const std::string& relative) const { return data_->root_dir() + "/outside/" + relative; }
  void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
  std::string read_file(const std::string& path);
  void make_dir(const std::string& path, mode_t mode = 0755);
  // Names inside the staging directory.
  std::vector<std::string> staging_names();
  // Those of them that a commit left to be cleaned up ("cleanup-...").
  std::vector<std::string> cleanup_names();

  std::optional<ScratchData> data_;
  std::optional<Listener> listener_;
  std::optional<Executor> executor_;
};

// The refusal of a request whose file or directory is no longer the one
// checked.
inline const std::string kChanged = "InvalidData: file identity or revision changed";

// Request bodies: bytes as a JSON array of numbers, a staged write begun at
// `path`, one chunk of it, a Stat.
json bytes_of(const std::string& text);
json begin(const std::string& path, const json& mode);
json write(const std::string& text);
json stat_request(const std::string& path);

// {"Ok": v} gives v; anything else fails the test.
json ok_value(const json& reply);
// The error of an {"Err": ...} reply as "Kind: message".
std::string error_text(const json& reply);

}  // namespace quillet::testing
