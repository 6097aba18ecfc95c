// The supervisor in the provider program on the real Engine: crash restarts
// up to the circuit, runs that are not crashes, and the auto start once per
// agent boot. Every container carries the test's own node id.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantreel/state/ledger.hpp"
#include "vantreel_testing/provider.hpp"
#include "vantreel_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::Value;
using namespace std::chrono_literals;
using vantreel::Data;
using vantreel::testing::read_file;
using vantreel::testing::machine::capture;
using vantreel::testing::machine::docker;
using vantreel::testing::machine::test_image;

// The lines of `s` joined by spaces.
std::string trimmed(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Engine's start events of this node's containers, followed live from
    // now on (its record of past events is too short under a busy Engine).
    const long since = ::time(nullptr) - 1;
    events_pid_ = trimmed(capture("sh -c '" + docker() + "events --since " + std::to_string(since) +
                                  " --filter label=io.zelk.node=" + provider_.node().str() +
                                  " --filter event=start --format {{.ID}} > " + (provider_.top() / "starts").string() +
                                  " 2>/dev/null & echo $!'"));
  }
  void TearDown() override {
    stop();
    if (!events_pid_.empty()) capture("kill " + events_pid_);
  }

  void launch(const std::string& boot_id) { ASSERT_TRUE(provider_.launch(boot_id)); }
  void stop() {
    if (!provider_.running()) return;
    // The supervisor's tasks never keep the program from ending cleanly.
    EXPECT_EQ(provider_.shut_down(), 0) << provider_.last_stderr();
  }

  // A call, tried again while the patrol or the auto start holds the lock.
  Value call(const std::string& action, const std::string& input, std::optional<std::string> task = {}) {
    return provider_.call(action, input, std::move(task), {.tries = 200, .pause = 50ms, .timeout = 60s});
  }

  std::string save_instance(const std::string& name, const std::string& args, const std::string& events) {
    const std::string id = core::Uuid::v4().str();
    const Value saved = call("instance.save", R"({"createId":")" + id + R"(","name":")" + name +
                                                  R"(","config":{"mode":"docker","image":")" + test_image() +
                                                  R"(","args":)" + args + R"(,"networkMode":"host"}})");
    EXPECT_EQ(saved.value("type", ""), "result") << saved.dump();
    const Value policy = call("instance.events.save", R"({"instanceId":")" + id + R"(","events":)" + events + "}");
    EXPECT_EQ(policy.value("type", ""), "result") << policy.dump();
    return id;
  }

  Data ledger() {
    auto data = vantreel::read_ledger_text(read_file(provider_.state_file()));
    return data ? std::move(*data) : Data{};
  }
  const vantreel::Entry* entry(const Data& data, const std::string& id) {
    auto found = data.instances.find(*core::Uuid::parse(id));
    return found == data.instances.end() ? nullptr : &found->second;
  }
  // Waits until `ready` holds for the ledger.
  bool wait_for(const std::function<bool(const Data&)>& ready, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (ready(ledger())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string container_of(const std::string& id) {
    const Data data = ledger();
    const vantreel::Entry* e = entry(data, id);
    return e != nullptr && e->binding && e->binding->container_id ? *e->binding->container_id : std::string();
  }
  std::vector<std::string> containers() {
    std::vector<std::string> out;
    const std::string text = capture(docker() + "ps -aq --no-trunc --filter label=io.zelk.node=" + provider_.node().str());
    for (std::size_t i = 0; i + 64 <= text.size(); i += 65) out.push_back(text.substr(i, 64));
    return out;
  }

  // A mark of the patrol's progress. Each pass first sweeps the Minecraft
  // helper journals, and a journal left removing a container that is gone is
  // marked cleaned by the first pass that lists it: lays such a journal down
  // (written aside and renamed, so that no pass reads half of it); its path.
  fs::path lay_pass_mark() {
    const Data data = ledger();
    EXPECT_TRUE(data.engine) << read_file(provider_.state_file());
    const fs::path dir = provider_.state() / "minecraft-docker-helpers";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const std::string nonce = core::Uuid::v4().str();
    const std::string gone = core::Uuid::v4().simple() + core::Uuid::v4().simple();
    const std::string text = R"({"node":")" + provider_.node().str() + R"(","taskId":")" + core::Uuid::v4().str() +
                             R"(","nonce":")" + nonce + R"(","accountId":null,"minecraft":true,"engineId":")" +
                             (data.engine ? data.engine->id : std::string()) + R"(","image":"sha256:)" +
                             std::string(64, '0') + R"(","container":")" + gone +
                             R"(","startedAt":null,"phase":"removing","stopAttempted":false})";
    const fs::path aside = dir / (nonce + ".writing");
    vantreel::testing::machine::write_private(aside, text);
    fs::rename(aside, dir / (nonce + ".json"));
    return dir / (nonce + ".json");
  }
  // Waits until a pass has marked `mark` cleaned.
  void wait_for_pass(const fs::path& mark) {
    bool cleaned = false;
    for (auto end = std::chrono::steady_clock::now() + 30s; !cleaned && std::chrono::steady_clock::now() < end;) {
      cleaned = read_file(mark).find(R"("phase":"cleaned")") != std::string::npos;
      if (!cleaned) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(cleaned) << read_file(mark) << provider_.process().stderr_text();
  }
  // Waits for two patrol passes that list the helper journals from now on,
  // one mark at a time: once the second mark is cleaned, the pass that
  // cleaned the first has run its crash sweep to the end, and the next one
  // began a patrol period after it.
  void wait_for_two_passes() {
    wait_for_pass(lay_pass_mark());
    wait_for_pass(lay_pass_mark());
  }

  // How many times the Engine started the container (a moment is given for
  // the last events to arrive).
  int start_events(const std::string& id) {
    std::this_thread::sleep_for(500ms);
    const std::string text = read_file(provider_.top() / "starts");
    int n = 0;
    for (std::size_t i = text.find(id); !id.empty() && i != std::string::npos; i = text.find(id, i + 1)) ++n;
    return n;
  }

  vantreel::testing::Provider provider_{VANTREEL_BINARY, {.name = "supervisor"}};
  std::string events_pid_;
};

constexpr const char* kCrashPolicy = R"({"crashRestart":{"enabled":true,"condition":"on_failure",)"
                                     R"("delaySeconds":1,"maxRetries":2,"stableWindowSeconds":60}})";

TEST_F(Supervisor, CrashesAreRestartedUpToTheCircuit) {
  launch("boot");
  const std::string id = save_instance("crash", R"(["sh","-c","exit 3"])", kCrashPolicy);
  const Value started = call("instance.start", R"({"instanceId":")" + id + R"("})", "start-crash");
  ASSERT_EQ(started.value("type", ""), "result") << started.dump();
  const bool opened = wait_for(
      [&](const Data& d) {
        const vantreel::Entry* e = entry(d, id);
        return e != nullptr && e->event_state.circuit_open;
      },
      60s);
  ASSERT_TRUE(opened) << read_file(provider_.state_file()) << provider_.process().stderr_text();
  // Two patrol passes more: nothing starts after the circuit opened.
  wait_for_two_passes();
  const std::string container = container_of(id);
  ASSERT_FALSE(container.empty());
  EXPECT_EQ(start_events(container), 3);
  EXPECT_EQ(containers().size(), 1u);

  const Data data = ledger();
  const vantreel::Entry& e = *entry(data, id);
  EXPECT_EQ(e.event_state.crash_retries, 2u);
  EXPECT_FALSE(e.event_state.pending_restart_at_ms);
  const std::string circuit = "连续异常退出后的自动重启已达 2 次（上限 2 次）；已暂停自动重启，手动启动后复位";
  EXPECT_EQ(e.event_state.circuit_reason, circuit);
  ASSERT_TRUE(e.event_state.last_event);
  EXPECT_EQ(e.event_state.last_event->kind, "crash_restart");
  EXPECT_EQ(e.event_state.last_event->outcome, "circuit_open");
  EXPECT_EQ(e.event_state.last_event->attempt, 2u);
  EXPECT_EQ(e.event_state.last_event->exit_code, 3);
  EXPECT_EQ(e.event_state.last_event->message, circuit);
  ASSERT_TRUE(e.instance.run);
  EXPECT_EQ(e.last_handled_crash_run_id, e.instance.run->run_id);
  for (const auto& op : data.operations) EXPECT_EQ(op.first.find("events-start-"), std::string::npos) << op.first;

  // A manual start closes the circuit; the next crash counts from zero again.
  const Value again = call("instance.start", R"({"instanceId":")" + id + R"("})", "start-again");
  ASSERT_EQ(again.value("type", ""), "result") << again.dump();
  const bool restarted = wait_for(
      [&](const Data& d) {
        const vantreel::Entry* en = entry(d, id);
        return en != nullptr && en->event_state.last_event && en->event_state.last_event->outcome == "restarted";
      },
      30s);
  ASSERT_TRUE(restarted) << read_file(provider_.state_file());
  const Data after = ledger();
  EXPECT_EQ(entry(after, id)->event_state.last_event->attempt, 1u);
  EXPECT_EQ(entry(after, id)->event_state.last_event->message, "异常退出后第 1 次自动重启已启动");
}

TEST_F(Supervisor, RunsThatAreNoCrashAreNotRestarted) {
  launch("boot");
  // A clean exit under on_failure.
  const std::string clean = save_instance("clean", R"(["sh","-c","exit 0"])", kCrashPolicy);
  // A run killed by hand through instance.kill.
  const std::string manual = save_instance("manual", R"(["sh","-c","exec sleep 120"])", kCrashPolicy);
  ASSERT_EQ(call("instance.start", R"({"instanceId":")" + clean + R"("})", "start-clean").value("type", ""), "result");
  const Value running = call("instance.start", R"({"instanceId":")" + manual + R"("})", "start-manual");
  ASSERT_EQ(running.value("type", ""), "result") << running.dump();
  const std::string run_id = running["output"]["run"]["runId"].get<std::string>();
  const Value killed = call("instance.kill", R"({"instanceId":")" + manual + R"(","runId":")" + run_id + R"("})",
                            "kill-manual");
  ASSERT_EQ(killed.value("type", ""), "result") << killed.dump();
  {
    const Data data = ledger();
    ASSERT_EQ(entry(data, manual)->manual_stop_run_id, core::Uuid::parse(run_id));
  }

  const bool judged = wait_for(
      [&](const Data& d) {
        const vantreel::Entry* c = entry(d, clean);
        const vantreel::Entry* m = entry(d, manual);
        return c != nullptr && c->last_handled_crash_run_id && m != nullptr &&
               m->instance.state == vantreel::InstanceState::Exited;
      },
      30s);
  ASSERT_TRUE(judged) << read_file(provider_.state_file());
  wait_for_two_passes();
  EXPECT_EQ(start_events(container_of(clean)), 1);
  EXPECT_EQ(start_events(container_of(manual)), 1);
  const Data data = ledger();
  EXPECT_FALSE(entry(data, clean)->event_state.last_event);
  EXPECT_FALSE(entry(data, manual)->event_state.last_event);
  EXPECT_FALSE(entry(data, manual)->last_handled_crash_run_id);
}

TEST_F(Supervisor, AutoStartRunsOncePerBootIdentity) {
  for (const int count : {2, 5}) {
    SCOPED_TRACE(count);
    // The first start saves its identity with no enabled instance.
    launch("setup-" + std::to_string(count));
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(save_instance("auto-" + std::to_string(i), R"(["sh","-c","exec sleep 120"])",
                                  R"({"autoStart":{"enabled":true,"delaySeconds":0}})"));
    }
    // Not auto-started: its policy is off.
    const std::string off = save_instance("off", R"(["sh","-c","exec sleep 120"])", "{}");
    stop();

    const std::string boot = "boot-" + std::to_string(count);
    launch("  " + boot + "\n");
    const bool all = wait_for(
        [&](const Data& d) {
          for (const std::string& id : ids) {
            const vantreel::Entry* e = entry(d, id);
            if (e == nullptr || !e->event_state.last_event) return false;
          }
          return true;
        },
        60s);
    ASSERT_TRUE(all) << read_file(provider_.state_file()) << provider_.process().stderr_text();
    stop();
    // The same boot again (without the white space): nothing starts. An auto
    // start that rightly does nothing leaves no trace, so the wait is the
    // patrol's, spawned after it: the pass on launch, and one a period later.
    const fs::path first = lay_pass_mark();
    launch(boot);
    wait_for_pass(first);
    wait_for_pass(lay_pass_mark());
    stop();

    const Data data = ledger();
    EXPECT_EQ(data.last_autostart_boot_id, boot);
    for (const std::string& id : ids) {
      const vantreel::Entry* e = entry(data, id);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->event_state.last_event->kind, "auto_start");
      EXPECT_EQ(e->event_state.last_event->outcome, "started") << e->event_state.last_event->message;
      EXPECT_EQ(e->event_state.last_event->message, "Agent 启动后已自动启动");
      EXPECT_EQ(e->instance.state, vantreel::InstanceState::Running);
      EXPECT_EQ(start_events(container_of(id)), 1) << id;
    }
    EXPECT_FALSE(entry(data, off)->binding);
    EXPECT_EQ(containers().size(), static_cast<std::size_t>(count));
    for (const auto& op : data.operations) EXPECT_EQ(op.first.find("events-start-"), std::string::npos);
    const std::string left = trimmed(capture(docker() + "ps -aq --filter label=io.zelk.node=" + provider_.node().str()));
    if (!left.empty()) capture(docker() + "rm -f " + left + " >/dev/null 2>&1");
    fs::remove(provider_.state_file());
  }
}

}  // namespace
