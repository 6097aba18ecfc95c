// The relay over a real helper container's attach stream.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge_fixture.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/transport/request.hpp"
#include "vantreel/helper_control/relay.hpp"
#include "vantreel_testing/env.hpp"

namespace vantreel::helper_control {
namespace {

using vantreel::testing::CallerBridge;
using ombrel::Async;
using ombrel::Value;


// Either end is set or failure holds the error text. took covers the relay alone and stays zero
// when an earlier step failed.
struct Relayed {
  std::optional<RelayEnd> end;
  std::string failure;
  std::chrono::steady_clock::duration took{};
};

class RelayOnTheEngine : public ::testing::Test {
 protected:
  // Needed even after a passing test: the cancel case leaves its "sleep 30" container running, and
  // rm -f removes it in that state.
  void TearDown() override {
    const std::string cmd = "docker ps -aq --filter label=io.zelk.test.run=" + run_label_ +
                            " | xargs -r docker rm -f >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }

  // Creates a TTY helper running `script`, attaches, starts it and relays
  // its stream to the bridge's caller.
  Relayed relay(const std::string& script, bool interactive) {
    // The steps run as one coroutine on the bridge's runner. Capturing by reference works because
    // run() returns only with the finished result.
    return bridge_.run<Relayed>([&]() -> Async<Relayed> {
      Relayed out;
      auto client = engine::new_engine_client(vantreel::testing::machine::engine_socket()).value();
      auto probed = co_await engine::probe_engine_identity(client);
      if (!probed) {
        out.failure = engine::to_string(probed.error());
        co_return out;
      }
      engine::HelperCreateBody body;
      body.image = vantreel::testing::machine::test_image();
      body.entrypoint = "/bin/sh";
      body.cmd = {"-c", script};
      body.env = {"HOME=/", "USER=root", "LANG=C.UTF-8"};
      body.working_dir = "/";
      body.tty = true;
      // Standard input is opened only for a login helper. With stdin_once the Engine closes it
      // when the first attached client goes away, so a waiting read ends as well.
      body.open_stdin = interactive;
      body.stdin_once = interactive;
      body.labels["io.zelk.test.run"] = run_label_;
      body.host_config.log_config.type = "none";
      engine::EngineRequest create;
      create.method = engine::Method::Post;
      create.target = engine::versioned_path(client, "/containers/create").value();
      create.body = engine::write_helper_create_body(body).value();
      create.expected_status = 201;
      auto reply = co_await engine::send_engine_request(client, create);
      if (!reply) {
        out.failure = engine::to_string(reply.error());
        co_return out;
      }
      const std::string id = engine::read_created(reply->body).value().id;
      // Attaching comes before the start. The log driver is "none", so output printed before the
      // stream was attached could not be fetched later.
      auto attached = co_await engine::attach_container(client, id, interactive);
      if (!attached) {
        out.failure = engine::to_string(attached.error());
        co_return out;
      }
      auto started = co_await engine::start_container(client, id);
      if (!started) {
        out.failure = engine::to_string(started.error());
        co_return out;
      }
      const auto from = std::chrono::steady_clock::now();
      // The attached stream is handed over to the relay and is not used here again.
      auto ended = co_await relay_helper_stream(bridge_.stream, std::move(*attached), interactive);
      out.took = std::chrono::steady_clock::now() - from;
      if (ended) {
        out.end = *ended;
      } else {
        out.failure = ended.error().alternate();
      }
      co_return out;
    });
  }

  CallerBridge bridge_;
  std::string run_label_ = "helper-relay-" + core::Uuid::v4().simple();
};

TEST_F(RelayOnTheEngine, LongOutputArrivesInOrderInBoundedPackets) {
  const Relayed out = relay("i=0; while [ $i -lt 600 ]; do echo line-$i-0123456789abcdefghijklmnopqrstuvwxyz; i=$((i+1)); done",
                            false);
  ASSERT_TRUE(out.end) << out.failure;
  EXPECT_EQ(*out.end, RelayEnd::OutputEnded);
  std::vector<std::size_t> sizes;
  const std::string output = bridge_.data_sent(&sizes);
  for (std::size_t size : sizes) EXPECT_LE(size, kRelayChunk);
  std::size_t at = 0;
  for (int i = 0; i < 600; ++i) {
    // The script prints a bare line feed; the terminal turns it into CR LF.
    const std::string line = "line-" + std::to_string(i) + "-0123456789abcdefghijklmnopqrstuvwxyz\r\n";
    const std::size_t found = output.find(line, at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found + line.size();
  }
}

TEST_F(RelayOnTheEngine, AnAnswerReachesTheLoginHelpersInput) {
  // Queued before the relay starts, so the answer is already waiting when the helper asks for it.
  bridge_.caller_data("123456\n");
  const Relayed out = relay("printf 'code:'; read answer; echo \"got:$answer\"", true);
  ASSERT_TRUE(out.end) << out.failure;
  EXPECT_EQ(*out.end, RelayEnd::OutputEnded);
  // The terminal may echo the typed digits, so the digits alone prove nothing. The "got:" prefix
  // comes from the script, after its read returned.
  EXPECT_NE(bridge_.data_sent().find("got:123456"), std::string::npos) << bridge_.data_sent();
}

TEST_F(RelayOnTheEngine, CancelEndsTheRelayWhileTheHelperRuns) {
  bridge_.caller_event(Value{{"type", "cancel"}});
  const Relayed out = relay("sleep 30", false);
  ASSERT_TRUE(out.end) << out.failure;
  EXPECT_EQ(*out.end, RelayEnd::CancelRequested);
  // Well below the script's 30 seconds, so the relay cannot have ended because the helper did.
  EXPECT_LT(out.took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vantreel::helper_control
