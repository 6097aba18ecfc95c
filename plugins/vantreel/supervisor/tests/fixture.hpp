// The supervisor's tests: a node state directory with a worker context on
// the test Engine (StateDir), a runtime to drive the supervisor's coroutines
// and the instance they supervise.
#pragma once

#include <filesystem>

#include "vantreel/state/ledger.hpp"
#include "vantreel_testing/runtime.hpp"
#include "vantreel_testing/state_dir.hpp"

namespace vantreel::testing {

namespace fs = std::filesystem;

using machine::engine_socket;

// An instance that was never created.
inline Entry stopped_entry(const core::Uuid& id) {
  Entry e;
  e.instance.instance_id = id;
  e.instance.name = "supervised";
  e.instance.revision = 1;
  e.instance.state = InstanceState::Stopped;
  e.instance.config.image = "zelk-test/busybox:latest";
  e.instance.config.network_mode = NetworkMode::Host;
  return e;
}

}  // namespace vantreel::testing
