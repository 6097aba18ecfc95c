// SteamCMD helper runs through the real program and the real Engine, called
// as another plugin calls steam.deployment.helper: the helper's output and
// events on the bridge stream, challenge answers, claimed directories,
// cancels, callers and providers that go away, and what a later
// reconciliation finishes. Creates and starts are counted from the Engine's
// own events where the point is that nothing was sent twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel_testing/engine_proxy.hpp"
#include "vantreel_testing/leases.hpp"
#include "vantreel_testing/provider.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::BridgeCall;
using ombrel::testing::Value;
using vantreel::testing::Provider;
namespace machine = vantreel::testing::machine;
namespace from_provider = ombrel::testing::from_provider;
using namespace std::chrono_literals;

// Drives the real program over its bridge and compares three views of each helper: what the stream
// delivered, the phase in the journal file, and the container and events the Engine reports. Each
// test launches a provider of its own, prepares a home (and a lease where the stage needs one),
// opens a run and reads the stream into a Seen. Tests that break a run off then call a
// reconciliation and check that it finishes the work without a second create or start.
constexpr std::string_view kContract = "steam.deployment.helper";
constexpr std::string_view kSteamImage = "registry.zelk.io/zelk/games:steam-games-latest";

std::string uuid() { return core::Uuid::v4().str(); }

// What one helper stream delivered so far.
struct Seen {
  // Output from all packets is joined here, so a search also finds text that was split between two
  // packets.
  std::string data;
  std::vector<Value> events;
  // Stays empty while the stream is open, so a test has to check it before reading its code or
  // message.
  std::optional<from_provider::Closed> close;
  bool has_event(std::string_view type) const {
    for (const Value& e : events) {
      if (e.value("type", "") == type) return true;
    }
    return false;
  }
};

// Reads packets until `done` holds, the stream closes or time runs out.
template <class Done>
void read_until(BridgeCall& call, Seen& seen, Done done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(seen) && !seen.close) {
    // The time left is worked out anew for each packet, so a helper that keeps printing cannot
    // stretch the wait beyond the one timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    // One call yields one kind of packet, so at most one of the branches below applies.
    auto got = call.next(left);
    if (auto* d = std::get_if<from_provider::Data>(&got)) seen.data += d->bytes;
    if (auto* e = std::get_if<from_provider::Event>(&got)) seen.events.push_back(e->value);
    if (auto* c = std::get_if<from_provider::Closed>(&got)) seen.close = *c;
    if (std::holds_alternative<from_provider::Nothing>(got)) return;
  }
}

// A condition that never holds leaves only the close or the timeout to end the reading.
void read_to_close(BridgeCall& call, Seen& seen) {
  read_until(call, seen, [](const Seen&) { return false; }, 60s);
}

// Gives each test its own provider and state directory, plus helpers for preparing directories,
// calling operations and looking at the outcome from outside the provider.
class SteamRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock counts whole seconds; starting one second early keeps events from the very start
    // of the test inside the range.
    since_ = std::time(nullptr) - 1;
    ASSERT_TRUE(provider_.launch());
  }
  void TearDown() override {
    // Helpers carry their node's id as a label, so this finds what a failed or broken-off test
    // left behind and leaves other nodes' containers alone.
    const std::string ids =
        machine::capture(machine::docker() + "ps -aq --filter label=io.zelk.steam.node=" + provider_.node().str());
    std::string list = ids;
    // The ids come one per line; inside the next command a line feed would end it after the first
    // id.
    for (char& c : list) {
      if (c == '\n') c = ' ';
    }
    // Without an id, the remove command would have nothing to act on.
    if (list.find_first_not_of(' ') != std::string::npos) {
      machine::capture(machine::docker() + "rm -f " + list + " >/dev/null 2>&1");
    }
    // A test may have stopped the provider itself; a running one must still end with status 0.
    if (provider_.running()) {
      EXPECT_EQ(provider_.shut_down(), 0) << provider_.process().stderr_text();
    }
  }

  fs::path data_root() const { return provider_.state() / "steam-deployment-data"; }

  // The SteamCMD home the node agent prepares: transient/<nonce> or
  // accounts/<account>.
  fs::path make_home(std::string_view kind, const std::string& id) const {
    const fs::path dir = data_root() / kind / id;
    fs::create_directories(dir);
    // Sets mode 0700 on the new directory and on each parent below the state directory: for
    // transient/<nonce> that is three directories, up to steam-deployment-data. The walk ends only
    // on reaching the state directory, so the path has to lie beneath it.
    for (fs::path p = dir; p != provider_.state(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
    return dir;
  }

  // A directory leased to `task`, as the agent records it.
  fs::path lease_directory(const std::string& task) const {
    const fs::path dir = provider_.top() / ("claimed-" + task);
    fs::create_directories(dir);
    vantreel::testing::write_leases(provider_.state(), {{task, std::nullopt, vantreel::testing::scope_of(dir)}});
    return dir;
  }

  // Absent account and login values are sent as explicit nulls, so the keys are present in each
  // request.
  static Value run_params(const std::string& task, const std::string& nonce, Value stage,
                          std::optional<std::string> account = std::nullopt,
                          std::optional<std::string> login = std::nullopt) {
    Value params = {{"taskId", task}, {"nonce", nonce}, {"stage", std::move(stage)}};
    params["accountId"] = account ? Value(*account) : Value(nullptr);
    params["loginName"] = login ? Value(*login) : Value(nullptr);
    return params;
  }

  BridgeCall open(std::string_view operation, Value params) {
    return provider_.open_bridge(kContract, operation, std::move(params));
  }

  // One answer event and a clean close.
  Value answer(std::string_view operation, Value params) {
    BridgeCall call = open(operation, std::move(params));
    const auto got = call.finish(60s);
    EXPECT_TRUE(got.close && got.close->ok()) << (got.close ? got.close->message : "no close");
    EXPECT_EQ(got.events.size(), 1u);
    return got.events.empty() ? Value() : got.events.front();
  }

  // Both the code and the text must match, because other helper failures share the same code.
  static bool lock_busy(const std::optional<from_provider::Closed>& close) {
    return close && close->code == "steamHelper" && close->message == vantreel::kLockBusy;
  }

  // The close of a call that fails; sent again while the supervisor's first
  // passes hold the operations lock.
  from_provider::Closed failure(std::string_view operation, const Value& params) {
    // Up to 100 repeats with 20 ms between them, about two seconds of pauses. After that the busy
    // close itself is returned and fails the caller's comparison.
    for (int tries = 0;; ++tries) {
      BridgeCall call = open(operation, params);
      const auto got = call.finish(60s);
      EXPECT_TRUE(got.close.has_value());
      if (lock_busy(got.close) && tries < 100) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      // A missing close was already recorded as a failure; the empty one only lets the test carry
      // on.
      return got.close.value_or(from_provider::Closed{});
    }
  }

  // A run, read up to its first event (or its close); sent again while the
  // run finds the operations lock busy (nothing of it exists then).
  BridgeCall start_run(const Value& params, Seen& seen) {
    for (int tries = 0;; ++tries) {
      BridgeCall call = open("run", params);
      // Dropped on each attempt, or the busy close of the previous one would end the next read at
      // once.
      seen = Seen{};
      // The condition looks at events only, but a close ends the read as well, so a refused run
      // comes back with no event and its close filled in.
      read_until(call, seen, [](const Seen& s) { return !s.events.empty(); });
      if (lock_busy(seen.close) && tries < 100) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      return call;
    }
  }

  // Reads the record from disk and not through the provider, so it also works while the provider
  // is dead.
  std::optional<Value> journal(const std::string& nonce) const {
    const fs::path file = provider_.state() / "steam-docker-helpers" / (nonce + ".json");
    if (!fs::exists(file)) return std::nullopt;
    return Value::parse(vantreel::testing::read_file(file));
  }
  // An empty string stands for no journal, which differs from each phase the tests expect.
  std::string phase(const std::string& nonce) const {
    auto j = journal(nonce);
    return j ? j->value("phase", "") : "";
  }

  // The container is looked up by the name the run derives from the nonce, so no id has to be
  // known.
  static std::string container_state(const std::string& nonce) {
    std::string out = machine::capture(machine::docker() + "inspect -f '{{.State.Status}}' zelk-steam-" + nonce +
                                       " 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;  // empty: no such container
  }

  // Fields of the helper container's definition as the Engine keeps it.
  static std::string container_config(const std::string& nonce) {
    std::string out = machine::capture(machine::docker() +
                                       "inspect -f '{{.Config.OpenStdin}} {{.Config.StdinOnce}} {{.Config.Tty}} "
                                       "{{.Config.User}} {{.HostConfig.AutoRemove}} {{.HostConfig.LogConfig.Type}} "
                                       "{{range .Mounts}}{{.Destination}},{{end}}' zelk-steam-" +
                                       nonce + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The Engine's events of the nonce's helper since the test began, counted
  // by action ("create", "start", "stop", "destroy", ...). Waits for the
  // next full second, so that every event sent so far is included.
  std::map<std::string, int> engine_actions(const std::string& nonce) const {
    const std::string out = machine::capture(
        machine::docker() + "events --since " + std::to_string(since_) + " --until " +
        std::to_string(std::time(nullptr) + 1) +
        " --filter type=container --filter label=io.zelk.steam.helper=" + nonce + " --format '{{.Action}}'");
    // Actions that did not happen have no entry. Tests keep the map in a variable that is not
    // const, so that reading a missing action gives 0.
    std::map<std::string, int> counts;
    std::size_t i = 0;
    while (i < out.size()) {
      std::size_t j = out.find('\n', i);
      if (j == std::string::npos) j = out.size();
      // Empty lines are skipped, so a final line feed does not count as an action.
      if (j > i) ++counts[out.substr(i, j - i)];
      i = j + 1;
    }
    return counts;
  }

  std::time_t since_ = 0;
  Provider provider_{VANTREEL_BINARY, {.name = "steam-run"}};
};

// Expects the image id the Engine itself reports, so the answer must describe the image present on
// this machine and not a fixed value.
TEST_F(SteamRun, PreflightAnswersTheLocalImageAndTheCapabilities) {
  std::string id = machine::capture(machine::docker() + "image inspect -f '{{.Id}}' " + std::string(kSteamImage));
  while (!id.empty() && id.back() == '\n') id.pop_back();
  const Value got = answer("preflight", Value::object());
  EXPECT_EQ(got, Value({{"betaBranch", true},
                        {"image", kSteamImage},
                        {"imageId", id},
                        {"inspectAppInfo", true},
                        {"prefetchAppInfo", true},
                        {"rootLayout", true}}));
  // Preflight takes no parameters; one unknown key is enough for a refusal.
  const auto refused = failure("preflight", Value{{"x", 1}});
  EXPECT_EQ(refused.code, "invalidArgument");
  EXPECT_EQ(refused.message, "未知 Steam helper 桥接动作");
}

TEST_F(SteamRun, ProbeRelaysOutputAndCleansUpAndItsNonceIsNeverReused) {
  const std::string task = uuid(), nonce = uuid();
  make_home("transient", nonce);
  Seen seen;
  BridgeCall call = start_run(run_params(task, nonce, Value{{"stage", "probe"}}), seen);
  read_to_close(call, seen);
  ASSERT_TRUE(seen.close && seen.close->ok()) << (seen.close ? seen.close->message : "no close");
  // Checks the full argument list of a probe: it logs in to nothing and names no install
  // directory, since that stage has none.
  EXPECT_NE(seen.data.find("steamcmd stand-in: +@ShutdownOnFailedCommand 1 +@NoPromptForPassword 1 +quit"),
            std::string::npos)
      << seen.data;
  // The exact count shows that no event came twice and that nothing but these three was sent, in
  // this order.
  ASSERT_EQ(seen.events.size(), 3u);
  EXPECT_EQ(seen.events[0], Value({{"type", "started"}}));
  EXPECT_EQ(seen.events[1], Value({{"type", "exited"}, {"code", 0}}));
  EXPECT_EQ(seen.events[2], Value({{"type", "cleaned"}}));
  // The record stays on disk after the container is gone. It is what refuses the nonce further
  // down.
  EXPECT_EQ(phase(nonce), "cleaned");
  EXPECT_EQ(container_state(nonce), "");
  // The private SteamCMD copy was seeded into the home.
  EXPECT_TRUE(fs::exists(data_root() / "transient" / nonce / "steamcmd" / "steamcmd.sh"));

  // The same nonce again, finished or not: never a second helper.
  const auto again = failure("run", run_params(uuid(), nonce, Value{{"stage", "probe"}}));
  EXPECT_EQ(again.code, "steamHelper");
  EXPECT_EQ(again.message, "同一 Steam helper 已有原记录，不能重新创建");
  {
    // The counts cover both calls, so the refused second one sent neither request.
    auto actions = engine_actions(nonce);
    EXPECT_EQ(actions["create"], 1);
    EXPECT_EQ(actions["start"], 1);
  }
}

TEST_F(SteamRun, RequestsThatCannotRunAreRefused) {
  // The first nonce never gets a home, the second gets a home but no lease, so each run stops at a
  // different check.
  const std::string nonce = uuid(), lease_less = uuid();
  make_home("transient", lease_less);
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  struct Case {
    const char* name;
    std::string operation;
    Value params;
    std::string code, message;
  };
  // The cases go from requests that cannot be read, through directories that are not ready, to nil
  // ids, which are well formed but name nothing.
  const Case cases[] = {
      {"unreadable", "run", Value{{"taskId", uuid()}}, "invalidArgument", "Steam helper 请求格式无效"},
      {"login without account", "run", run_params(uuid(), nonce, Value{{"stage", "login"}}), "invalidArgument",
       "Steam helper 请求格式无效"},
      {"home not prepared", "run", run_params(uuid(), nonce, Value{{"stage", "probe"}}), "steamHelper",
       "Steam helper 的私有运行目录尚未就绪: No such file or directory (os error 2)"},
      {"download without lease", "run",
       run_params(uuid(), lease_less, Value{{"stage", "download"}, {"appId", 90}, {"validate", false}}),
       "steamHelper", "Steam 下载没有已认领的原目录"},
      {"nil nonce", "reconcile", Value{{"nonce", nil}}, "invalidArgument", "原 Steam helper 标识无效"},
      {"reconcile with more", "reconcile", Value{{"nonce", uuid()}, {"x", 1}}, "invalidArgument",
       "原 Steam helper 标识无效"},
      {"nil task", "taskReconcile", Value{{"taskId", nil}}, "invalidArgument", "原 Steam 任务标识无效"},
      {"nil account", "accountIdle", Value{{"accountId", nil}}, "invalidArgument", "Steam 账号标识无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = failure(c.operation, c.params);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
  }
  // The directory checks come before the journal is saved, so a refused run leaves no record and
  // its nonce is still free.
  EXPECT_FALSE(journal(nonce));
  EXPECT_FALSE(journal(lease_less));
  // Without any helper journal, an account is idle, a helper is nothing to
  // reconcile and a task has nothing left.
  EXPECT_EQ(answer("accountIdle", Value{{"accountId", uuid()}}), Value({{"safe", true}}));
  EXPECT_EQ(answer("reconcile", Value{{"nonce", uuid()}}), Value({{"type", "cleaned"}}));
  EXPECT_EQ(answer("taskReconcile", Value{{"taskId", uuid()}}), Value({{"type", "cleaned"}}));
}

// Runs the same download in both layouts. The container path given to SteamCMD and the host path
// where the files appear must move together.
TEST_F(SteamRun, DownloadWritesIntoTheClaimedDirectory) {
  for (const bool root : {false, true}) {
    SCOPED_TRACE(root ? "root layout" : "server layout");
    const std::string task = uuid(), nonce = uuid();
    make_home("transient", nonce);
    // The lease is made for this task's id; the run names no directory itself and finds it through
    // the task.
    const fs::path claimed = lease_directory(task);
    Value stage = {{"stage", "download"}, {"appId", 90}, {"validate", true}};
    // The server layout is the default, so only the root layout is named in the request.
    if (root) stage["directoryLayout"] = "root";
    Seen seen;
    BridgeCall call = start_run(run_params(task, nonce, stage), seen);
    read_to_close(call, seen);
    ASSERT_TRUE(seen.close && seen.close->ok()) << (seen.close ? seen.close->message : "no close");
    const std::string install = root ? "/data" : "/data/server";
    EXPECT_NE(seen.data.find("+force_install_dir " + install + " +login anonymous +app_update 90 validate +quit"),
              std::string::npos)
        << seen.data;
    // The claimed directory is mounted on /data, so /data/server inside the container is its
    // server subdirectory on the host.
    const fs::path files = root ? claimed : claimed / "server";
    EXPECT_EQ(vantreel::testing::read_file(files / "app.txt"), "90\n");
    EXPECT_TRUE(fs::exists(files / "game.bin"));
    EXPECT_TRUE(seen.has_event("cleaned"));
    EXPECT_EQ(container_state(nonce), "");
  }
}

// Uses one account for two logins. The first is broken off by a bad answer and blocks the account
// until it is reconciled; the second goes through to the end.
TEST_F(SteamRun, LoginAnswersAndAnAccountBlockedWhileItsHelperIsUnverified) {
  const std::string account = uuid();
  make_home("accounts", account);
  const Value login = {{"stage", "login"}};

  // A refused answer ends the run and leaves the helper waiting.
  const std::string first = uuid();
  Seen seen;
  BridgeCall call = start_run(run_params(uuid(), first, login, account, "alice"), seen);
  // The prompt shows that the helper is waiting for input. An answer sent earlier would not test
  // the challenge.
  read_until(call, seen, [](const Seen& s) { return s.data.find("Steam Guard code:") != std::string::npos; });
  ASSERT_NE(seen.data.find("Steam Guard code:"), std::string::npos) << seen.data;
  // The missing line feed makes the relay refuse the data, and the run then returns before it
  // reaches the stop or the removal.
  ASSERT_TRUE(call.send_data("123456"));  // no line feed
  read_to_close(call, seen);
  ASSERT_TRUE(seen.close);
  EXPECT_EQ(seen.close->code, "steamHelper");
  EXPECT_EQ(seen.close->message, "Steam helper 拒绝无效的挑战应答数据");
  EXPECT_EQ(phase(first), "started");
  EXPECT_EQ(container_state(first), "running");
  // Open stdin, stdin once and terminal are true only because this is a login. The user 0:0 is the
  // owner of the home directory, and the only mount is the home.
  EXPECT_EQ(container_config(first), "true true true 0:0 false none /var/lib/zelk-steam,");

  // While it is unverified, the account takes no other helper.
  EXPECT_EQ(answer("accountIdle", Value{{"accountId", account}}), Value({{"safe", false}}));
  // A fresh task and a fresh nonce, so the account alone can be the reason for the refusal.
  const auto blocked = failure("run", run_params(uuid(), uuid(), login, account, "alice"));
  EXPECT_EQ(blocked.code, "steamHelper");
  EXPECT_EQ(blocked.message, "该 Steam 账号仍有原 helper 待核查");

  // Reconciliation stops it once and removes it, which frees the account.
  EXPECT_EQ(answer("reconcile", Value{{"nonce", first}}), Value({{"type", "cleaned"}}));
  EXPECT_EQ(phase(first), "cleaned");
  EXPECT_EQ(container_state(first), "");
  {
    // The broken-off run sent no stop of its own, so the single one comes from the reconciliation.
    auto actions = engine_actions(first);
    EXPECT_EQ(actions["stop"], 1);
  }
  EXPECT_EQ(answer("accountIdle", Value{{"accountId", account}}), Value({{"safe", true}}));

  // A good answer reaches SteamCMD's standard input.
  const std::string second = uuid();
  Seen ok;
  BridgeCall good = start_run(run_params(uuid(), second, login, account, "alice"), ok);
  read_until(good, ok, [](const Seen& s) { return s.data.find("Steam Guard code:") != std::string::npos; });
  ASSERT_TRUE(good.send_data("654321\n"));
  read_to_close(good, ok);
  ASSERT_TRUE(ok.close && ok.close->ok()) << (ok.close ? ok.close->message : "no close");
  // The code comes back in the helper's output, which shows that it passed through the relay and
  // the terminal to the process.
  EXPECT_NE(ok.data.find("code received: 654321"), std::string::npos) << ok.data;
  EXPECT_NE(ok.data.find("logged in as alice"), std::string::npos) << ok.data;
  EXPECT_NE(ok.data.find("+force_install_dir /var/lib/zelk-steam +login alice +quit"), std::string::npos);
  EXPECT_TRUE(ok.has_event("exited"));
  EXPECT_TRUE(ok.has_event("cleaned"));
}

// A cancel from the caller is an ordered end: the helper is stopped, its exit reported and the
// container removed, and the stream closes without an error.
TEST_F(SteamRun, CancelStopsALongDownloadOnce) {
  const std::string task = uuid(), nonce = uuid();
  make_home("transient", nonce);
  lease_directory(task);
  Seen seen;
  BridgeCall call =
      start_run(run_params(task, nonce, Value{{"stage", "download"}, {"appId", 600}, {"validate", false}}), seen);
  // Waits for output from the download itself, so the cancel meets a process that is already at
  // work.
  read_until(call, seen, [](const Seen& s) { return s.data.find("downloading app 600") != std::string::npos; });
  ASSERT_TRUE(seen.has_event("started"));
  ASSERT_TRUE(call.send_event(Value{{"type", "cancel"}, {"reason", "user"}}));
  read_to_close(call, seen);
  ASSERT_TRUE(seen.close && seen.close->ok()) << (seen.close ? seen.close->message : "no close");
  // The cancel adds no event of its own; the started event is followed only by the two closing
  // ones.
  ASSERT_EQ(seen.events.size(), 3u);
  // The stand-in's own exit on the stop's SIGTERM (its output after the
  // cancel is no longer relayed).
  EXPECT_EQ(seen.events[1], Value({{"type", "exited"}, {"code", 143}}));
  EXPECT_EQ(seen.events[2], Value({{"type", "cleaned"}}));
  EXPECT_EQ(container_state(nonce), "");
  const auto j = journal(nonce);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->value("phase", ""), "cleaned");
  // The attempt is kept in the record even after the cleanup, next to the final phase.
  EXPECT_EQ(j->value("stopAttempted", false), true);
  {
    auto actions = engine_actions(nonce);
    EXPECT_EQ(actions["stop"], 1);
    EXPECT_EQ(actions["destroy"], 1);
  }
}

// Unlike a cancel, a lost caller must not stop the helper. The run ends, and the container keeps
// working until someone reconciles the task.
TEST_F(SteamRun, ACallerThatGoesAwayLeavesTheHelperForTaskReconcile) {
  const std::string task = uuid(), nonce = uuid();
  make_home("transient", nonce);
  lease_directory(task);
  Seen seen;
  BridgeCall call =
      start_run(run_params(task, nonce, Value{{"stage", "download"}, {"appId", 600}, {"validate", false}}), seen);
  read_until(call, seen, [](const Seen& s) { return s.data.find("downloading app 600") != std::string::npos; });
  ASSERT_TRUE(seen.has_event("started"));
  ASSERT_TRUE(call.close("cancelled", "the calling plugin stopped"));
  // Leaves the provider time to react to the close; a stop sent by mistake would show in the
  // checks below.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(container_state(nonce), "running");
  EXPECT_EQ(phase(nonce), "started");
  // No standard input outside the login stage; the claimed directory on /data.
  const std::string config = container_config(nonce);
  EXPECT_TRUE(config.starts_with("false false true 0:0 false none ")) << config;
  // The two mounts are looked for one by one, so their order in the Engine's answer does not
  // matter.
  EXPECT_NE(config.find("/var/lib/zelk-steam,"), std::string::npos) << config;
  EXPECT_NE(config.find("/data,"), std::string::npos) << config;
  {
    // Read before the reconciliation, because the same count is expected to be 1 after it.
    auto actions = engine_actions(nonce);
    EXPECT_EQ(actions["stop"], 0);
  }

  // Called with the task's id and not the nonce: the journal records both, so the helper can be
  // found from either.
  EXPECT_EQ(answer("taskReconcile", Value{{"taskId", task}}), Value({{"type", "cleaned"}}));
  EXPECT_EQ(phase(nonce), "cleaned");
  EXPECT_EQ(container_state(nonce), "");
  {
    auto actions = engine_actions(nonce);
    EXPECT_EQ(actions["create"], 1);
    EXPECT_EQ(actions["start"], 1);
    EXPECT_EQ(actions["stop"], 1);
  }
  // Nothing is left of the task.
  EXPECT_EQ(answer("taskReconcile", Value{{"taskId", task}}), Value({{"type", "cleaned"}}));
}

// A killed provider cannot save or send anything more, so the next one has only the journal and
// the Engine to go by.
TEST_F(SteamRun, ProviderKilledAfterStartIsReconciledWithoutASecondCreateOrStart) {
  const std::string task = uuid(), nonce = uuid();
  make_home("transient", nonce);
  lease_directory(task);
  {
    Seen seen;
    BridgeCall call =
        start_run(run_params(task, nonce, Value{{"stage", "download"}, {"appId", 600}, {"validate", false}}), seen);
    // The event is sent after the started phase is saved, so the kill below finds that phase on
    // disk.
    read_until(call, seen, [](const Seen& s) { return s.has_event("started"); });
    ASSERT_TRUE(seen.has_event("started"));
  }
  provider_.kill();
  // The container belongs to the Engine and not to the provider's process, so it survives the
  // kill.
  EXPECT_EQ(container_state(nonce), "running");
  ASSERT_TRUE(provider_.launch());
  EXPECT_EQ(answer("reconcile", Value{{"nonce", nonce}}), Value({{"type", "cleaned"}}));
  EXPECT_EQ(phase(nonce), "cleaned");
  EXPECT_EQ(container_state(nonce), "");
  {
    // One create and one start over both providers show that the second one took over the old
    // container; the stop and the removal are its own.
    auto actions = engine_actions(nonce);
    EXPECT_EQ(actions["create"], 1);
    EXPECT_EQ(actions["start"], 1);
    EXPECT_EQ(actions["stop"], 1);
    EXPECT_EQ(actions["destroy"], 1);
  }
}

TEST_F(SteamRun, ProviderKilledBetweenEngineStepsIsReconciledWithoutResending) {
  // The Engine is reached through a proxy that keeps one request back: the
  // run waits for that request's reply when the provider is killed, and the
  // Engine never saw it.
  vantreel::testing::EngineProxy proxy(machine::engine_socket());
  // The provider from the set-up talks to the Engine directly. It has to be stopped so that the
  // next launch reads the new socket path.
  provider_.shut_down();
  machine::write_private(provider_.config_file(), R"({"socketPath":")" + proxy.path().string() + R"("})");
  struct Case {
    const char* held;
    const char* pattern;
    const char* phase;      // of the journal when the provider is killed
    const char* container;  // its state then ("" none)
    const char* refusal;    // of the reconciliation; null: cleaned
    int creates;
  };
  // Each pattern matches one step's request line. The create path ends at the query mark, the
  // other two need a full 64-digit id, and the space after start marks the end of the path.
  const Case cases[] = {
      {"create", R"(^POST /v[0-9.]+/containers/create\?)", "creating", "", "原 Steam helper 创建回执不确定，不能重放或释放目录", 0},
      {"attach", R"(^POST /v[0-9.]+/containers/[0-9a-f]{64}/attach\?)", "created", "created", nullptr, 1},
      {"start", R"(^POST /v[0-9.]+/containers/[0-9a-f]{64}/start )", "starting", "created", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("held: ") + c.held);
    // A request kept from the previous case would make the wait below return at once, before this
    // case's run had sent anything.
    proxy.clear_held();
    proxy.hold(c.pattern);
    ASSERT_TRUE(provider_.launch());
    const std::string nonce = uuid();
    make_home("transient", nonce);
    const Value params = run_params(uuid(), nonce, Value{{"stage", "probe"}});
    // Sent again while the run finds the operations lock busy.
    std::optional<BridgeCall> run;
    // The usual start helper cannot be used here: it waits for a first event, and a run held at
    // one of these steps sends none.
    for (int tries = 0; !run; ++tries) {
      ASSERT_LT(tries, 100) << provider_.process().stderr_text();
      BridgeCall call = open("run", params);
      std::optional<from_provider::Closed> closed;
      // Watches two things in turn for up to 300 waits of 100 ms, about 30 seconds: the proxy
      // holding the request, or the call being closed.
      for (int waits = 0; waits < 300 && !closed; ++waits) {
        if (proxy.wait_held(100ms)) break;
        auto got = call.next(0ms);
        if (auto* closing = std::get_if<from_provider::Closed>(&got)) closed = *closing;
      }
      // Not closed means that the request was held or that the time ran out; the assertion after
      // the loop tells the two apart.
      if (!closed) {
        run.emplace(std::move(call));
        break;
      }
      // A busy lock is the one close that allows another attempt; a different one fails the test
      // with its message.
      ASSERT_TRUE(lock_busy(closed)) << closed->message;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(proxy.wait_held(0ms));
    // Shows the order of saves. Creating and starting are on disk before their requests go out,
    // while created is saved after the create's reply and still stands during the attach.
    EXPECT_EQ(phase(nonce), c.phase);
    run.reset();  // sends nothing; the call belongs to the program's host
    provider_.kill();
    // Even in the start case the container is only created, because the held start never reached
    // the Engine.
    EXPECT_EQ(container_state(nonce), c.container);

    // Must be lifted before the new launch, or a matching request of the reconciliation would be
    // held as well.
    proxy.hold("");
    ASSERT_TRUE(provider_.launch());
    // With a create in doubt, no container id was ever saved, so the reconciliation refuses and
    // leaves the phase alone. In the other two cases the id is known and the container can be
    // removed.
    if (c.refusal) {
      const auto refused = failure("reconcile", Value{{"nonce", nonce}});
      EXPECT_EQ(refused.code, "steamHelper");
      EXPECT_EQ(refused.message, c.refusal);
      EXPECT_EQ(phase(nonce), c.phase);
    } else {
      EXPECT_EQ(answer("reconcile", Value{{"nonce", nonce}}), Value({{"type", "cleaned"}}));
      EXPECT_EQ(phase(nonce), "cleaned");
    }
    EXPECT_EQ(container_state(nonce), "");
    auto actions = engine_actions(nonce);
    // The held create counts as 0, since the Engine never received it; the other cases have the
    // one create from before the kill.
    EXPECT_EQ(actions["create"], c.creates);
    // Stays 0 in the start case too: the reconciliation removes the container and does not send
    // the start again.
    EXPECT_EQ(actions["start"], 0);
    // As many removals as creates, so no case leaves a container behind.
    EXPECT_EQ(actions["destroy"], c.creates);
    // The next case needs a fresh launch, with its own pattern already set in the proxy.
    provider_.shut_down();
  }
}

}  // namespace
