// A container made through the real Engine API as the lifecycle makes an
// instance's container: the owner labels, a TTY with open standard input,
// limits in HostConfig, started. Every container carries the label
// io.zelk.test.run with the value of this test process and is removed at the
// end by that label.
#pragma once

#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "ombrel_testing/runtime.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel_testing/env.hpp"

namespace vantreel::testing {

using vantreel::testing::machine::engine_socket;

using vantreel::testing::machine::test_image;

inline constexpr const char* kRunLabel = "io.zelk.test.run";

inline const std::string& run_label_value() {
  static const std::string value = "resources-" + core::Uuid::v4().str();
  return value;
}

inline void remove_test_containers() {
  const std::string command = std::string("docker ps -aq --filter label=") + kRunLabel + "=" + run_label_value() +
                              " | xargs -r docker rm -f >/dev/null 2>&1";
  (void)std::system(command.c_str());
}

// Runs a coroutine to its end on an io_context of its own.
template <class T>
T run_awaitable(boost::asio::awaitable<T> routine) {
  // The ledger's file work needs the runtime's blocking pool.
  return ombrel::testing::run_async(std::move(routine));
}

struct StartedContainer {
  std::string engine_id;
  std::string id;
  std::string started_at;  // normalised
  engine::HostLimits limits;
};

inline constexpr std::int64_t kNanoCpus = 1'500'000'000;
inline constexpr std::int64_t kMemory = 268'435'456;
inline constexpr std::int64_t kPidsLimit = 64;

// Creates and starts the instance's container with the owner labels of
// (node, instance, nonce, digest) and the three limits.
inline std::optional<StartedContainer> start_owned_container(const core::Uuid& node, const core::Uuid& instance,
                                                             const core::Uuid& nonce, const std::string& digest) {
  return run_awaitable([&]() -> boost::asio::awaitable<std::optional<StartedContainer>> {
    auto client = engine::new_engine_client(engine_socket()).value();
    auto probed = co_await engine::probe_engine_identity(client);
    EXPECT_TRUE(probed) << (probed ? "" : engine::to_string(probed.error()));
    if (!probed) co_return std::nullopt;
    engine::CreateBody body;
    body.image = test_image();
    body.cmd = {"sh", "-c", "while true; do sleep 1; done"};
    body.tty = true;
    body.open_stdin = true;
    body.stdin_once = false;
    body.labels = engine::build_owner_labels(node, instance, nonce, digest);
    body.labels[kRunLabel] = run_label_value();
    // This machine's Engine may run without a bridge network.
    body.host_config.host_network = true;
    body.host_config.nano_cpus = kNanoCpus;
    body.host_config.memory = kMemory;
    body.host_config.pids_limit = kPidsLimit;
    auto encoded = engine::write_create_body(body);
    EXPECT_TRUE(encoded);
    if (!encoded) co_return std::nullopt;
    engine::EngineRequest create;
    create.method = engine::Method::Post;
    create.target = engine::versioned_path(client, "/containers/create").value();
    create.body = *encoded;
    create.expected_status = 201;
    auto reply = co_await engine::send_engine_request(client, create);
    EXPECT_TRUE(reply) << (reply ? "" : engine::to_string(reply.error()));
    if (!reply) co_return std::nullopt;
    auto created = engine::read_created(reply->body);
    EXPECT_TRUE(created);
    if (!created) co_return std::nullopt;
    auto started = co_await engine::start_container(client, created->id);
    EXPECT_TRUE(started) << (started ? "" : engine::to_string(started.error()));
    if (!started) co_return std::nullopt;
    auto inspected = co_await engine::inspect_container(client, created->id);
    EXPECT_TRUE(inspected && inspected->state.running);
    if (!inspected) co_return std::nullopt;
    auto started_at = reconcile::parse_started_at(inspected->state.started_at);
    EXPECT_TRUE(started_at && *started_at);
    if (!started_at || !*started_at) co_return std::nullopt;
    co_return StartedContainer{probed->engine_id, created->id, **started_at, inspected->limits};
  }());
}

// Runs `command` with the container id appended (docker CLI).
inline int docker(const std::string& command, const std::string& id) {
  return std::system(("docker " + command + " " + id + " >/dev/null 2>&1").c_str());
}

}  // namespace vantreel::testing
