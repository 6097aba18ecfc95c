// The accept loop and the connection service of the running executor.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quillet::testing {
namespace {

using nlohmann::json;

// Runs a real executor process for each test and talks to it over its Unix socket. The fixture
// creates the data directory, the listening socket and the process in that order, and tests open
// connections through peer(). They cover who is served, which generation a request must carry, how
// bad frames and too many connections are turned away, and how shutdown and a stalled reader are
// handled. Most end by asking for the generation on a new connection, which shows that the
// executor survived.
const json kBareGeneration = {{"Generation", json::object()}};
const json kStale = {{"Err", {{"kind", "PermissionDenied"}, {"message", "invalid or stale authorization generation"}}}};

class ServerTest : public ::testing::Test {
 protected:
  // The order matters: the listener lives in the scratch work directory, and the executor is given
  // the listener's descriptor at launch. Waiting at the end keeps tests from racing the start-up.
  void SetUp() override {
    data_.emplace();
    listener_.emplace(make_unix_listener(data_->work_dir()));
    LaunchOptions options;
    options.root_dir = data_->root_dir();
    options.args = default_arguments(*data_);
    options.activation_fd = listener_->fd;
    executor_.emplace(options);
    wait_until_serving(listener_->path);
  }
  void TearDown() override {
    // Reverse order of SetUp, so the process is gone before its socket and directories are.
    executor_.reset();
    listener_.reset();
    data_.reset();
  }
  // Each call opens a new connection under the one account that is served.
  Client peer() { return Client::connect_as(listener_->path, kPeerUid); }

  // Optionals, because SetUp has to build these in steps and TearDown has to destroy them in a
  // chosen order.
  std::optional<ScratchData> data_;
  std::optional<Listener> listener_;
  std::optional<Executor> executor_;
};

TEST_F(ServerTest, GenerationRule) {
  auto client = peer();
  EXPECT_EQ(client.call(kBareGeneration), (json{{"Ok", kGeneration}}));
  // A bare request other than Generation is refused, and the connection stays usable.
  EXPECT_EQ(client.call({{"Stat", {{"path", ""}}}}), kStale);
  EXPECT_EQ(client.call("Commit"), kStale);
  // The same UUID in another text form is another generation.
  for (const char* other : {"0F6C2D4E-8A1B-4C3D-9E5F-7A8B9C0D1E2F", "0f6c2d4e8a1b4c3d9e5f7a8b9c0d1e2f",
                            "{0f6c2d4e-8a1b-4c3d-9e5f-7a8b9c0d1e2f}", ""}) {
    SCOPED_TRACE(other);
    // The generation is compared as text, so upper case, missing hyphens, braces and an empty
    // string all count as stale.
    EXPECT_EQ(client.call({{"generation", other}, {"request", {{"DirectoryBindingVersion", json::object()}}}}), kStale);
  }
  EXPECT_EQ(client.scoped({{"DirectoryBindingVersion", json::object()}}), (json{{"Ok", "1"}}));
  EXPECT_EQ(client.scoped({{"InstanceVersion", json::array()}}), (json{{"Ok", "1"}}));
  // The array form of a scoped call.
  EXPECT_EQ(client.call(json::array({kGeneration, {{"InstanceVersion", json::object()}}})), (json{{"Ok", "1"}}));
}

TEST_F(ServerTest, BadFramesEndTheConnectionWithoutReply) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The explicit length 4 keeps the NUL bytes of each header. The last header says 0x0c, 12, which
  // is "Generation" with its quotes: valid JSON and a correct length, but not a valid call.
  const Case cases[] = {
      {"zero length", std::string("\0\0\0\0", 4)},
      {"over the limit", std::string("\0\x40\0\x01", 4)},
      {"not JSON", std::string("\0\0\0\x03", 4) + "{{{"},
      {"no call shape", std::string("\0\0\0\x0c", 4) + "\"Generation\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = peer();
    client.send_raw(c.bytes);
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(peer().call(kBareGeneration), (json{{"Ok", kGeneration}}));
}

TEST_F(ServerTest, OnlyThePeerAccountIsServed) {
  // Account 0 is in the list to show that root gets no exception.
  for (std::uint32_t uid : {kOtherUid, kRunUid, 0u}) {
    SCOPED_TRACE(uid);
    auto client = Client::connect_as(listener_->path, uid);
    // The request is never answered: the socket is closed without a byte.
    client.send(kBareGeneration);
    EXPECT_EQ(client.receive_body(), std::nullopt);
  }
  EXPECT_EQ(peer().call(kBareGeneration), (json{{"Ok", kGeneration}}));
}

TEST_F(ServerTest, AtMostSixtyFourConnections) {
  std::vector<Client> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(peer());
    // Waiting for the reply proves that this connection was admitted before the next one is
    // opened.
    ASSERT_EQ(open.back().call(kBareGeneration), (json{{"Ok", kGeneration}})) << i;
  }
  auto refused = peer();
  refused.send(kBareGeneration);
  EXPECT_EQ(refused.receive_body(), std::nullopt);

  open.front().close();
  // The closed connection's place is freed once its thread has ended.
  bool admitted = false;
  // Allows at least two seconds of pauses, 200 times 10 ms. Every attempt needs a new connection,
  // since a refused one is closed for good.
  for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
    auto next = peer();
    next.send(kBareGeneration);
    admitted = next.receive_body().has_value();
    if (!admitted) ::usleep(10000);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ServerTest, SigtermReleasesIdleConnections) {
  std::vector<Client> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(peer());
    ASSERT_EQ(idle.back().call(kBareGeneration), (json{{"Ok", kGeneration}}));
  }
  auto silent = peer();  // never sends anything
  // Admitted once its connection thread runs: one thread per connection.
  auto threads = [&] { return std::distance(std::filesystem::directory_iterator(
                                                fmt::format("/proc/{}/task", executor_->pid())),
                                            std::filesystem::directory_iterator{}); };
  // The silent client gets no reply that would show its admission, so the thread count is polled
  // instead, for about two seconds at least.
  for (int i = 0; i < 1000 && threads() < 5; ++i) ::usleep(2000);
  // Three idle connections, the silent one and the main thread make five.
  ASSERT_EQ(threads(), 5);
  executor_->signal(SIGTERM);
  // The connection threads are waiting for input from clients that stay open, so a timely exit
  // with 0 means that shutdown woke them.
  EXPECT_EQ(executor_->wait(std::chrono::seconds(10)), 0);
  for (auto& client : idle) EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_EQ(executor_->error_output(), "");
}

TEST_F(ServerTest, APeerThatStopsReadingIsDroppedAfterTheSendTimeout) {
  auto client = peer();
  const int kRequests = 40000;  // replies far beyond both socket buffers
  std::string frames;
  std::string body = kBareGeneration.dump();
  for (int i = 0; i < kRequests; ++i) {
    // The body has 17 bytes, so its length fits in the last header byte and the other three are
    // zero.
    frames += std::string{0, 0, 0, static_cast<char>(body.size())} + body;
  }
  std::atomic<bool> writer_done{false};
  // Sends from its own thread because, with nobody reading replies, the executor stalls in its
  // send, stops taking requests, and this send blocks as well.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < frames.size()) {
      // MSG_NOSIGNAL turns a connection closed by the executor into an error return, where SIGPIPE
      // would end the test process.
      ssize_t n = ::send(client.fd(), frames.data() + done, frames.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the executor gave up on us
      done += static_cast<std::size_t>(n);
    }
    writer_done = true;
  });
  auto started = std::chrono::steady_clock::now();
  // Read nothing until the executor must have hit its send time-out.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Counts the replies that were already buffered, up to the end of the stream.
  int replies = 0;
  while (client.receive_body()) ++replies;
  writer.join();
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // Fewer replies than requests shows that the connection was cut and not served to the end.
  EXPECT_LT(replies, kRequests);
  EXPECT_TRUE(writer_done);
  // The executor itself carries on.
  EXPECT_EQ(peer().call(kBareGeneration), (json{{"Ok", kGeneration}}));
}

}  // namespace
}  // namespace quillet::testing
