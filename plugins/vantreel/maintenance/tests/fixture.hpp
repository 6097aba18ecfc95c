// A node state directory for the maintenance checks: the worker context, the
// ledger written through the store, host directories to lease and mount,
// and the lease file as the node agent writes it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/maintenance/verify.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/leases.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

inline const core::Uuid kTask = *core::Uuid::parse("5d1f0a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b");
inline const core::Uuid kTarget = *core::Uuid::parse("2a000000-0000-4000-8000-000000000001");
inline const core::Uuid kOther = *core::Uuid::parse("7b000000-0000-4000-8000-000000000002");

class MaintenanceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = prepare_private_dirs(dir_.path());
    ASSERT_TRUE(paths) << paths.error().full_text();
    context_ = std::make_shared<DockerContext>();
    context_->paths = *paths;
    context_->node_id = core::Uuid::v4();
    context_->engine_socket = (dir_ / "no-engine.sock").string();
    std::filesystem::create_directories(leased());
    std::filesystem::create_directories(elsewhere());
  }

  DockerContext& context() { return *context_; }
  // The leased instance directory and another one beside it.
  std::filesystem::path leased() const { return dir_ / "games" / "a"; }
  std::filesystem::path elsewhere() const { return dir_ / "games" / "b"; }

  void write_ledger(const Data& data) {
    auto lock = acquire_operations_lock(context_->paths);
    ASSERT_TRUE(lock) << lock.error().message;
    auto saved = save_state(*lock, data);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  Data ledger() { return load_state(context_->paths.data_dir).value(); }

  // One lease of kTask on `dir`, granted for `instance`.
  void lease(const std::filesystem::path& dir, std::optional<core::Uuid> instance) {
    write_lease(dir_.path(), kTask, dir, instance);
  }

  // An instance at revision 8 with one writable mount of `source` at `target`.
  static Entry entry(const core::Uuid& id, const std::filesystem::path& source, std::string target,
                     InstanceState state = InstanceState::Stopped) {
    Entry e;
    e.instance.instance_id = id;
    e.instance.name = "inst";
    e.instance.revision = 8;
    e.instance.state = state;
    e.instance.config.image = "img:1";
    e.instance.config.mounts = {Mount{source.string(), std::move(target), false}};
    return e;
  }

  static lease_check::CheckRequest request(std::optional<core::Uuid> instance, std::optional<std::string> revision) {
    lease_check::CheckRequest r;
    r.task_id = kTask;
    r.instance_id = instance;
    r.revision = std::move(revision);
    return r;
  }

  ActionResult<void> verify(const lease_check::CheckRequest& r, maintenance::DirectoryLayout layout,
                            const std::optional<std::string>& expected_image = std::nullopt) {
    return ombrel::testing::run_async(
        [&]() { return maintenance::verify_instance_for_maintenance(*context_, r, layout, expected_image); });
  }

  TempDir dir_;
  std::shared_ptr<DockerContext> context_;
};

}  // namespace vantreel::testing
