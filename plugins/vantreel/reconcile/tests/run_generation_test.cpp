// Generation identity and the run view derived from an inspected container.
#include <gtest/gtest.h>

#include "vantreel/reconcile/run_generation.hpp"

namespace vantreel::reconcile {
namespace {

using engine::InspectedContainer;

const std::string kId(64, 'a');
const std::string kOtherId(64, 'b');

// The id is fixed, so two containers built here differ in generation only by start time unless a
// test replaces the id. The running flag and the status are set independently, and a test has to
// keep them consistent.
InspectedContainer container(std::string started, bool running, std::string status = "running") {
  InspectedContainer c;
  c.id = kId;
  c.state.started_at = std::move(started);
  c.state.running = running;
  c.state.status = std::move(status);
  return c;
}

TEST(RunGenerationTest, StartTimesNormalise) {
  // Times are brought to UTC with nine fraction digits: 10:00:00.5+02:00 becomes
  // 08:00:00.500000000Z, the same text as 08:00:00.5Z. Among these cases only the empty text and
  // the plain zero time mean never started; the zero time with a ".000" fraction is kept as a real
  // time.
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // none: never started
  } cases[] = {
      {"", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00.000000000Z"},
      {"2024-05-01T10:00:00.5+02:00", "2024-05-01T08:00:00.500000000Z"},
      {"2024-05-01T08:00:00.5Z", "2024-05-01T08:00:00.500000000Z"},
      {"2024-05-01t08:00:00.123456789z", "2024-05-01T08:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    auto r = parse_started_at(c.text);
    // Has to stop the test on failure, because dereferencing an expected that holds an error is
    // undefined behaviour.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  auto bad = parse_started_at("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ActionError::unknown("Engine 返回无效的启动时间"));
}

TEST(RunGenerationTest, MillisAreAbsentAtOrBeforeTheEpoch) {
  // Fractions of a millisecond are cut off, not rounded: 1.9999 s gives 1999.
  EXPECT_EQ(parse_rfc3339_millis("1970-01-01T00:00:01.9999Z"), 1999);
  EXPECT_EQ(parse_rfc3339_millis("1970-01-01T00:00:00Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_millis("0001-01-01T00:00:00Z"), std::nullopt);
  // Unreadable text gives the same empty result as a time at or before the epoch, so a caller
  // cannot tell them apart.
  EXPECT_EQ(parse_rfc3339_millis("nonsense"), std::nullopt);
}

TEST(RunGenerationTest, SettledStopped) {
  // A container that was created but never started counts as settled.
  auto created = container("", false, "created");
  EXPECT_TRUE(is_container_settled_stopped(created));
  auto dead = container("2024-05-01T08:00:00Z", false, "exited");
  // The dead flag overrides an otherwise settled "exited" status.
  dead.state.dead = true;
  EXPECT_FALSE(is_container_settled_stopped(dead));
  // A cleared running flag is not enough; the status has to fit as well.
  EXPECT_FALSE(is_container_settled_stopped(container("2024-05-01T08:00:00Z", false, "paused")));
}

TEST(RunGenerationTest, KeepsTheRunIdWhileTheGenerationStaysTheSame) {
  Entry entry;
  auto live = container("2024-05-01T10:00:00.5+02:00", true);
  // The outer layer says whether the container could be judged, the inner one whether something
  // visible in the entry changed.
  auto changed = derive_run_state(entry, &live);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  ASSERT_TRUE(entry.instance.run);
  const core::Uuid first = entry.instance.run->run_id;
  EXPECT_EQ(entry.instance.state, InstanceState::Running);
  EXPECT_EQ(entry.instance.run->started_at, "2024-05-01T08:00:00.500000000Z");
  EXPECT_EQ(entry.instance.run->exit_code, std::nullopt);

  // The same instant written another way: the same generation, nothing visible changed.
  auto same = container("2024-05-01T08:00:00.500Z", true);
  EXPECT_EQ(derive_run_state(entry, &same), false);
  EXPECT_EQ(entry.instance.run->run_id, first);

  // Exit: same run id, exit data; a change of oomKilled or exitedAtMs alone is not visible.
  auto exited = container("2024-05-01T08:00:00.5Z", false, "exited");
  exited.state.exit_code = 3;
  exited.state.finished_at = "2024-05-01T08:01:00Z";
  EXPECT_EQ(derive_run_state(entry, &exited), true);
  EXPECT_EQ(entry.instance.run->run_id, first);
  EXPECT_EQ(entry.instance.run->exit_code, 3);
  EXPECT_TRUE(entry.instance.run->exited_at_ms);
  exited.state.oom_killed = true;
  exited.state.finished_at = "2024-05-01T08:02:00Z";
  EXPECT_EQ(derive_run_state(entry, &exited), false);

  // Exit code outside 32 bits is left out.
  exited.state.exit_code = 1LL << 40;
  EXPECT_EQ(derive_run_state(entry, &exited), true);
  EXPECT_EQ(entry.instance.run->exit_code, std::nullopt);
}

TEST(RunGenerationTest, ANewGenerationArchivesTheOldRun) {
  Entry entry;
  auto first = container("2024-05-01T08:00:00Z", true);
  // Checks only that the call succeeded, not that it reported a change; the bool inside the
  // expected is not looked at.
  ASSERT_TRUE(derive_run_state(entry, &first));
  const core::Uuid old_id = entry.instance.run->run_id;
  // Same container id, later start time: that alone makes a new generation.
  auto restarted = container("2024-05-01T09:00:00Z", true);
  restarted.state.error = "still complaining";
  EXPECT_EQ(derive_run_state(entry, &restarted), true);
  EXPECT_NE(entry.instance.run->run_id, old_id);
  EXPECT_EQ(entry.instance.run->error, "still complaining");
  ASSERT_EQ(entry.history.count(old_id), 1u);
  // The old run was still running when it was replaced, so its exit was never observed. It is
  // archived as Exited with a fixed error in place of an exit code.
  EXPECT_EQ(entry.history[old_id].state, InstanceState::Exited);
  EXPECT_EQ(entry.history[old_id].error, "旧代次退出事实不可恢复");

  // An already exited run keeps its own error when archived.
  auto exited = container("2024-05-01T09:00:00Z", false, "exited");
  ASSERT_TRUE(derive_run_state(entry, &exited));
  entry.instance.run->error = "own";
  const core::Uuid second = entry.instance.run->run_id;
  // Here both the container id and the start time differ from the current run's.
  auto other = container("2024-05-01T10:00:00Z", true);
  other.id = kOtherId;
  ASSERT_TRUE(derive_run_state(entry, &other));
  EXPECT_EQ(entry.history[second].error, "own");
}

TEST(RunGenerationTest, GoneRestartingAndBrokenContainers) {
  Entry entry;
  EXPECT_EQ(derive_run_state(entry, nullptr), false);  // stopped, no run: nothing changed
  auto live = container("2024-05-01T08:00:00Z", true);
  ASSERT_TRUE(derive_run_state(entry, &live));
  const core::Uuid id = entry.instance.run->run_id;

  // The start time is three hours later, yet the run id is kept: while the container is
  // restarting, the state turns Unknown and no new generation is opened.
  auto restarting = container("2024-05-01T11:00:00Z", true);
  restarting.state.restarting = true;
  EXPECT_EQ(derive_run_state(entry, &restarting), true);
  EXPECT_EQ(entry.instance.state, InstanceState::Unknown);
  EXPECT_EQ(entry.instance.run->state, InstanceState::Unknown);
  EXPECT_EQ(entry.instance.run->run_id, id);

  // Kept to show that a refused derivation leaves the entry wholly unchanged, after both failing
  // calls below.
  const Entry before = entry;
  auto bad = container("not a time", true);
  EXPECT_FALSE(derive_run_state(entry, &bad));
  // An empty start time is readable and means never started, so this fails on the contradiction
  // with the running flag and not on parsing as the container above does.
  auto running_without_start = container("", true);
  auto refused = derive_run_state(entry, &running_without_start);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "运行中容器没有可核验的启动身份");
  EXPECT_EQ(entry, before);

  // A null container means it is gone. The run stays in the entry and is closed as Exited, with an
  // error saying that the exit code cannot be verified.
  EXPECT_EQ(derive_run_state(entry, nullptr), true);
  EXPECT_EQ(entry.instance.state, InstanceState::Stopped);
  EXPECT_EQ(entry.instance.run->state, InstanceState::Exited);
  EXPECT_EQ(entry.instance.run->error, "原容器已不存在或未运行，退出码不可核实");
}

}  // namespace
}  // namespace vantreel::reconcile
