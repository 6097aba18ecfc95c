// The read-only attach and event anchor on a real stopped container, and
// the output read from that attach while the start request is in flight.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "start_anchor.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"

namespace vantreel::lifecycle {

using terminal::StartupBuffer;
using terminal::read_attach_startup_chunk;
using terminal::with_startup_reader;

namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Anchored {
  bool anchored = false;
  std::uint64_t since = 0, attach_time = 0, after = 0;
  bool attach_kept = false;  // after the reader's race with the start ended
  std::string early;
};

// Creates a container as the provider does (TTY, open stdin, not once),
// anchors, starts and reads.
boost::asio::awaitable<Anchored> anchor_then_start(core::Uuid node) {
  Anchored out;
  auto client = engine::new_engine_client(engine_socket()).value();
  auto probed = co_await engine::probe_engine_identity(client);
  if (!probed) co_return out;
  engine::CreateBody body;
  body.image = test_image();
  body.cmd = {"sh", "-c", "echo early-output; sleep 5"};
  body.tty = true;
  body.open_stdin = true;
  body.labels["io.zelk.node"] = node.str();
  body.host_config.host_network = true;
  const std::string name = "zelk-anchor-test-" + core::Uuid::v4().str();
  std::string bytes = engine::write_create_body(body).value();
  auto created = co_await engine::create_container(client, name, std::move(bytes));
  if (!created) co_return out;
  const std::string id = created->id;
  auto before = co_await engine::inspect_container(client, id);
  if (!before) co_return out;
  auto anchor = co_await open_start_anchors_within(*before, client);
  if (!anchor) co_return out;
  out.anchored = true;
  out.since = anchor->since;
  out.attach_time = anchor->attach_time;
  out.after = anchor->after;
  if (!anchor->attach) co_return out;
  StartupBuffer buffer(std::move(*anchor->attach));
  auto start = engine::start_container(client, id);
  auto started = co_await with_startup_reader(buffer, std::move(start));
  if (!started) co_return out;
  // The reader step the start's end cancelled gave the attach back.
  out.attach_kept = buffer.attach.has_value();
  // Then read on until the container's short output has arrived.
  for (int i = 0; i < 50 && buffer.attach; ++i) {
    if (buffer.view().find("early-output") != std::string_view::npos) break;
    co_await read_attach_startup_chunk(buffer);
  }
  out.early = std::string(buffer.view());
  co_return out;
}

TEST(StartAnchorOnEngine, TheOneAttachEventAnchorsAndEarlyOutputIsKept) {
  EngineStateDir dir;
  Anchored got = run(anchor_then_start(dir.node()));
  ASSERT_TRUE(got.anchored);
  EXPECT_LT(got.since, got.attach_time);
  EXPECT_LT(got.attach_time, got.after);
  EXPECT_TRUE(got.attach_kept);
  EXPECT_NE(got.early.find("early-output"), std::string::npos) << got.early;
}

TEST(StartAnchorOnEngine, ARunningContainerGivesNoAnchor) {
  EngineStateDir dir;
  const std::string created = capture(docker() + "run -d -t -i --network host --label io.zelk.node=" +
                                      dir.node().str() + " " + test_image() + " sleep 30");
  ASSERT_GE(created.size(), 64u) << created;
  const std::string id = created.substr(0, 64);
  auto probe_and_anchor = [](std::string cid) -> boost::asio::awaitable<bool> {
    auto client = engine::new_engine_client(engine_socket()).value();
    auto probed = co_await engine::probe_engine_identity(client);
    if (!probed) co_return true;
    auto before = co_await engine::inspect_container(client, cid);
    if (!before) co_return true;
    auto anchor = co_await open_start_anchors_within(*before, client);
    co_return anchor.has_value();
  };
  EXPECT_FALSE(run(probe_and_anchor(id)));
}

}  // namespace
}  // namespace vantreel::lifecycle
