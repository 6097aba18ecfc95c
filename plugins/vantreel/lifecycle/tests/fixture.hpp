// A node state directory with a worker context on the real Engine, a ledger
// holding one instance of the busybox test image, and helpers that look at
// the Engine through the docker command. Every container made through the
// fixture carries the fixture's own node id (io.zelk.node), by which it is
// removed at the end.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_events.hpp"
#include "core/json_read.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel_testing/provider.hpp"
#include "vantreel_testing/runtime.hpp"
#include "vantreel_testing/state_dir.hpp"

namespace vantreel::testing {

namespace fs = std::filesystem;

using machine::capture;
using machine::docker;
using machine::engine_socket;
using machine::test_image;

// A node state directory on the test Engine whose node's containers are
// removed with it.
class EngineStateDir : public StateDir {
 public:
  using StateDir::StateDir;
  ~EngineStateDir() { remove_containers(node()); }

  static void remove_containers(const core::Uuid& node) { machine::remove_node_containers(node); }

  // The ids of the containers carrying this node's label.
  std::vector<std::string> containers() const {
    std::vector<std::string> out;
    std::string text = capture(docker() + "ps -aq --no-trunc --filter label=io.zelk.node=" + node().str());
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      if (j > i) out.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
};

inline Entry busybox_entry(const core::Uuid& id, std::vector<std::string> args) {
  Entry e;
  e.instance.instance_id = id;
  e.instance.name = "lifecycle";
  e.instance.revision = 1;
  e.instance.state = InstanceState::Stopped;
  e.instance.config.image = test_image();
  e.instance.config.args = std::move(args);
  // This machine's Engine may run without a bridge network.
  e.instance.config.network_mode = NetworkMode::Host;
  return e;
}

// docker inspect of one container as JSON.
inline core::json::Value inspect_json(const std::string& id) {
  auto parsed = core::json::parse_value(capture(docker() + "inspect " + id));
  if (!parsed || !parsed->is_array() || parsed->empty()) return core::json::Value();
  return (*parsed)[0];
}

// How many events `action` the Engine reports for `filter` (a docker events
// filter such as "container=ID") since `since` (unix seconds).
inline int engine_events(const std::string& filter, const std::string& action, long since) {
  const std::string text = capture(docker() + "events --since " + std::to_string(since) + " --until " +
                                   std::to_string(::time(nullptr) + 1) + " --filter " + filter +
                                   " --filter event=" + action + " --format '{{.Action}}'");
  int n = 0;
  for (std::size_t i = text.find(action); i != std::string::npos; i = text.find(action, i + 1)) ++n;
  return n;
}

// How many start events the Engine reports for the container since `since` (unix seconds).
inline int start_events(const std::string& id, long since) { return engine_events("container=" + id, "start", since); }

}  // namespace vantreel::testing
