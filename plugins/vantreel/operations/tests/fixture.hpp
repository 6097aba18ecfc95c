// The ledger code's tests: a node state directory with a worker context
// (StateDir), hand-written ledgers, and a runtime to drive the coroutines of
// the ledger code.
#pragma once

#include <filesystem>
#include <string>

#include "vantreel/state/ledger.hpp"
#include "vantreel_testing/runtime.hpp"
#include "vantreel_testing/state_dir.hpp"

namespace vantreel::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) { return read_file(path); }

inline Entry entry_of(const core::Uuid& id, InstanceState state = InstanceState::Stopped) {
  Entry e;
  e.instance.instance_id = id;
  e.instance.name = "probe";
  e.instance.revision = 1;
  e.instance.state = state;
  e.instance.config.image = "zelk-test/busybox:latest";
  return e;
}

}  // namespace vantreel::testing
