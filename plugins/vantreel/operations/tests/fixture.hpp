// A node state directory with a worker context, hand-written ledgers, and a
// runtime to drive the coroutines of the ledger code.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StateDir {
 public:
  explicit StateDir(const std::string& socket = "/var/run/docker.sock") {
    std::string templ = (fs::temp_directory_path() / "vantreel-ops-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
    ::chmod(path_.c_str(), 0700);
    {
      std::ofstream(path_ / "node-identity.json") << R"({"nodeId":")" << node_.str() << R"("})";
    }
    ::chmod((path_ / "node-identity.json").c_str(), 0600);
    auto context = open_docker_context(path_, Settings{socket});
    EXPECT_TRUE(context) << (context ? "" : context.error().full_text());
    context_ = *context;
  }
  ~StateDir() {
    context_.reset();
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  const fs::path& path() const { return path_; }
  const core::Uuid& node() const { return node_; }
  std::shared_ptr<DockerContext>& context() { return context_; }
  fs::path state_file() const { return context_->paths.data_dir / "state.json"; }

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
