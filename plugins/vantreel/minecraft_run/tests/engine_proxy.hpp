// A Unix socket in front of the Engine's that passes every connection
// through, and can cut the attach connections it has seen, lose the
// replies of container creates or hold back container starts.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantreel::testing {

class EngineProxy {
 public:
  EngineProxy(std::filesystem::path path, std::string engine_socket);
  ~EngineProxy();
  EngineProxy(const EngineProxy&) = delete;
  EngineProxy& operator=(const EngineProxy&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Closes both ends of every connection whose request was an attach; the
  // number of connections cut.
  int cut_attach_connections();
  // From now on a connection that sends a container create is closed when
  // the Engine's reply arrives (the create happened, its reply is lost).
  void lose_create_replies() { lose_create_replies_ = true; }
  // While set, a container start request is swallowed: never forwarded,
  // never answered.
  void hold_container_starts(bool hold) { hold_starts_ = hold; }

 private:
  struct Link {
    int client = -1;
    int engine = -1;
    bool attach = false;
    bool cut = false;
  };
  void accept_loop();
  void pump(std::size_t index);

  std::filesystem::path path_;
  std::string engine_socket_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lose_create_replies_{false};
  std::atomic<bool> hold_starts_{false};
  std::mutex mutex_;
  std::vector<Link> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vantreel::testing
