// Patrol passes driven by the test: one at a time, or at a short period.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixture.hpp"
#include "ombrel/async.hpp"
#include "vantreel/supervisor/supervisor.hpp"

namespace vantreel::supervisor {
namespace {

using vantreel::testing::run;
using vantreel::testing::StateDir;
using namespace std::chrono_literals;

// Counts matches anywhere in the text, not just at line starts. The search resumes one character
// after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
int count_of(const std::string& text, const std::string& line_start) {
  int n = 0;
  for (std::size_t i = text.find(line_start); i != std::string::npos; i = text.find(line_start, i + 1)) ++n;
  return n;
}

const std::string kFailedLine = "WARN vantreel 崩溃重启巡检失败：";

// The lock stays held through both passes, so both fail. Two warnings for two passes show that a
// repeated failure is neither silenced nor reported twice.
TEST(Patrol, EachPassUnderABusyLockWritesOneWarning) {
  StateDir dir;
  dir.save(Data{});
  auto held = acquire_operations_lock(dir.context()->paths);
  ASSERT_TRUE(held);
  const Patrol patrol(dir.context());
  ::testing::internal::CaptureStderr();
  run(patrol.pass());
  run(patrol.pass());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, kFailedLine), 2) << err;
}

TEST(Patrol, PassesFollowThePeriodPassedIn) {
  StateDir dir;
  dir.save(Data{});
  auto held = acquire_operations_lock(dir.context()->paths);
  ASSERT_TRUE(held);
  // At 20 ms a limit of 500 ms has room for about 25 passes, so asking for 5 leaves slack for a
  // slow machine.
  const Patrol patrol(dir.context(), PatrolSettings{.period = 20ms});
  ::testing::internal::CaptureStderr();
  // The patrol is taken by value so that the coroutine owns its copy while suspended. The wrapper
  // also supplies a Unit result.
  auto endless = [](Patrol p) -> ombrel::Async<ombrel::Unit> {
    co_await p.run();
    co_return ombrel::Unit{};
  };
  auto patrolling = endless(patrol);
  const std::chrono::steady_clock::duration limit = 500ms;
  const auto ended = run(ombrel::with_deadline(std::move(patrolling), limit));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Running into the deadline is the expected end, since the patrol loop does not finish by
  // itself.
  EXPECT_FALSE(ended);
  // A 3-second period would have given one pass.
  EXPECT_GE(count_of(err, kFailedLine), 5) << err;
}

}  // namespace
}  // namespace vantreel::supervisor
