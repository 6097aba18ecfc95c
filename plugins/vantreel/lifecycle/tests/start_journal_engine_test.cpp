// instance.start through its action row against the real Engine: the new
// run's terminal output, from the first line printed while the start was in
// flight to the exit, lands in the run's journal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "fixture.hpp"
#include "vantreel/lifecycle/actions.hpp"
#include "vantreel/terminal/journal.hpp"
#include "vantreel/terminal/journal_delete.hpp"

namespace vantreel {
namespace {

using core::json::Value;
using namespace testing;
using namespace std::chrono_literals;

struct ReadJournal {
  std::string output;
  std::optional<JournalStatus> end;
  bool gap = false;
};

// Reads the journal from the start until it ends or `limit` passes.
ReadJournal read_until_end(const fs::path& dir, std::chrono::seconds limit) {
  ReadJournal got;
  std::uint64_t cursor = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!got.end && std::chrono::steady_clock::now() < until) {
    auto entries = read_journal_after(dir, cursor);
    if (!entries) {
      ADD_FAILURE() << entries.error().message;
      break;
    }
    if (entries->empty()) std::this_thread::sleep_for(50ms);
    for (const JournalEntry& e : *entries) {
      if (const auto* r = std::get_if<JournalRecord>(&e)) {
        cursor = r->sequence;
        if (r->data.empty()) got.gap = true;
        got.output += r->data;
      } else if (const auto* g = std::get_if<JournalGap>(&e)) {
        got.gap = true;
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
  data.instances[id] = busybox_entry(id, {"sh", "-c", "echo first-line; sleep 1; echo second-line; exit 3"});
  dir.save(data);

  ActionEnv env{dir.context(), "request-1", std::string("start-task"), {}};
  const Value input = Value::parse(R"({"instanceId":")" + id.str() + R"("})");
  auto started = run(kInstanceStartAction.run(env, input));
  ASSERT_TRUE(started) << started.error().message;
  auto run_id = core::Uuid::parse((*started)["run"]["runId"].get<std::string>());
  ASSERT_TRUE(run_id);

  const fs::path journal = journal_generation_dir(dir.context()->paths.terminal_dir, id, *run_id);
  const ReadJournal got = read_until_end(journal, 15s);
  EXPECT_NE(got.output.find("first-line"), std::string::npos) << got.output;
  EXPECT_NE(got.output.find("second-line"), std::string::npos) << got.output;
  EXPECT_LT(got.output.find("first-line"), got.output.find("second-line")) << got.output;
  EXPECT_FALSE(got.gap);
  ASSERT_TRUE(got.end) << "the journal never ended";
  EXPECT_EQ(*got.end, JournalStatus::exited(3));
}

}  // namespace
}  // namespace vantreel
