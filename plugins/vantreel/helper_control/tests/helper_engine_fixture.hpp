// Helper containers on the real Engine for the original-helper tests: a node
// state directory with its worker context, helper containers labelled as a
// run would label them (plus io.zelk.test.run for the clean-up), their
// journals, and the Engine's record of stop and destroy events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ombrel/async.hpp"
#include "vantreel/engine/client.hpp"
#include "vantreel/engine/containers.hpp"
#include "vantreel/engine/create_body.hpp"
#include "vantreel/engine/identity.hpp"
#include "vantreel/engine/transport/request.hpp"
#include "vantreel/helper_control/original_helper.hpp"
#include "vantreel/reconcile/run_generation.hpp"
#include "vantreel/state/context.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/helper_journal/journal.hpp"
#include "vantreel_testing/env.hpp"
#include "vantreel_testing/runtime.hpp"
#include "vantreel_testing/state_dir.hpp"

namespace vantreel::testing {

namespace fs = std::filesystem;
using namespace vantreel;
using namespace vantreel::helper_control;

using vantreel::reconcile::parse_started_at;
using vantreel::testing::run;
using vantreel::testing::runtime;
using vantreel::testing::machine::engine_socket;
using vantreel::testing::machine::test_image;

// A shell that ends at once on SIGTERM (between two sleeps).
inline constexpr const char* kRunsUntilStopped = "trap 'exit 0' TERM; while true; do sleep 0.2; done";

// Ties together what one test needs for a node: the state directory and its context, a client for
// the real Engine, and a label shared by the containers it creates. Journals made by journal()
// carry this node's id, the real engine id and the real image id, so they match a container from
// create() until a test changes one side.
class HelperNode {
 public:
  // A node state directory of its own (the kit's StateDir), or `dir`
  // (kept afterwards) given a node identity of its own.
  explicit HelperNode(std::string socket = engine_socket(), std::optional<fs::path> dir = std::nullopt) {
    runtime();
    if (!dir) {
      // With a directory of its own, the node id comes from the StateDir and replaces the random
      // one that node_ starts with.
      owned_.emplace(socket);
      path_ = owned_->path();
      node_ = owned_->node();
      context_ = owned_->context();
      return;
    }
    path_ = *dir;
    ::chmod(path_.c_str(), 0700);
    // node_ still holds the random value from its member initialiser here. Writing it before the
    // context is opened on the same directory makes the file and the journals created later name
    // the same node.
    vantreel::testing::write_file(path_ / "node-identity.json", R"({"nodeId":")" + node_.str() + R"("})");
    auto context = open_docker_context(path_, Settings{std::move(socket)});
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed open is
    // only recorded and context_ stays null.
    EXPECT_TRUE(context) << (context ? "" : context.error().full_text());
    if (context) context_ = *context;
  }
  ~HelperNode() {
    // Containers are found by label and not by remembered ids, so those of a test that stopped
    // half way are included. The -a takes in created and exited ones, and xargs -r runs nothing
    // when the list is empty.
    const std::string cmd = "docker ps -aq --filter label=io.zelk.test.run=" + run_label_ +
                            " | xargs -r docker rm -f >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
    // Gives up this object's reference to the context while owned_, the directory behind it, still
    // exists.
    context_.reset();
  }
  // A copy would share run_label_, and whichever object was destroyed first would remove the
  // other's containers.
  HelperNode(const HelperNode&) = delete;
  HelperNode& operator=(const HelperNode&) = delete;

  const DockerContext& context() const { return *context_; }
  const core::Uuid& node() const { return node_; }
  const std::string& run_label() const { return run_label_; }

  // Connects on first use, and to engine_socket() whatever socket the constructor was given, so a
  // node whose context leads nowhere can still fill in a journal. client_ is set only after the
  // identity probe succeeded; after a failed probe the next call tries again.
  engine::EngineClient client() {
    if (!client_) {
      auto made = engine::new_engine_client(engine_socket()).value();
      auto probed = run(engine::probe_engine_identity(made));
      if (!probed) throw std::runtime_error(engine::to_string(probed.error()));
      client_ = made;
      engine_id_ = probed->engine_id;
    }
    return *client_;
  }
  const std::string& engine_id() {
    // Called for its side effect: the probe in client() is what fills engine_id_.
    client();
    return engine_id_;
  }

  // A journal of this node for a new nonce, phase `creating`.
  Journal journal(bool minecraft = false) {
    Journal j;
    j.node = node_;
    j.task_id = core::Uuid::v4();
    j.nonce = core::Uuid::v4();
    j.minecraft = minecraft;
    j.engine_id = engine_id();
    j.image = image_id();
    return j;
  }
  std::string image_id() {
    // An empty string means not fetched yet; after one successful request the id is reused for
    // this node's journals and containers.
    if (image_id_.empty()) {
      auto target = engine::versioned_path(client(), "/images/" + engine::percent_encode_query(test_image()) + "/json");
      engine::EngineRequest get;
      get.target = target.value();
      auto reply = run(engine::send_engine_request(client(), get));
      if (!reply) throw std::runtime_error(engine::to_string(reply.error()));
      image_id_ = core::json::Value::parse(reply->body)["Id"].get<std::string>();
    }
    return image_id_;
  }

  // The defaults describe a helper that passes the container check. tty, auto_remove and
  // wrong_node each break one property of it, while script and start decide what state the
  // container gets into.
  struct Container {
    bool tty = true;
    bool auto_remove = false;
    std::string script = kRunsUntilStopped;
    bool start = false;
    bool wrong_node = false;
  };
  // A helper container of the journal, labelled as its run labels it.
  std::string create(const Journal& j, const Container& c) {
    engine::HelperCreateBody body;
    // The image is the one the journal names, so a test that wants a mismatch has to change the
    // journal after this call.
    body.image = j.image;
    body.entrypoint = "/bin/sh";
    body.cmd = {"-c", c.script};
    body.env = {"HOME=/", "USER=root", "LANG=C.UTF-8"};
    body.working_dir = "/";
    body.tty = c.tty;
    // With wrong_node the label gets a fresh id while the journal keeps its own, so only the
    // container side is off.
    const std::string node = c.wrong_node ? core::Uuid::v4().str() : j.node.str();
    // The two kinds use separate label sets, and only a Minecraft helper carries its task id.
    if (j.minecraft) {
      body.labels[std::string(kMinecraftNodeLabel)] = node;
      body.labels[std::string(kMinecraftHelperLabel)] = j.nonce.str();
      body.labels[std::string(kMinecraftTaskLabel)] = j.task_id.str();
    } else {
      body.labels[std::string(kSteamNodeLabel)] = node;
      body.labels[std::string(kSteamHelperLabel)] = j.nonce.str();
    }
    // The destructor finds containers by this label; one created without it would be left behind.
    body.labels["io.zelk.test.run"] = run_label_;
    body.host_config.auto_remove = c.auto_remove;
    body.host_config.log_config.type = "none";
    engine::EngineRequest create;
    create.method = engine::Method::Post;
    create.target = engine::versioned_path(client(), "/containers/create").value();
    create.body = engine::write_helper_create_body(body).value();
    create.expected_status = 201;
    auto reply = run(engine::send_engine_request(client(), create));
    if (!reply) throw std::runtime_error(engine::to_string(reply.error()));
    const std::string id = engine::read_created(reply->body).value().id;
    if (c.start) {
      auto started = run(engine::start_container(client(), id));
      if (!started) throw std::runtime_error(engine::to_string(started.error()));
    }
    return id;
  }
  // The normalised start time of a started container.
  std::string started_at(const std::string& id) {
    auto inspected = run(engine::inspect_container(client(), id)).value();
    // The first value() is for the parse, the second for the time itself, so a container without a
    // start time throws here and does not yield an empty string.
    return parse_started_at(inspected.state.started_at).value().value();
  }
  std::optional<engine::InspectedContainer> inspect(const std::string& id) {
    auto inspected = run(engine::inspect_container(client(), id));
    // A failed inspection of whatever cause becomes nullopt, which the tests read as the container
    // being gone.
    if (!inspected) return std::nullopt;
    return *inspected;
  }

  // The journal's kind picks the directory and its nonce the file. The claim lasts as long as the
  // returned object, so a test that wants others to get at the journal must let it go out of
  // scope.
  HelperJournalClaim claim(const Journal& j) {
    auto claimed = helper_journal::claim_helper_journal(
        context_->paths, j.minecraft ? helper_journal::kMinecraftHelperDir : helper_journal::kSteamHelperDir, j.nonce);
    if (!claimed) throw std::runtime_error(claimed.error().full_text());
    return std::move(*claimed);
  }
  void save(const Journal& j) {
    // Takes a claim of its own and releases it on return, so tests save before they take a claim
    // to keep.
    auto claimed = claim(j);
    auto saved = helper_journal::save_helper_journal(claimed, j);
    if (!saved) throw std::runtime_error(saved.error().full_text());
  }
  // Reads the file without claiming it, so it also works while a test holds the claim.
  std::optional<Journal> load(const Journal& j) {
    const fs::path dir = path_ / (j.minecraft ? helper_journal::kMinecraftHelperDir : helper_journal::kSteamHelperDir);
    return helper_journal::load_helper_journal(dir / (j.nonce.str() + ".json")).value();
  }

  // Flattens the result to a string: empty for success, the error text otherwise. nonce and kind
  // change only what the verification is told to expect; the claim is still taken for the journal
  // as it is.
  std::string verify(const Journal& j, std::optional<core::Uuid> nonce = std::nullopt,
                     std::optional<HelperKind> kind = std::nullopt) {
    auto claimed = claim(j);
    const core::Uuid expected = nonce.value_or(j.nonce);
    const HelperKind as = kind.value_or(j.minecraft ? HelperKind::Minecraft : HelperKind::Steam);
    // The claim is moved into the verification and does not outlive it here, which is why a test
    // can call verify() on the same journal several times in a row.
    auto verified = run(verify_original_helper(std::move(claimed), *context_, expected, as));
    return verified ? std::string() : verified.error().alternate();
  }

 private:
  std::optional<vantreel::testing::StateDir> owned_;
  fs::path path_;
  core::Uuid node_ = core::Uuid::v4();
  // Random per object, so the clean-up of one node leaves the containers of another alone.
  std::string run_label_ = "helper-control-" + core::Uuid::v4().simple();
  std::shared_ptr<DockerContext> context_;
  std::optional<engine::EngineClient> client_;
  std::string engine_id_;
  std::string image_id_;
};

// The Engine's events of `action` for the container since `since` (Unix
// seconds) until now.
inline unsigned count_events(const std::string& id, std::time_t since, const char* action) {
  // The end time makes docker events stop by itself instead of waiting for more. It lies one
  // second ahead because the clock is read in whole seconds and an event of the current second
  // must still count.
  const std::string cmd = "docker events --since " + std::to_string(since) + " --until " +
                          std::to_string(std::time(nullptr) + 1) + " --filter container=" + id +
                          " --filter event=" + action + " --format '{{.Action}}'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // The tests expect 0 or 1 events, so 1000 makes the comparison fail when the command could not
  // be run.
  if (pipe == nullptr) return 1000;
  // The format prints just the action, such as "stop", so a line fits the buffer easily and one
  // fgets is one event.
  unsigned lines = 0;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) ++lines;
  ::pclose(pipe);
  return lines;
}

}  // namespace vantreel::testing
