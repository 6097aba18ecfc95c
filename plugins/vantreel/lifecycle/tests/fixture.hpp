// A node state directory with a worker context on the real Engine, a ledger
// holding one instance of the busybox test image, and helpers that look at
// the Engine through the docker command. Every container made through the
// fixture carries the fixture's own node id (io.zelk.node), by which it is
// removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json_events.hpp"
#include "core/json_read.hpp"
#include "ombrel/async.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/provider.hpp"

namespace vantreel::testing {

namespace fs = std::filesystem;

inline ombrel::Runtime& runtime() {
  static ombrel::Runtime rt(2, 2);
  return rt;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime().workers(), std::move(task), boost::asio::use_future).get();
}

using machine::capture;
using machine::docker;
using machine::engine_socket;
using machine::test_image;

class EngineStateDir {
 public:
  EngineStateDir() {
    std::string templ = (fs::temp_directory_path() / "vantreel-lifecycle-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
    ::chmod(path_.c_str(), 0700);
    {
      std::ofstream(path_ / "node-identity.json") << R"({"nodeId":")" << node_.str() << R"("})";
    }
    ::chmod((path_ / "node-identity.json").c_str(), 0600);
    auto context = open_docker_context(path_, Settings{engine_socket()});
    EXPECT_TRUE(context) << (context ? "" : context.error().full_text());
    context_ = *context;
  }
  ~EngineStateDir() {
    context_.reset();
    remove_containers(node_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  static void remove_containers(const core::Uuid& node) { machine::remove_node_containers(node); }

  const fs::path& path() const { return path_; }
  const core::Uuid& node() const { return node_; }
  std::shared_ptr<DockerContext>& context() { return context_; }

  void save(const Data& data) {
    auto lock = acquire_operations_lock(context_->paths);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_state(*lock, data));
  }
  Data load() { return load_state(context_->paths.data_dir).value(); }

  // The ids of the containers carrying this node's label.
  std::vector<std::string> containers() const {
    std::vector<std::string> out;
    std::string text = capture(docker() + "ps -aq --no-trunc --filter label=io.zelk.node=" + node_.str());
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      if (j > i) out.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

 private:
  fs::path path_;
  core::Uuid node_ = core::Uuid::v4();
  std::shared_ptr<DockerContext> context_;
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

// How many start events the Engine reports for the container since `since` (unix seconds).
inline int start_events(const std::string& id, long since) {
  const std::string text = capture(docker() + "events --since " + std::to_string(since) + " --until " +
                                   std::to_string(::time(nullptr) + 1) + " --filter container=" + id +
                                   " --filter event=start --format '{{.Action}}'");
  int n = 0;
  for (std::size_t i = text.find("start"); i != std::string::npos; i = text.find("start", i + 1)) ++n;
  return n;
}

}  // namespace vantreel::testing
