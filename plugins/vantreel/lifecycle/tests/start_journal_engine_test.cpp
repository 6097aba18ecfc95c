// instance.start through its action row against the real Engine: the new
// run's terminal output, from the first line printed while the start was in
// flight to the exit, lands in the run's journal.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "fixture.hpp"
#include "vantreel/lifecycle/actions.hpp"
#include "vantreel/state/context_tasks.hpp"
#include "vantreel/terminal/journal.hpp"
#include "vantreel/terminal/journal_delete.hpp"

namespace vantreel::lifecycle {

using terminal::JournalEnd;
using terminal::JournalEntry;
using terminal::JournalGap;
using terminal::JournalRecord;
using terminal::JournalStatus;
using terminal::journal_generation_dir;
using terminal::read_journal_after;

namespace {

using core::json::Value;
using namespace testing;
using namespace std::chrono_literals;

// What one reading pass collected. `end` stays empty when time ran out or a read failed, so
// callers must check it before use; `gap` is set by an explicit gap entry as well as by a record
// without data.
struct ReadJournal {
  std::string output;
  std::optional<JournalStatus> end;
  bool gap = false;
};

// Reads the journal from the start until it ends or `limit` passes.
ReadJournal read_until_end(const fs::path& dir, std::chrono::seconds limit) {
  ReadJournal got;
  // Sequence number of the last entry dealt with; each read returns what comes after it, so 0
  // reads from the beginning.
  std::uint64_t cursor = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!got.end && std::chrono::steady_clock::now() < until) {
    auto entries = read_journal_after(dir, cursor);
    if (!entries) {
      // A fatal assertion cannot be used in a function that returns a value, so the failure is
      // recorded here and the caller gets what was read so far.
      ADD_FAILURE() << entries.error().message;
      break;
    }
    // Nothing new yet, but the journal has not ended either: the capture may still be writing, so
    // wait before asking again.
    if (entries->empty()) std::this_thread::sleep_for(50ms);
    for (const JournalEntry& e : *entries) {
      if (const auto* r = std::get_if<JournalRecord>(&e)) {
        cursor = r->sequence;
        if (r->data.empty()) got.gap = true;
        got.output += r->data;
      } else if (const auto* g = std::get_if<JournalGap>(&e)) {
        got.gap = true;
        // `next` is the first sequence after the gap and reads start behind the cursor, so the
        // cursor stops one short: with next = 8 it becomes 7 and record 8 is still delivered.
        cursor = g->next - 1;
      } else {
        got.end = std::get<JournalEnd>(e).status;
      }
    }
  }
  return got;
}

TEST(StartJournalOnEngine, AStartedInstancesOutputLandsInItsJournal) {
  EngineStateDir dir;
  const core::Uuid id = core::Uuid::v4();
  Data data;
  // The one-second sleep separates the early output from the later output, and exit code 3 cannot
  // be confused with a plain success when the end status is checked.
  data.instances[id] = busybox_entry(id, {"sh", "-c", "echo first-line; sleep 1; echo second-line; exit 3"});
  dir.save(data);

  ActionEnv env{dir.context(), "request-1", std::string("start-task"), {}};
  const Value input = Value::parse(R"({"instanceId":")" + id.str() + R"("})");
  auto started = run(kInstanceStartAction.run(env, input));
  ASSERT_TRUE(started) << started.error().message;
  // The journal directory is kept per run, so the runId from the answer is needed to find the
  // right one.
  auto run_id = core::Uuid::parse((*started)["run"]["runId"].get<std::string>());
  ASSERT_TRUE(run_id);

  const fs::path journal = journal_generation_dir(dir.context()->paths.terminal_dir, id, *run_id);
  const ReadJournal got = read_until_end(journal, 15s);
  EXPECT_NE(got.output.find("first-line"), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("second-line"), std::string::npos) << got.output;
  EXPECT_LT(got.output.find("first-line"), got.output.find("second-line")) << got.output;
  EXPECT_FALSE(got.gap);
  // Fatal, because the next line dereferences `end`, which is empty if the 15 seconds passed
  // first.
  ASSERT_TRUE(got.end) << "the journal never ended";
  EXPECT_EQ(*got.end, JournalStatus::exited(3));
}

TEST(StartJournalOnEngine, AConfirmedHandOffWarnsOfEarlierCapturesThatBroke) {
  EngineStateDir dir;
  const core::Uuid id = core::Uuid::v4();
  Data data;
  data.instances[id] = busybox_entry(id, {"sh", "-c", "echo hello; exit 0"});
  dir.save(data);

  // Earlier captures of this process: one threw, one ended on its own (a
  // capture whose stream failed ends so, after its own line).
  auto earlier = [](const char* failure) -> ombrel::Async<void> {
    // The lambda captures nothing and its argument points to a literal or is null, so the
    // coroutine refers to nothing that could be gone when it resumes on a worker.
    co_await ombrel::sleep_for(0ms);
    if (failure != nullptr) throw std::runtime_error(failure);
  };
  // The start action adds its own capture to this same set, which is how it comes across the tasks
  // placed here.
  auto& tasks = background_tasks(*dir.context());
  EXPECT_TRUE(tasks.spawn(runtime().workers(), earlier("journal writer lost")).empty());
  EXPECT_TRUE(tasks.spawn(runtime().workers(), earlier(nullptr)).empty());
  // Both tasks must be over before the start: one still running would stay in the set, and the
  // final size would not be 1.
  std::this_thread::sleep_for(100ms);

  ::testing::internal::CaptureStderr();
  ActionEnv env{dir.context(), "request-1", std::string("start-task"), {}};
  const Value input = Value::parse(R"({"instanceId":")" + id.str() + R"("})");
  auto started = run(kInstanceStartAction.run(env, input));
  // Capturing ends before the first fatal assertion, so a failed start cannot leave the test with
  // stderr still redirected.
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error().message;
  const std::string line = "WARN vantreel 先前的终端采集异常退出：journal writer lost，可按原代次重新订阅\n";
  const auto at = warnings.find(line);
  EXPECT_NE(at, std::string::npos) << warnings;
  // The search resumes behind the first warning and looks for its shared wording only, so a
  // warning about the capture that ended normally would be caught too.
  EXPECT_EQ(warnings.find("先前的终端采集异常退出", at + line.size()), std::string::npos) << warnings;
  // The new capture went into the set in their place.
  EXPECT_EQ(tasks.size(), 1u);
}

}  // namespace
}  // namespace vantreel::lifecycle
