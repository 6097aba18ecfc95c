// A node state directory with an open worker context and a ledger that
// binds one running instance to one container, written by hand as the
// lifecycle would have left it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/provider.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace vantreel::testing {

using machine::write_private;

class LedgerFixture {
 public:
  LedgerFixture() { write_private(dir_ / "node-identity.json", "{\"nodeId\":\"" + node.str() + "\"}"); }
  LedgerFixture(const LedgerFixture&) = delete;
  LedgerFixture& operator=(const LedgerFixture&) = delete;

  const std::filesystem::path& state_dir() const { return dir_.path(); }

  // Opens the context with `socket` as the configured Engine socket, on this
  // fixture's node state directory or on `state_dir` (one with this node's
  // identity).
  void open(const std::string& socket) { open(socket, dir_.path()); }
  void open(const std::string& socket, const std::filesystem::path& state_dir) {
    auto opened = open_docker_context(state_dir, Settings{socket});
    ASSERT_TRUE(opened) << opened.error().full_text();
    context = *opened;
  }

  // A ledger bound to the Engine `engine_id` on `socket`, holding the
  // instance with its running run in `container_id`, started at `started_at`
  // (normalised), and its verified binding.
  void bind(const std::string& socket, const std::string& engine_id, const std::string& container_id,
            const std::string& started_at) {
    data = Data{};
    data.engine = EngineBinding{socket, engine_id};
    Entry entry;
    entry.instance.instance_id = instance;
    entry.instance.name = "sampled";
    entry.instance.revision = 1;
    entry.instance.state = InstanceState::Running;
    entry.instance.config.image = "zelk-test/busybox:latest";
    Run r;
    r.run_id = run;
    r.state = InstanceState::Running;
    r.container_id = container_id;
    r.started_at = started_at;
    entry.instance.run = r;
    entry.binding = Binding{nonce, digest, container_id, false};
    data.instances.emplace(instance, std::move(entry));
  }

  Entry& entry() { return data.instances.at(instance); }

  void save() {
    auto lock = acquire_operations_lock(context->paths);
    ASSERT_TRUE(lock) << lock.error().message;
    auto saved = save_state(*lock, data);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  const core::Uuid node = core::Uuid::v4();
  const core::Uuid instance = core::Uuid::v4();
  const core::Uuid run = core::Uuid::v4();
  const core::Uuid nonce = core::Uuid::v4();
  const std::string digest = std::string(64, 'd');
  std::shared_ptr<DockerContext> context;
  Data data;

 private:
  TempDir dir_;
};

}  // namespace vantreel::testing
