// A node state directory with a worker context on the configured Engine
// socket, and a runtime to drive the supervisor's coroutines.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/async.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/ledger.hpp"
#include "vantreel/state/store.hpp"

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

inline std::string engine_socket() {
  const char* env = std::getenv("ZELK_ENGINE_SOCKET");
  return env != nullptr ? env : "/var/run/docker.sock";
}

class StateDir {
 public:
  StateDir() {
    runtime();
    std::string templ = (fs::temp_directory_path() / "vantreel-supervisor-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
    ::chmod(path_.c_str(), 0700);
    {
      std::ofstream(path_ / "node-identity.json") << R"({"nodeId":")" << node_.str() << R"("})";
    }
    ::chmod((path_ / "node-identity.json").c_str(), 0600);
    auto context = open_docker_context(path_, Settings{engine_socket()});
    EXPECT_TRUE(context);
    context_ = *context;
  }
  ~StateDir() {
    context_.reset();
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::shared_ptr<DockerContext>& context() { return context_; }
  void save(const Data& data) {
    auto lock = acquire_operations_lock(context_->paths);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_state(*lock, data));
  }
  Data load() { return load_state(context_->paths.data_dir).value(); }

 private:
  fs::path path_;
  core::Uuid node_ = core::Uuid::v4();
  std::shared_ptr<DockerContext> context_;
};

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
