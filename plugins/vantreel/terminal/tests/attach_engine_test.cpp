// terminalAttach as the host sees it, through the real provider program and
// the real Engine: replay and follow, console input, resize, the end of a
// run, resumption after a provider restart, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "vantreel_testing/attach_host.hpp"
#include "vantreel/terminal/attach.hpp"

namespace vantreel::terminal {
namespace {

using namespace attach_host;

const std::string& run_label() {
  static const std::string value = core::Uuid::v4().str();
  return value;
}

class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override { remove_labelled(run_label()); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// What one stream delivered so far.
struct Collected {
  std::string output;
  std::vector<TerminalEvent> events;
  std::uint64_t cursor = 0;  // as the host would resume
  std::size_t gaps = 0;
};

// Reads events until `done` holds for one of them; false on a close or a
// timeout (the test fails with the reason).
bool read_until(Provider& p, std::uint64_t id, Collected& c, const std::function<bool(const TerminalEvent&)>& done,
                std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Seen seen = p.next(id, std::max(left, 1ms));
    if (seen.timed_out || seen.closed) {
      ADD_FAILURE() << (seen.closed ? "closed: " + seen.code + " " + seen.message : "timed out") << "; output so far:\n"
                    << c.output;
      return false;
    }
    const TerminalEvent& e = *seen.event;
    if (const auto* o = std::get_if<TerminalOutput>(&e)) {
      c.output += o->data;
      c.cursor = o->seq;
    } else if (const auto* g = std::get_if<TerminalGap>(&e)) {
      c.cursor = g->after_seq;
      ++c.gaps;
    }
    c.events.push_back(e);
    if (done(e)) return true;
  }
}

auto output_contains(Collected& c, std::string text) {
  return [&c, text](const TerminalEvent&) { return c.output.find(text) != std::string::npos; };
}
auto is_written(std::uint64_t id) {
  return [id](const TerminalEvent& e) { return e == TerminalEvent(TerminalWritten{id}); };
}
auto is_control(std::uint64_t id) {
  return [id](const TerminalEvent& e) {
    const auto* c = std::get_if<ControlResult>(&e);
    return c != nullptr && c->id == id;
  };
}
bool saw(const Collected& c, const TerminalEvent& e) {
  return std::find(c.events.begin(), c.events.end(), e) != c.events.end();
}

// The stream closes (without taking a credit) with this error.
void expect_closed(Provider& p, std::uint64_t id, std::string_view code, std::string_view message,
                   std::chrono::milliseconds timeout = 10s) {
  Seen seen = p.next(id, timeout, false);
  ASSERT_TRUE(seen.closed) << (seen.timed_out ? "timed out" : "an event came first");
  EXPECT_EQ(seen.code, code);
  EXPECT_EQ(seen.message, message);
}

void expect_opened(Provider& p, std::uint64_t id, const RunRef& run) {
  SCOPED_TRACE("stream " + std::to_string(id));
  Seen seen = p.next(id);
  ASSERT_TRUE(seen.event) << seen.code << " " << seen.message;
  EXPECT_EQ(*seen.event, TerminalEvent(TerminalOpened{run}));
}

class Attach : public ::testing::Test {
 protected:
  std::unique_ptr<Provider> provider() {
    auto p = std::make_unique<Provider>(node_.provider_options(VANTREEL_BINARY));
    node_.wait_start_up_passes();
    return p;
  }
  RunRef ref(const core::Uuid& run) const { return RunRef{node_.instance_ref(), run.str()}; }
  std::string open(const core::Uuid& run, std::optional<std::uint64_t> after = std::nullopt) const {
    return open_payload(node_.instance_ref(), run, after);
  }

  TestNode node_;
};

TEST_F(Attach, ReplaysFollowsTypesResizesAndEndsWithTheExitCode) {
  const core::Uuid run = node_.start_instance({"sh"}, run_label());
  auto p = provider();

  // First attach: its takeover capture starts the journal with a gap marker.
  p->open(1, open(run));
  expect_opened(*p, 1, ref(run));
  Collected first;
  p->send_input(1, 1, "echo zz$((40+2))\n");
  ASSERT_TRUE(read_until(*p, 1, first, output_contains(first, "zz42")));
  if (!saw(first, TerminalWritten{1})) {
    ASSERT_TRUE(read_until(*p, 1, first, is_written(1)));
  }
  EXPECT_TRUE(saw(first, TerminalGap{1})) << "the journal starts with the capture's gap marker";
  p->send_resize(1, 2, 100, 33);
  ASSERT_TRUE(read_until(*p, 1, first, is_control(2)));
  EXPECT_EQ(first.events.back(), TerminalEvent(ControlResult{2, true, 100, 33, ""}));
  p->send_input(1, 3, "stty size\n");
  ASSERT_TRUE(read_until(*p, 1, first, output_contains(first, "33 100")));
  // A refused resize answers and the stream goes on.
  p->send_resize(1, 4, 4'097, 24);
  ASSERT_TRUE(read_until(*p, 1, first, is_control(4)));
  EXPECT_EQ(first.events.back(), TerminalEvent(ControlResult{4, false, 0, 0, std::string(kResizeBounds)}));
  p->cancel(1);

  // A second attach replays the whole journal, then follows it.
  p->open(2, open(run));
  expect_opened(*p, 2, ref(run));
  Collected second;
  ASSERT_TRUE(read_until(*p, 2, second, output_contains(second, "33 100")));
  EXPECT_NE(second.output.find("zz42"), std::string::npos);
  EXPECT_EQ(second.events.front(), TerminalEvent(TerminalGap{1}));
  p->send_input(2, 1, "echo again$((1+1))\n");
  ASSERT_TRUE(read_until(*p, 2, second, output_contains(second, "again2")));
  if (!saw(second, TerminalWritten{1})) {
    ASSERT_TRUE(read_until(*p, 2, second, is_written(1)));
  }
  // Control ids only grow.
  p->send_input(2, 1, "echo never\n");
  expect_closed(*p, 2, "invalidArgument", kControlIdOrder);

  // A third attach resumes from the cursor; the run exits with code 3.
  p->open(3, open(run, second.cursor));
  expect_opened(*p, 3, ref(run));
  Collected third;
  p->send_input(3, 5, "sleep 1; exit 3\n");
  ASSERT_TRUE(read_until(*p, 3, third, [](const TerminalEvent& e) { return std::holds_alternative<TerminalEnded>(e); },
                         20s));
  EXPECT_TRUE(saw(third, TerminalWritten{5}));
  EXPECT_EQ(third.events.back(), TerminalEvent(TerminalEnded{3}));
  EXPECT_EQ(third.output.find("zz42"), std::string::npos) << "nothing before the cursor is sent again";
  Seen closed = p->next(3, 10s, false);
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(closed.code, "") << closed.message;

  // An ended run replays to its end and closes without error.
  p->open(4, open(run));
  expect_opened(*p, 4, ref(run));
  Collected replay;
  ASSERT_TRUE(read_until(*p, 4, replay, [](const TerminalEvent& e) { return std::holds_alternative<TerminalEnded>(e); }));
  EXPECT_NE(replay.output.find("again2"), std::string::npos);
  EXPECT_EQ(replay.events.back(), TerminalEvent(TerminalEnded{3}));
  p->shutdown();
  EXPECT_EQ(p->complaints(), "");
}

TEST_F(Attach, ResumesAfterAProviderRestartWithAGapThenNewOutput) {
  const core::Uuid run = node_.start_instance({"sh"}, run_label());
  Collected before;
  {
    auto p = provider();
    p->open(1, open(run));
    expect_opened(*p, 1, ref(run));
    p->send_input(1, 1, "echo one$((0+1))\n");
    ASSERT_TRUE(read_until(*p, 1, before, output_contains(before, "one1")));
    p->kill();  // the capture's writer dies with it
  }
  auto p = provider();
  p->open(1, open(run, before.cursor));
  expect_opened(*p, 1, ref(run));
  Collected after;
  p->send_input(1, 1, "echo two$((1+1))\n");
  ASSERT_TRUE(read_until(*p, 1, after, output_contains(after, "two2")));
  const auto gap = std::find_if(after.events.begin(), after.events.end(),
                                [](const TerminalEvent& e) { return std::holds_alternative<TerminalGap>(e); });
  ASSERT_NE(gap, after.events.end()) << "the new capture marks what it may have missed";
  EXPECT_GT(std::get<TerminalGap>(*gap).after_seq, before.cursor);
  const auto two = std::find_if(after.events.begin(), after.events.end(), [](const TerminalEvent& e) {
    const auto* o = std::get_if<TerminalOutput>(&e);
    return o != nullptr && o->data.find("two2") != std::string::npos;
  });
  EXPECT_LT(gap - after.events.begin(), two - after.events.begin());
  EXPECT_EQ(after.output.find("one1"), std::string::npos);
  p->shutdown();
}

// The wall clock as the docker command line takes a time: seconds since the
// epoch with nanoseconds.
std::string epoch_seconds_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(ns / 1'000'000'000),
                static_cast<long long>(ns % 1'000'000'000));
  return text;
}

// The Engine's attach events of the container from `since` (seconds since
// the epoch, as the docker command line takes it) to now.
int attach_events(const std::string& container, const std::string& since) {
  const std::string cmd = "docker -H unix://" + engine_socket() + " events --since " + since + " --until " +
                          epoch_seconds_now() + " --filter container=" + container +
                          " --filter event=attach --format '{{.Action}}'";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return -1;
  int count = 0;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::string_view(line).starts_with("attach")) ++count;
  }
  return ::pclose(out) == 0 ? count : -1;
}

// Inputs in a row share one console connection; once the Engine ends the
// connection's output side (here by its detach keys, Ctrl-P Ctrl-Q), the
// next Input attaches again.
TEST_F(Attach, InputsShareOneConsoleAttachUntilItsOutputEnds) {
  const core::Uuid run = node_.start_instance({"sh"}, run_label());
  auto p = provider();
  const std::string since = epoch_seconds_now();
  p->open(1, open(run));
  expect_opened(*p, 1, ref(run));
  Collected c;
  std::uint64_t id = 0;
  auto type = [&](const std::string& line, const std::string& echo) {
    p->send_input(1, ++id, line);
    ASSERT_TRUE(read_until(*p, 1, c, is_written(id)));
    if (!echo.empty() && c.output.find(echo) == std::string::npos) {
      ASSERT_TRUE(read_until(*p, 1, c, output_contains(c, echo)));
    }
  };
  for (int i = 1; i <= 5; ++i) {
    ASSERT_NO_FATAL_FAILURE(type("echo in$((" + std::to_string(i) + "*11))\n", "in" + std::to_string(i * 11)));
  }
  // The capture's own read-only attach and one console attach.
  EXPECT_EQ(attach_events(node_.container_id(), since), 2);

  // The Engine ends the connection as it reads the keys, so their own write
  // may be confirmed or may meet the drain's end first; the latter closes the
  // stream, and the Input of a new stream then attaches again as well.
  p->send_input(1, ++id, "\x10\x11");
  Seen detached = p->next(1, 15s);
  ASSERT_FALSE(detached.timed_out);
  std::uint64_t stream = 1;
  int least = 3, most = 3;
  if (detached.closed) {
    EXPECT_EQ(detached.code, "unavailable");
    EXPECT_EQ(detached.message, kInputUnconfirmed);
    stream = 2;
    p->open(stream, open(run));
    expect_opened(*p, stream, ref(run));
    id = 0;
    c = Collected{};
    most = 4;  // the new stream may take its own read-only attach
  } else if (*detached.event != TerminalEvent(TerminalWritten{id})) {
    c.events.push_back(*detached.event);
    ASSERT_TRUE(read_until(*p, 1, c, is_written(id)));
  }
  std::this_thread::sleep_for(300ms);  // the Engine closes the connection just after the keys
  p->send_input(stream, ++id, "echo back$((6*7))\n");
  ASSERT_TRUE(read_until(*p, stream, c, is_written(id)));
  if (c.output.find("back42") == std::string::npos) {
    ASSERT_TRUE(read_until(*p, stream, c, output_contains(c, "back42")));
  }
  const int attaches = attach_events(node_.container_id(), since);
  EXPECT_GE(attaches, least);
  EXPECT_LE(attaches, most);
  p->shutdown();
  EXPECT_EQ(p->complaints(), "");
}

TEST_F(Attach, Refusals) {
  const core::Uuid run = node_.start_instance({"sh"}, run_label());
  auto p = provider();
  struct Case {
    const char* name;
    std::string payload;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"first frame not Open", encode_terminal_request(TerminalInput{1, "x"}), "invalidArgument",
       std::string(kTerminalFirstNotOpen)},
      {"foreign run id", open_payload("docker:" + node_.instance_id().str(), run), "invalidArgument",
       std::string(kTerminalRunForeign)},
      {"unknown run", open(core::Uuid::v4()), "notFound", "未知的运行代次"},
      {"unknown instance", open_payload("vantreel:" + core::Uuid::v4().str(), run), "notFound", "实例不存在"},
      {"cursor beyond the journal", open(run, 1'000), "invalidArgument", "续读游标超出该运行已发布的序号"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p->open(id, c.payload);
    expect_closed(*p, id, c.code, c.message);
    ++id;
  }

  p->open(10, open(run));
  expect_opened(*p, 10, ref(run));
  p->input(10, open(run));
  expect_closed(*p, 10, "invalidArgument", kSecondOpen);

  node_.wait_lock_free();
  p->open(11, open(run));
  expect_opened(*p, 11, ref(run));
  p->send_input(11, 0, "x");
  expect_closed(*p, 11, "invalidArgument", kControlIdOrder);

  // Input of no bytes is refused once the capture is live.
  node_.wait_lock_free();
  p->open(12, open(run));
  expect_opened(*p, 12, ref(run));
  p->send_input(12, 1, "");
  expect_closed(*p, 12, "invalidArgument", kInputSize);

  // After a restart the old run opens for replay only: input never reaches
  // the new generation.
  ASSERT_EQ(std::system(("docker restart -t 0 " + node_.container_id() + " >/dev/null").c_str()), 0);
  node_.wait_lock_free();
  p->open(13, open(run));
  expect_opened(*p, 13, ref(run));
  p->send_input(13, 1, "echo never\n");
  expect_closed(*p, 13, "unavailable", kCaptureNotReady, 10s);
  const auto current = node_.recorded_run();
  ASSERT_TRUE(current);
  EXPECT_NE(current->run_id, run) << "the restart is a new generation";
  p->shutdown();
  EXPECT_EQ(p->complaints(), "");
}

TEST_F(Attach, ABusyOperationsLockRefusesTheOpenTheResizeAndTheInput) {
  const core::Uuid run = node_.start_instance({"sh"}, run_label());
  auto p = provider();
  {
    auto lock = node_.hold_operations_lock();
    p->open(1, open(run));
    expect_closed(*p, 1, "unavailable", kLockBusy);
  }
  p->open(2, open(run));
  expect_opened(*p, 2, ref(run));
  Collected c;
  p->send_input(2, 1, "echo a$((2*3))\n");
  ASSERT_TRUE(read_until(*p, 2, c, output_contains(c, "a6")));
  if (!saw(c, TerminalWritten{1})) {
    ASSERT_TRUE(read_until(*p, 2, c, is_written(1)));
  }
  auto lock = node_.hold_operations_lock();
  p->send_resize(2, 2, 80, 24);
  ASSERT_TRUE(read_until(*p, 2, c, is_control(2)));
  EXPECT_EQ(c.events.back(), TerminalEvent(ControlResult{2, false, 0, 0, std::string(kLockBusy)}));
  p->send_input(2, 3, "echo b\n");
  expect_closed(*p, 2, "unavailable", kLockBusy);
  p->shutdown();
}

}  // namespace
}  // namespace vantreel::terminal
