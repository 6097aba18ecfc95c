// A Unix socket in front of the test Engine's, for process tests that need
// the Engine to misbehave at one exact point of a run. Every connection is
// passed through both ways (an end is passed on as a half-close); the line
// of each request on it decides what else happens to the connection:
//
//  - held: a request whose line matches the pattern given to hold(), or a
//    container start while hold_container_starts(true), is read and never
//    forwarded nor answered (the Engine never sees it), nor anything after
//    it, until the client goes away; wait_held() waits for one;
//  - delayed: a request whose line matches the pattern given to delay() is
//    read whole (its Content-Length body included) and kept instead of
//    being forwarded; the client gets no answer. release_delayed() sends
//    each kept request to the Engine on a connection of its own, after the
//    client may long have given up (a slow Engine catching up);
//  - a container create after lose_create_replies() reaches the Engine, and
//    the connection is closed when the reply arrives (the create happened,
//    its reply is lost);
//  - cut_attach_connections() closes both ends of the attach connections
//    open at that moment.
//
//   vantreel::testing::EngineProxy proxy(machine::engine_socket());
//   machine::write_private(provider.config_file(), Value{{"socketPath", proxy.path().string()}}.dump());
//   proxy.hold(R"(^POST /v[0-9.]+/containers/create\?)");
//   ... start the run ...
//   ASSERT_TRUE(proxy.wait_held(5s));
//
// Without a path the socket is engine.sock in a private directory of its
// own, removed at the end. The destructor closes every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vantreel::testing {

class EngineProxy {
 public:
  explicit EngineProxy(std::string engine_socket, std::filesystem::path path = {});
  ~EngineProxy();
  EngineProxy(const EngineProxy&) = delete;
  EngineProxy& operator=(const EngineProxy&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Requests whose request line matches `pattern` (ECMAScript) are held from
  // now on; "" holds nothing. Connections held already stay held.
  void hold(const std::string& pattern);
  // While set, container starts are held as well.
  void hold_container_starts(bool hold) { hold_starts_ = hold; }
  // Forgets the requests held so far (for wait_held).
  void clear_held();
  // Waits until a request was held; the first one's request line.
  std::optional<std::string> wait_held(std::chrono::milliseconds timeout);

  // Requests whose request line matches `pattern` are kept back from now
  // on; "" delays nothing.
  void delay(const std::string& pattern);
  // Waits until a request was kept back whole.
  bool wait_delayed(std::chrono::milliseconds timeout);
  // Sends every request kept back so far to the Engine, each on a new
  // connection, and waits (up to `timeout` each) for the first bytes of its
  // reply, which are dropped. How many were answered.
  int release_delayed(std::chrono::milliseconds timeout);

  // From now on the reply to a container create is lost.
  void lose_create_replies() { lose_create_replies_ = true; }
  // Closes both ends of every open attach connection; how many were cut.
  int cut_attach_connections();

 private:
  struct Link {
    int client = -1;
    int engine = -1;
    bool attach = false;
    bool cut = false;
    std::thread thread;
  };
  class Requests;
  void accept_loop();
  void serve(Link& link);
  bool ending(const Link& link);
  void close_link(Link& link);
  // Whether a request is held (and noted for wait_held).
  bool take_held(const std::string& line);
  void mark_attach(Link& link);
  // Sets a pattern slot ("" clears it).
  void set_pattern(std::optional<std::regex>& slot, const std::string& pattern);
  bool take_delayed(const std::string& line);
  void keep_delayed(std::string request);

  std::string engine_socket_;
  std::filesystem::path dir_;  // the private directory, if any
  std::filesystem::path path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hold_starts_{false};
  std::atomic<bool> lose_create_replies_{false};
  std::mutex mutex_;
  std::condition_variable held_cv_;
  std::optional<std::regex> hold_;
  std::vector<std::string> held_;
  std::optional<std::regex> delay_;
  std::vector<std::string> delayed_;
  std::list<Link> links_;
  std::thread acceptor_;
};

}  // namespace vantreel::testing
