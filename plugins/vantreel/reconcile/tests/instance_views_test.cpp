// The running limits read back from a container's HostConfig.
#include <gtest/gtest.h>

#include <cstdint>

#include "vantreel/reconcile/instance_views.hpp"

namespace vantreel::reconcile {
namespace {

TEST(RunningLimits, ReadBackFromHostConfig) {
  constexpr std::int64_t kU32 = 4'294'967'295;
  struct {
    engine::HostLimits reported;
    ResourceLimits limits;
  } cases[] = {
      {{}, {}},
      {{1'500'000'000, 268'435'456, 64}, {1500, 268'435'456u, 64}},
      {{0, 0, 0}, {}},
      {{1'000'000, 1, 1}, {1, 1u, 1}},
      {{999'999, -1, -1}, {}},
      {{1'500'000'001, std::nullopt, kU32}, {std::nullopt, std::nullopt, 4'294'967'295u}},
      {{kU32 * 1'000'000, std::nullopt, kU32 + 1}, {4'294'967'295u, std::nullopt, std::nullopt}},
      {{(kU32 + 1) * 1'000'000, std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(running_limits_from_host_config(c.reported), c.limits)
        << c.reported.nano_cpus.value_or(-7) << " " << c.reported.memory.value_or(-7) << " "
        << c.reported.pids_limit.value_or(-7);
  }
}

}  // namespace
}  // namespace vantreel::reconcile
