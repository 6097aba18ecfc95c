// Busybox TTY containers on the real Engine for the capture tests and their
// helper program. Every container carries io.zelk.test=terminal-capture and
// the run label given by the caller, by which it is removed.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/async.hpp"
#include "vantreel/engine/attach.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/transport/request.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel_testing/env.hpp"

namespace vantreel::testing {

using vantreel::testing::machine::engine_socket;
using vantreel::testing::machine::test_image;

inline ombrel::Async<engine::EngineClient> probed_client() {
  auto client = engine::new_engine_client(engine_socket()).value();
  auto probed = co_await engine::probe_engine_identity(client);
  if (!probed) throw std::runtime_error(engine::to_string(probed.error()));
  co_return client;
}

// Creates (does not start) a TTY container running `script` under sh.
inline ombrel::Async<std::string> create_tty_container(const engine::EngineClient& client, std::string script,
                                                       std::string run_label) {
  engine::CreateBody body;
  body.image = test_image();
  body.cmd = {"sh", "-c", std::move(script)};
  body.tty = true;
  body.open_stdin = true;
  body.labels["io.zelk.test"] = "terminal-capture";
  body.labels["io.zelk.test.run"] = std::move(run_label);
  body.host_config.host_network = true;
  engine::EngineRequest create;
  create.method = engine::Method::Post;
  create.target = engine::versioned_path(client, "/containers/create").value();
  create.body = engine::write_create_body(body).value();
  create.expected_status = 201;
  auto reply = co_await engine::send_engine_request(client, create);
  if (!reply) throw std::runtime_error(engine::to_string(reply.error()));
  co_return engine::read_created(reply->body).value().id;
}

// The run view of a container as the ledger would record it.
inline ombrel::Async<Run> run_view(const engine::EngineClient& client, std::string id, core::Uuid run_id) {
  auto inspected = co_await engine::inspect_container(client, id);
  if (!inspected) throw std::runtime_error(engine::to_string(inspected.error()));
  Run run;
  run.run_id = run_id;
  run.container_id = id;
  run.started_at = reconcile::parse_started_at(inspected->state.started_at).value().value();
  if (inspected->state.running) {
    run.state = InstanceState::Running;
  } else {
    run.state = InstanceState::Exited;
    run.exit_code = static_cast<std::int32_t>(inspected->state.exit_code);
  }
  co_return run;
}

inline void remove_labelled(const std::string& run_label) {
  const std::string cmd = "docker ps -aq --filter label=io.zelk.test.run=" + run_label +
                          " | xargs -r docker rm -f >/dev/null 2>&1";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

}  // namespace vantreel::testing
