// The running executor under a small descriptor limit (soft and hard, so the
// start-up cannot raise it): a peer must neither end the service nor make
// it leave staged trees behind.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "files_fixture.hpp"

namespace quillet::testing {
namespace {

class DescriptorsTest : public FilesTest {
 protected:
  void start_with_limit(std::uint64_t limit) {
    auto options = launch_options();
    options.descriptor_limit = limit;
    executor_.emplace(options);
    wait_until_serving(listener_->path);
  }
  // Waits up to 20 s for the staging directory to be empty.
  bool staging_empties() {
    for (int i = 0; i < 2000; ++i) {
      if (staging_names().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void expect_serving() {
    ASSERT_FALSE(executor_->wait(std::chrono::milliseconds(0)).has_value()) << executor_->error_output();
    auto client = peer();
    EXPECT_EQ(ok_value(client.scoped({{"Stat", {{"path", ""}}}}))["kind"], "directory");
  }
};

// Four connections that each staged a tree 127 levels deep, with many
// directories at the bottom so that each spends a while there, go away at
// once; every tree is emptied and removed by its connection's end.
TEST_F(DescriptorsTest, DeepStagedTreesOfDroppedConnectionsAreRemoved) {
  start_with_limit(1024);
  constexpr int kDepth = 126;
  constexpr int kWidth = 300;
  std::vector<Client> clients;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(peer());
    auto& client = clients.back();
    ASSERT_EQ(ok_value(client.scoped({{"BeginDirectory", {{"path", fmt::format("t{}", c)}}}})), nullptr);
    std::string path;
    for (int level = 0; level < kDepth; ++level) {
      path += level == 0 ? "d" : "/d";
      ASSERT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", path}}}})), nullptr) << level;
    }
    for (int i = 0; i < kWidth; ++i) {
      ASSERT_EQ(ok_value(client.scoped({{"StageMkdir", {{"path", fmt::format("{}/e{}", path, i)}}}})), nullptr);
    }
    ASSERT_EQ(ok_value(client.scoped({{"StageBeginWrite", {{"path", path + "/f"}}}})), nullptr);
    ASSERT_EQ(ok_value(client.scoped("Commit"))["name"], "f");
  }
  ASSERT_EQ(staging_names().size(), 4u);
  for (auto& client : clients) client.close();
  EXPECT_TRUE(staging_empties()) << staging_names().size() << " staged trees left";
  expect_serving();
}

// Many connections at once each try to stage a tree deeper than can be
// removed; what they made goes away with them.
TEST_F(DescriptorsTest, DeepTreesOfManyConnectionsLeaveNothingStaged) {
  start_with_limit(1024);
  constexpr int kConnections = 24;
  std::vector<Client> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(peer());
    ASSERT_EQ(ok_value(clients.back().scoped({{"BeginDirectory", {{"path", fmt::format("t{}", c)}}}})), nullptr);
  }
  std::string path;
  for (int depth = 1; depth <= 200; ++depth) {
    path += depth == 1 ? "d" : "/d";
    for (auto& client : clients) {
      auto reply = client.scoped({{"StageMkdir", {{"path", path}}}});
      if (depth <= 128) {
        ASSERT_EQ(ok_value(reply), nullptr) << depth;
      } else {
        ASSERT_EQ(error_text(reply), "InvalidInput: staging directory depth exceeded") << depth;
      }
    }
  }
  ASSERT_EQ(staging_names().size(), static_cast<std::size_t>(kConnections));
  for (auto& client : clients) client.close();
  EXPECT_TRUE(staging_empties()) << staging_names().size() << " staged trees left";
  expect_serving();
}

// More connections than the descriptors allow, each beginning a directory
// transaction: the executor runs out of descriptors in accepting, in
// serving and in requests, and keeps serving once the peer lets go.
TEST_F(DescriptorsTest, RunningOutOfDescriptorsDoesNotEndTheService) {
  start_with_limit(64);
  std::vector<Client> clients;
  for (int c = 0; c < 24; ++c) {
    clients.push_back(peer());
    // Sent without waiting: a connection may not be accepted yet.
    json begin = {{"BeginDirectory", {{"path", fmt::format("t{}", c)}}}};
    clients.back().send(json{{"generation", kGeneration}, {"request", begin}});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_FALSE(executor_->wait(std::chrono::milliseconds(0)).has_value()) << executor_->error_output();
  for (auto& client : clients) client.close();
  // Accepted after every connection still waiting, so all of them have run
  // once this is answered.
  expect_serving();
  EXPECT_TRUE(staging_empties());
}

}  // namespace
}  // namespace quillet::testing
