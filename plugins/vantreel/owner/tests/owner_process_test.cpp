// The owner command run as the installer runs it, with no Engine behind the
// state or a silent one: what it refuses, what it prints and what it leaves
// on disk.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "owner_fixture.hpp"
#include "vantreel/owner/owner.hpp"
#include "vantreel/records/host_records.hpp"
#include "vantreel_testing/silent_engine.hpp"

namespace vantreel::owner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::entry_of;
using testing::error_report;
using testing::Node;
using testing::run_owner;
using testing::write_file;
using vantreel::testing::SilentEngine;

// Writes one helper task's journal file into `dir_name` under the node's directory, as JSON whose
// `node` field holds this node's own id and whose file name repeats the `nonce` inside. The caller
// picks only the directory and the `phase`; the other fields are fixed or freshly drawn, so
// `phase` alone separates a finished helper from a busy one.
void put_journal(const Node& node, std::string_view dir_name, std::string_view phase) {
  const fs::path dir = node.dir() / dir_name;
  // Created one level deep inside the existing node directory. The umask can narrow the mode given
  // here, so the chmod afterwards sets exactly 0700.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string nonce = core::Uuid::v4().str();
  write_file(dir / (nonce + ".json"),
             R"({"node":")" + node.node_id().str() + R"(","taskId":")" + core::Uuid::v4().str() +
                 R"(","nonce":")" + nonce + R"(","accountId":null,"engineId":"E","image":"I","container":null,)" +
                 R"("startedAt":null,"phase":")" + std::string(phase) + R"(","stopAttempted":false})");
}

// The node has only its identity file: no ledger, no configuration and no Engine. The check still
// prepares the private directories, but must not write a ledger as a side effect.
TEST(OwnerCommand, FreshNodePassesCheckSilently) {
  Node node;
  auto done = run_owner("check", node.dir());
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "");
  EXPECT_TRUE(fs::is_directory(node.dir() / "vantreel-data" / "terminal"));
  EXPECT_FALSE(fs::exists(node.state_file()));
}

// With no Engine bound in the ledger, retire has nothing to contact and succeeds without a socket
// or a configuration file.
TEST(OwnerCommand, RetireWithoutEngineOnlySetsRetiring) {
  Node node;
  Data data;
  data.instances.emplace(core::Uuid::v4(), entry_of(core::Uuid::v4()));  // saved, never bound
  data.last_autostart_boot_id = "boot-1";
  node.save(data);
  // Finished helpers do not hold a retire up.
  put_journal(node, "steam-docker-helpers", "cleaned");
  put_journal(node, "minecraft-docker-helpers", "cleaned");

  auto done = run_owner("retire", node.dir());
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out + done.err, "");
  // The expected ledger is the saved data with this one flag flipped, compared as serialized text.
  // A lost boot id or a changed instance would therefore fail the comparison too.
  data.retiring = true;
  EXPECT_EQ(node.state_text(), *serialize_state(data));
  const std::string retired = node.state_text();
  // A check after the retire still passes and must leave the retired ledger byte for byte as it
  // was.
  auto checked = run_owner("check", node.dir());
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(node.state_text(), retired);
}

// Each setup spoils one thing about a node and is run under both subcommands, nine setups making
// 18 runs. All must fail with status 1, leave the ledger text unchanged and never reach the
// listening socket.
TEST(OwnerCommand, RefusesBeforeAnyEngineContact) {
  struct Case {
    const char* name;
    // Runs before the ledger is saved, so it can change the files in the node's directory, the
    // data about to be written, or both. `engine` is the path of the socket that is really
    // listening.
    std::function<void(const Node&, Data&, const fs::path& engine)> setup;
    // Matched as a prefix of stderr, because the JSON case ends in parser text that the test does
    // not pin down.
    std::string report;
  };
  const Case cases[] = {
      {"an operation still has a phase",
       [](const Node&, Data& d, const fs::path&) {
         // This case and the two helper cases write no configuration file, so the socket mismatch
         // tested further down holds for them as well. Expecting their own reports fixes the
         // order: pending work is reported ahead of a differing socket.
         const auto id = core::Uuid::v4();
         d.instances.emplace(id, entry_of(id));
         d.operations["task-1"] = Operation{id, std::string(64, 'd'), Phase{PhaseCreating{}}, std::nullopt};
       },
       error_report(kPendingOperation)},
      {"a Steam helper not cleaned",
       [](const Node& n, Data&, const fs::path&) { put_journal(n, "steam-docker-helpers", "started"); },
       error_report(kSteamHelperBusy)},
      {"a Minecraft helper not cleaned",
       [](const Node& n, Data&, const fs::path&) { put_journal(n, "minecraft-docker-helpers", "creating"); },
       error_report(kMinecraftHelperBusy)},
      {"an instance bound without an Engine binding",
       [](const Node&, Data& d, const fs::path&) {
         const auto id = core::Uuid::v4();
         Entry e = entry_of(id);
         e.binding = Binding{core::Uuid::v4(), std::string(64, 'd'), std::string(64, 'c'), false};
         d.instances.emplace(id, e);
         // The loop binds an Engine before each setup, so it has to be removed here to leave a
         // bound instance with no Engine behind it.
         d.engine.reset();
       },
       error_report(kUnboundInstance)},
      {"no configuration file, so the default socket, which is not the bound one",
       [](const Node&, Data&, const fs::path&) {}, error_report(kConfiguredSocketDiffers)},
      {"a configured socket other than the bound one",
       [](const Node& n, Data&, const fs::path& engine) { n.configure(engine.string() + "x"); },
       error_report(kConfiguredSocketDiffers)},
      {"a configured socket path that breaks the rule",
       [](const Node& n, Data&, const fs::path&) { n.configure("/"); }, error_report(kSocketPathFault)},
      {"a configuration that is not JSON",
       [](const Node& n, Data&, const fs::path&) {
         // Starts from the valid text {"socketPath":"/x"} and keeps its first 10 bytes,
         // {"socketPa, which end inside a string and cannot parse.
         n.configure("/x");
         fs::resize_file(owner_config_path(n.dir()), 10);
       },
       "Error: " + std::string(kConfigNotJson) + "\n\nCaused by:\n    "},
      {"no node identity",
       [](const Node& n, Data&, const fs::path& engine) {
         // The configured socket is the bound one here, so the missing identity is the only thing
         // left to refuse.
         n.configure(engine.string());
         fs::remove(n.dir() / "node-identity.json");
       },
       error_report("节点身份不存在")},
  };
  for (const char* subcommand : {"check", "retire"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(subcommand) + ": " + c.name);
      // Declared before the engine, so that it is destroyed after it and the socket's directory
      // outlasts the listener.
      Node node;
      SilentEngine engine(node.dir() / "engine.sock");
      Data data;
      data.engine = EngineBinding{engine.path().string(), "ENGINE-ID"};
      // The setup must come before the save, and the reference text after it; otherwise the case
      // would be missing from the ledger or would look like a change made by the command.
      c.setup(node, data, engine.path());
      node.save(data);
      const std::string before = node.state_text();

      auto done = run_owner(subcommand, node.dir());
      EXPECT_EQ(done.status, 1);
      EXPECT_EQ(done.out, "");
      EXPECT_TRUE(done.err.starts_with(c.report)) << done.err;
      EXPECT_LT(done.took, 5s);
      EXPECT_EQ(node.state_text(), before);
      EXPECT_FALSE(engine.contacted());
    }
  }
}

// The test process itself keeps the operations lock while both subcommands run. `held` has to stay
// in scope until the end, and the short time limit shows that the command gives up instead of
// waiting for the lock.
TEST(OwnerCommand, HeldLockRefusesAtOnce) {
  Node node;
  node.save(Data{});
  auto paths = prepare_private_dirs(node.dir());
  ASSERT_TRUE(paths);
  auto held = acquire_operations_lock(*paths);
  ASSERT_TRUE(held);
  for (const char* subcommand : {"check", "retire"}) {
    auto done = run_owner(subcommand, node.dir());
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, error_report(kLockBusy));
    EXPECT_LT(done.took, 5s);
  }
  EXPECT_EQ(node.state_text(), *serialize_state(Data{}));
}

// The Engine's socket exists but nothing answers on it, so retire must stop at its own time limit.
TEST(OwnerCommand, SilentEngineTimesOutAndKeepsTheState) {
  Node node;
  SilentEngine engine(node.dir() / "engine.sock");
  Data data;
  // Configured with a doubled separator: the same socket as the bound one.
  data.engine = EngineBinding{engine.path().string(), "ENGINE-ID"};
  // Gives <dir>//engine.sock against the bound <dir>/engine.sock. A plain text comparison would
  // end in the differing-socket report; reaching the timeout proves that the two spellings are
  // taken as one path.
  node.configure(node.dir().string() + "//engine.sock");
  node.save(data);
  const std::string before = node.state_text();

  auto done = run_owner("retire", node.dir());
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, error_report(kOwnerTimeout));
  // The lower bound shows that the whole limit was waited out, and the 3 s on top leave room for
  // starting and ending the process.
  EXPECT_GE(done.took, kOwnerEngineLimit);
  EXPECT_LT(done.took, kOwnerEngineLimit + 3s);
  // A retire that timed out must not leave `retiring` set on disk.
  EXPECT_EQ(node.state_text(), before);
  EXPECT_TRUE(engine.contacted());
}

}  // namespace
}  // namespace vantreel::owner
