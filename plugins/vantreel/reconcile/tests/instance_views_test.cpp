// The running limits read back from a container's HostConfig.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantreel/reconcile/instance_views.hpp"

namespace vantreel::reconcile {
namespace {

// A list snapshot judges each instance by its own unfinished operation,
// however many settled receipts of other instances lie beside it.
TEST(SnapshotList, EachInstanceByItsOwnUnfinishedOperation) {
  struct Case {
    const char* name;
    std::optional<Phase> phase;  // the one open operation of instance 1
    // Indexed by creation order; only the middle entry varies, as the open operation belongs to
    // instance 1.
    InstanceState expected[3];
  };
  // A removal under way is expected as Unknown, while starting and stopping have states of their
  // own.
  const Case cases[] = {
      {"none open", std::nullopt, {InstanceState::Stopped, InstanceState::Stopped, InstanceState::Stopped}},
      {"starting", Phase{PhaseStarting{}}, {InstanceState::Stopped, InstanceState::Starting, InstanceState::Stopped}},
      {"stopping", Phase{PhaseStopping{}}, {InstanceState::Stopped, InstanceState::Stopping, InstanceState::Stopped}},
      {"removing", Phase{PhaseRemoving{}}, {InstanceState::Stopped, InstanceState::Unknown, InstanceState::Stopped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data data;
    // The v4 ids are random, so the snapshot's order need not be the creation order; this list
    // maps an id back to its index.
    std::vector<core::Uuid> ids;
    for (int i = 0; i < 3; ++i) {
      Entry e;
      e.instance.instance_id = core::Uuid::v4();
      e.instance.name = "server-" + std::to_string(i);
      e.instance.state = InstanceState::Stopped;
      ids.push_back(e.instance.instance_id);
      data.instances[e.instance.instance_id] = e;
    }
    // Without a phase these operations count as settled. By i % 3, instances 0 and 1 get 17 each
    // and instance 2 gets 16, so instance 1 has settled ones beside its open one.
    for (int i = 0; i < 50; ++i) {
      data.operations["task-" + std::to_string(i)] = Operation{ids[i % 3], "d", std::nullopt, std::nullopt};
    }
    if (c.phase) data.operations["task-open"] = Operation{ids[1], "d", c.phase, std::nullopt};

    for (const Instance& instance : snapshot_from_state(data)) {
      const auto at = std::find(ids.begin(), ids.end(), instance.instance_id);
      const auto i = static_cast<std::size_t>(at - ids.begin());
      // An unknown id makes find return end() and i equal 3, which would read past the end of
      // c.expected below.
      ASSERT_LT(i, ids.size());
      EXPECT_EQ(instance.state, c.expected[i]) << i;
      const bool changed = c.expected[i] != InstanceState::Stopped;
      // Comparing two booleans checks both directions: the note is there when the state was
      // altered and absent when it was not.
      EXPECT_EQ(instance.error == std::optional<std::string>(std::string(kSnapshotNote)), changed) << i;
    }
  }
}

TEST(RunningLimits, ReadBackFromHostConfig) {
  // Held in 64 bits so that kU32 + 1 and the products with 1'000'000 below do not overflow.
  constexpr std::int64_t kU32 = 4'294'967'295;
  // CPU is read back in thousandths: 1'500'000'000 / 1'000'000 = 1500. A value that does not
  // divide evenly, such as 1'500'000'001, is absent and not rounded. Zero, negative and
  // over-32-bit results are absent too, each limit on its own: kU32 + 1 pids drops the pids limit
  // but leaves the CPU limit in place.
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
    // -7 stands for an absent value in the failure text; no case uses it as an input.
    EXPECT_EQ(running_limits_from_host_config(c.reported), c.limits)
        << c.reported.nano_cpus.value_or(-7) << " " << c.reported.memory.value_or(-7) << " "
        << c.reported.pids_limit.value_or(-7);
  }
}

}  // namespace
}  // namespace vantreel::reconcile
