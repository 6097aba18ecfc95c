// The start capture and the takeover capture against the real Engine, with
// busybox TTY containers made and attached here.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "vantreel_testing/tty_containers.hpp"
#include "vantreel/engine/events.hpp"
#include "vantreel/state/store.hpp"
#include "vantreel/terminal/capture.hpp"

// POSIX leaves this declaration to the program. posix_spawn below passes it on so that the child
// gets the same environment.
extern char** environ;

namespace vantreel::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::probed_client;

// One random label for the whole test process. Each container made here carries it, so the cleanup
// does not touch those of another run.
const std::string& run_label() {
  static const std::string value = core::Uuid::v4().str();
  return value;
}

class Cleanup : public ::testing::Environment {
 public:
  // Runs once after the last test, also when tests failed, so a test need not remove its own
  // containers.
  void TearDown() override { testing::remove_labelled(run_label()); }
};
// Registered during static initialisation, before the tests run. googletest owns the object and
// deletes it; the variable exists only to make the call happen.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// Runs one coroutine to its end on a runtime of its own, so the checks after it see finished work.
// Bodies use EXPECT with co_return, because the ASSERT macros contain a plain return, which a
// coroutine does not allow.
void run_async(std::function<ombrel::Async<void>()> body) {
  ombrel::Runtime runtime(2, 2);
  auto status = runtime.block_on([&]() -> ombrel::Async<ombrel::Status> {
    co_await body();
    co_return ombrel::Status{};
  });
  EXPECT_TRUE(status) << status.error().alternate();
}

struct Journal {
  std::vector<JournalEntry> entries;
  std::string output;  // the payloads, in order
  std::size_t gaps = 0;
};

// Pages through the journal from the start, each read going on after the last sequence taken.
// Stops at the end entry, at an empty read or at an error, so a journal still live gives what it
// has so far.
Journal read_all(const fs::path& dir) {
  Journal j;
  std::uint64_t cursor = 0;
  for (;;) {
    auto got = read_journal_after(dir, cursor);
    EXPECT_TRUE(got) << got.error().message;
    if (!got || got->empty()) return j;
    for (auto& e : *got) {
      if (auto* r = std::get_if<JournalRecord>(&e)) {
        cursor = r->sequence;
        j.output += r->data;
      } else if (auto* g = std::get_if<JournalGap>(&e)) {
        // `next` is the first sequence after the marker, and reads give what follows the cursor.
        // Gap{2} therefore sets the cursor to 1, and the next read starts with record 2.
        cursor = g->next - 1;
        ++j.gaps;
      }
      j.entries.push_back(e);
      if (std::holds_alternative<JournalEnd>(e)) return j;
    }
  }
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vantreel-capture-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own mutable storage.
    state_dir_ = ::mkdtemp(templ.data());
    paths_ = prepare_private_dirs(state_dir_).value();
    // Only the path is worked out here; the generation directory itself is left to the code that
    // opens the journal.
    dir_ = journal_generation_dir(paths_.terminal_dir, instance_, run_id_);
  }
  void TearDown() override { fs::remove_all(state_dir_); }

  fs::path state_dir_;
  StatePaths paths_;
  // googletest builds a new fixture for each test, so each one gets fresh ids and its own
  // generation.
  core::Uuid instance_ = core::Uuid::v4();
  core::Uuid run_id_ = core::Uuid::v4();
  fs::path dir_;
};

// The start's side as the lifecycle does it: anchor, start raced against the
// reader, confirmation raced against the reader.
TEST_F(CaptureTest, AnInstantExitIsCapturedFromItsFirstByteAndEndsWithItsCode) {
  run_async([&]() -> ombrel::Async<void> {
    auto client = co_await probed_client();
    const std::string id = co_await testing::create_tty_container(client, "echo hello; exit 3", run_label());
    StartAnchor anchor;
    anchor.started = std::chrono::steady_clock::now();
    // Taken before the attach, so the event query that starts here cannot miss the attach event.
    anchor.since = epoch_nanos_fit().value();
    auto attached = co_await engine::attach_container(client, id, false);
    EXPECT_TRUE(attached);
    for (;;) {
      // Moves forward with each round, so an event recorded after the previous query falls inside
      // the next one.
      const auto until = epoch_nanos_fit().value();
      auto events = co_await engine::query_container_events(client, id, anchor.since, until);
      EXPECT_TRUE(events);
      // Exactly one event is expected, the attach made above. Leaving early still fails the test,
      // since the journal then lacks the output checked below.
      if (!events || events->size() > 1) co_return;
      if (events->size() == 1) {
        anchor.attach_time = events->front().time_nano;
        break;
      }
      co_await ombrel::sleep_for(20ms);
    }
    // Read once the attach event is known and before the start is requested. It is the lower bound
    // for the start time, which tells this start from an earlier one.
    anchor.after = epoch_nanos_fit().value();
    // The buffer owns the attach stream from here on, and each wait up to the capture is raced
    // against its reader.
    StartupBuffer buffer(std::move(*attached));
    auto starting = engine::start_container(client, id);
    auto started = co_await with_startup_reader(buffer, std::move(starting));
    EXPECT_TRUE(started);
    auto view = testing::run_view(client, id, run_id_);
    vantreel::Run run = co_await with_startup_reader(buffer, std::move(view));
    // Held in this scope through both confirmations and the capture.
    auto lock = acquire_operations_lock(paths_).value();
    auto confirming = confirm_start_for_capture(anchor, run, dir_, client, lock);
    auto writer = co_await with_startup_reader(buffer, std::move(confirming));
    EXPECT_TRUE(writer);
    if (!writer) co_return;
    // A second confirmation finds a writer in place and gives none.
    auto second = co_await confirm_start_for_capture(anchor, run, dir_, client, lock);
    EXPECT_FALSE(second);
    auto result = co_await run_startup_capture(run, std::move(buffer), dir_, std::move(*writer), client);
    EXPECT_TRUE(result) << result.error().message;
  });
  const Journal j = read_all(dir_);
  // The TTY turns the newline of echo into "\r\n". No gap may appear, because the attach was in
  // place before the container started.
  EXPECT_EQ(j.output, "hello\r\n");
  EXPECT_EQ(j.gaps, 0u);
  ASSERT_FALSE(j.entries.empty());
  EXPECT_EQ(j.entries.back(), JournalEntry(JournalEnd{JournalStatus::exited(3)}));
  // A probe gives false when nobody holds the lock, so the finished capture has let go of both.
  EXPECT_FALSE(probe_journal_lock(dir_, "writer.lock").value());
  EXPECT_FALSE(probe_journal_lock(dir_, "live.lock").value());
}

// The first event must be an attach at exactly the anchor's time and the second a start. The start
// time may not lie before `after` nor past the start event, and an exited run also needs a die as
// third event. With after 20 and start 25, an event at 25 passes and one at 24 does not.
TEST(StartEventsTest, OnlyTheStartThatFollowedTheAnchorPasses) {
  using K = engine::ContainerEventKind;
  struct Case {
    const char* name;
    std::vector<engine::ContainerEvent> events;
    // Small numbers stand in for nanosecond times, as only their order and equality matter.
    std::uint64_t attach, after, start;
    bool exited;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"attach then start", {{K::Attach, 10}, {K::Start, 30}}, 10, 20, 25, false, true},
      {"start at its event's time", {{K::Attach, 10}, {K::Start, 25}}, 10, 20, 25, false, true},
      {"exited with a die", {{K::Attach, 10}, {K::Start, 30}, {K::Die, 40}}, 10, 20, 25, true, true},
      {"exited without a die", {{K::Attach, 10}, {K::Start, 30}}, 10, 20, 25, true, false},
      {"another attach", {{K::Attach, 11}, {K::Start, 30}}, 10, 20, 25, false, false},
      {"start before the anchor was done", {{K::Attach, 10}, {K::Start, 30}}, 10, 26, 25, false, false},
      {"start after its event", {{K::Attach, 10}, {K::Start, 24}}, 10, 20, 25, false, false},
      {"attach only", {{K::Attach, 10}}, 10, 20, 25, false, false},
      {"third event not a die", {{K::Attach, 10}, {K::Start, 30}, {K::Start, 40}}, 10, 20, 25, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_start_events(c.events, c.attach, c.after, c.start, c.exited), c.pass) << c.name;
  }
}

// The output before the capture drains is more than the buffer holds: one
// gap, then the newest bytes in full records, then the end.
TEST_F(CaptureTest, MoreThanTheBufferHoldsLeavesOneGapThenTheNewestBytes) {
  run_async([&]() -> ombrel::Async<void> {
    auto client = co_await probed_client();
    // On the TTY this comes to 1,488,895 bytes, each number followed by "\r\n".
    const std::string id = co_await testing::create_tty_container(client, "seq 1 200000", run_label());
    auto attached = co_await engine::attach_container(client, id, false);
    EXPECT_TRUE(attached);
    StartupBuffer buffer(std::move(*attached));
    auto starting = engine::start_container(client, id);
    auto started = co_await with_startup_reader(buffer, std::move(starting));
    EXPECT_TRUE(started);
    while (buffer.attach) co_await read_attach_startup_chunk(buffer);
    // The loop above ran until the stream closed, so the whole output has gone through the buffer
    // before any capture exists.
    EXPECT_TRUE(buffer.overflowed);
    EXPECT_EQ(buffer.size(), kStartupBufferLimit);
    // The container has exited by now; wait until the Engine says so.
    vantreel::Run run;
    // Polls for at most about 5 seconds. The capture gets this view of the run, and the exit code
    // expected at the end is that of an exited container.
    for (int i = 0; i < 100; ++i) {
      run = co_await testing::run_view(client, id, run_id_);
      if (run.state == InstanceState::Exited) break;
      co_await ombrel::sleep_for(50ms);
    }
    // Opens the writer directly, without an anchor, because this test is about the buffer and not
    // about confirming the start.
    auto writer = open_journal_writer(dir_).value();
    auto result = co_await run_startup_capture(run, std::move(buffer), dir_, std::move(*writer), client);
    EXPECT_TRUE(result) << result.error().message;
  });
  // Rebuilds the complete output and keeps its tail, which is what a buffer that drops its oldest
  // bytes must hold.
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
  expected = expected.substr(expected.size() - kStartupBufferLimit);
  const Journal j = read_all(dir_);
  EXPECT_EQ(parse_journal_head(dir_).value().sequence, 129u);  // the gap marker and 128 full records
  ASSERT_FALSE(j.entries.empty());
  // The marker itself takes sequence 1, so the first record after it is number 2.
  EXPECT_EQ(j.entries.front(), JournalEntry(JournalGap{2}));
  EXPECT_EQ(j.gaps, 1u);
  // Compared with == so that a failure prints the size instead of two very large strings.
  EXPECT_TRUE(j.output == expected) << j.output.size();
  EXPECT_EQ(j.entries.back(), JournalEntry(JournalEnd{JournalStatus::exited(0)}));
}

// The flood's lines: a nine-digit line number and a fixed text, "\r\n" after
// it on the TTY, so that any byte's place in the output is known.
constexpr std::string_view kFloodText = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// 9 + 1 + 62 + 2 = 74 bytes, so line n starts at byte (n - 1) * 74.
constexpr std::uint64_t kFloodLine = 9 + 1 + kFloodText.size() + 2;

std::string flood_line(std::uint64_t n) { return fmt::format("{:09} {}\r\n", n, kFloodText); }

// Where a record taken from the middle of the flood starts in it: its first
// whole line tells; none when it holds no whole line.
std::optional<std::uint64_t> locate_in_flood(std::string_view data) {
  const auto nl = data.find('\n');
  // All nine digits after the newline must be there, or the line number would be read short.
  if (nl == std::string_view::npos || data.size() < nl + 1 + 9) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : data.substr(nl + 1, 9)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Rejects a number too small for the bytes before it, which would make the unsigned subtraction
  // below wrap.
  if (n == 0 || (n - 1) * kFloodLine < nl + 1) return std::nullopt;
  return (n - 1) * kFloodLine - (nl + 1);
}

// A flood (output much faster than the journal takes it): the start-up
// buffer overflows again during every append, yet every other record
// carries output in full, and output is only ever missing where a gap marker
// says so. A follower reads beside the capture, as a terminal stream does.
TEST_F(CaptureTest, UnderAFloodEveryOtherRecordCarriesOutputAndEveryLossIsMarked) {
  // About 148 MB, some 7 s at the TTY's pace here.
  constexpr std::uint64_t kLines = 2'000'000;
  // Doubled braces come out of fmt as single ones for awk. The %09d and the text must match
  // flood_line, as the TTY adds only the carriage return.
  const std::string script =
      fmt::format("awk 'BEGIN {{ for (i = 1; i <= {}; i++) printf \"%09d {}\\n\", i }}' | cat", kLines, kFloodText);
  std::vector<JournalEntry> seen;
  std::atomic<bool> stop{false};
  // Starts before the journal exists, so a failed read is treated like an empty one and tried
  // again after a millisecond.
  std::thread follower([&] {
    std::uint64_t cursor = 0;
    while (!stop) {
      auto got = read_journal_after(dir_, cursor);
      if (!got || got->empty()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      for (auto& e : *got) {
        if (const auto* r = std::get_if<JournalRecord>(&e)) cursor = r->sequence;
        if (const auto* g = std::get_if<JournalGap>(&e)) cursor = g->next - 1;
        // Looked at before the entry is moved into `seen`.
        const bool end = std::holds_alternative<JournalEnd>(e);
        seen.push_back(std::move(e));
        if (end) return;
      }
    }
  });
  run_async([&]() -> ombrel::Async<void> {
    auto client = co_await probed_client();
    const std::string id = co_await testing::create_tty_container(client, script, run_label());
    auto attached = co_await engine::attach_container(client, id, false);
    EXPECT_TRUE(attached);
    if (!attached) co_return;
    StartupBuffer buffer(std::move(*attached));
    // The writer is opened before the container starts, so the journal is in place before the
    // first byte of output.
    auto writer = open_journal_writer(dir_).value();
    auto starting = engine::start_container(client, id);
    auto started = co_await with_startup_reader(buffer, std::move(starting));
    EXPECT_TRUE(started);
    auto view = testing::run_view(client, id, run_id_);
    vantreel::Run run = co_await with_startup_reader(buffer, std::move(view));
    auto result = co_await run_startup_capture(run, std::move(buffer), dir_, std::move(*writer), client);
    EXPECT_TRUE(result) << result.error().message;
  });
  for (int i = 0; i < 500 && (seen.empty() || !std::holds_alternative<JournalEnd>(seen.back())); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Ends the follower if no end entry ever came; without it the join would not return.
  stop = true;
  follower.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), JournalEntry(JournalEnd{JournalStatus::exited(0)}));

  std::uint64_t full = 0, gaps = 0;
  std::optional<std::uint64_t> next;  // where the next record goes on, when no gap came between
  std::uint64_t last_end = 0;
  for (const auto& e : seen) {
    if (std::holds_alternative<JournalGap>(e)) {
      // After a gap the position is unknown and has to be found again from the record's own text.
      next.reset();
      ++gaps;
      continue;
    }
    const auto* r = std::get_if<JournalRecord>(&e);
    if (r == nullptr) continue;
    if (r->data.size() == kMaxJournalRecord) ++full;
    const std::optional<std::uint64_t> at = next ? next : locate_in_flood(r->data);
    ASSERT_TRUE(at) << "record " << r->sequence << " holds no whole line after a gap";
    // A position found again after a gap may skip output but not repeat what an earlier record
    // carried.
    ASSERT_GE(*at, last_end) << "record " << r->sequence << " goes back in the output";
    ASSERT_LE(*at + r->data.size(), kLines * kFloodLine);
    std::string expected;
    for (std::uint64_t n = *at / kFloodLine + 1; expected.size() < *at % kFloodLine + r->data.size(); ++n) {
      expected += flood_line(n);
    }
    ASSERT_TRUE(expected.compare(*at % kFloodLine, r->data.size(), r->data) == 0)
        << "record " << r->sequence << " does not go on from the one before, and no gap marker came between";
    next = *at + r->data.size();
    last_end = *next;
  }
  const std::uint64_t published = parse_journal_head(dir_).value().sequence;
  EXPECT_EQ(last_end, kLines * kFloodLine) << "the newest output is in the journal";
  // Without a single gap the journal was never outrun and the share of full records below would
  // prove nothing.
  EXPECT_GT(gaps, 0u) << "no flood: the journal kept up";
  // Strict alternation of gap marker and full record would give one half; 0.45 leaves room for
  // records that are not full. Of 1000 published, 450 must be full.
  EXPECT_GE(static_cast<double>(full), 0.45 * static_cast<double>(published))
      << full << " full records, " << gaps << " gaps of " << published << " published";
}

// A provider killed mid-run leaves its journal live and unlocked; a takeover
// marks a gap, continues the sequence and ends the journal with the exit.
TEST_F(CaptureTest, AKilledProviderLeavesTheJournalLiveForATakeover) {
  std::string id;
  vantreel::Run run;
  run_async([&]() -> ombrel::Async<void> {
    auto client = co_await probed_client();
    // Writes a line about every tenth of a second and never ends by itself, so there is output
    // before and after the takeover and the exit comes only from the kill below.
    id = co_await testing::create_tty_container(
        client, "i=0; while :; do echo line$i; i=$((i+1)); sleep 0.1; done", run_label());
    auto started = co_await engine::start_container(client, id);
    EXPECT_TRUE(started);
    run = co_await testing::run_view(client, id, run_id_);
  });
  ASSERT_FALSE(id.empty());

  const std::string dir = dir_.string();
  const std::string run_text = run_id_.str();
  // The pointers refer to the strings above, which must outlive the spawn. posix_spawn wants char*
  // but does not write through it, and the list has to end in null.
  std::vector<char*> argv{const_cast<char*>(CAPTURE_VICTIM), const_cast<char*>(dir.c_str()),
                          const_cast<char*>(id.c_str()), const_cast<char*>(run_text.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, CAPTURE_VICTIM, nullptr, nullptr, argv.data(), environ), 0);
  std::uint64_t before_kill = 0;
  // Waits up to about 10 seconds for five published entries. The head cannot be read until the
  // child has made the journal, so a failed parse only means another round.
  for (int i = 0; i < 200 && before_kill < 5; ++i) {
    std::this_thread::sleep_for(50ms);
    auto head = parse_journal_head(dir_);
    if (head) before_kill = head->sequence;
  }
  ASSERT_GE(before_kill, 5u);
  ::kill(pid, SIGKILL);
  // After waitpid the child is gone and the kernel has closed its descriptors, so its file locks
  // are released before the probes below.
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto left = parse_journal_head(dir_).value();
  // SIGKILL gave the child no chance to write an end, so the head still says live although nobody
  // holds the locks.
  EXPECT_TRUE(left.status.is_live());
  EXPECT_FALSE(probe_journal_lock(dir_, "writer.lock").value());
  EXPECT_FALSE(probe_journal_lock(dir_, "live.lock").value());

  // The ledger knows the run; the takeover asks it before it writes.
  {
    Data data;
    Entry entry;
    entry.instance.instance_id = instance_;
    entry.instance.state = InstanceState::Running;
    entry.instance.run = run;
    data.instances.emplace(instance_, entry);
    // The lock ends with this block, before the takeover is started.
    auto lock = acquire_operations_lock(paths_).value();
    ASSERT_TRUE(save_state(lock, data));
  }
  DockerContext context;
  context.paths = paths_;
  run_async([&]() -> ombrel::Async<void> {
    auto client = co_await probed_client();
    RunTerminalState target{run.container_id, run.started_at, std::nullopt, client, true};
    ombrel::JoinSet<ombrel::StreamError> session(co_await boost::asio::this_coro::executor);
    // Runs as a task beside this coroutine, which meanwhile watches the journal from outside as
    // another process would.
    session.spawn(attach_and_capture(instance_, run_id_, context, target, dir_));
    for (int i = 0; i < 200; ++i) {
      // At most about 10 seconds until the sequence has grown by 4. From 5 that means reaching 9,
      // which covers the gap marker and some new output.
      co_await ombrel::sleep_for(50ms);
      if (parse_journal_head(dir_).value().sequence >= left.sequence + 4) break;
    }
    // Held again, now by the takeover, while the capture is running.
    EXPECT_TRUE(probe_journal_lock(dir_, "live.lock").value());
    auto killed = co_await engine::kill_container(client, id);
    EXPECT_TRUE(killed);
    for (int i = 0; i < 200; ++i) {
      co_await ombrel::sleep_for(50ms);
      if (!parse_journal_head(dir_).value().status.is_live()) break;
    }
    // It parks once the journal has ended.
    auto early = session.try_join_next();
    EXPECT_FALSE(early);
    // The parked task would not finish by itself, so it is shut down while the context and client
    // it works with still exist.
    co_await session.shutdown();
  });
  const auto head = parse_journal_head(dir_).value();
  // The container was ended by SIGKILL, which is reported as 128 + 9.
  EXPECT_EQ(head.status, JournalStatus::exited(137));
  // Read from the record before the takeover: then the gap, then the rest.
  auto after = read_journal_after(dir_, left.sequence - 1).value();
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(std::get<JournalRecord>(after[0]).sequence, left.sequence);
  // The marker takes the sequence after the last old record. If that record was 5, the marker is 6
  // and names 7 as next, and the first new record is 7.
  EXPECT_EQ(after[1], JournalEntry(JournalGap{left.sequence + 2}));
  EXPECT_EQ(std::get<JournalRecord>(after[2]).sequence, left.sequence + 2);
  EXPECT_NE(std::get<JournalRecord>(after[2]).data.find("line"), std::string::npos);
}

}  // namespace
}  // namespace vantreel::terminal
