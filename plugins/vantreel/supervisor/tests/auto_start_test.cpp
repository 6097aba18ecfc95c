// The auto start's boot identity in the ledger, without instances to start.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "vantreel/supervisor/supervisor.hpp"

namespace vantreel::supervisor {
namespace {

using vantreel::testing::run;
using vantreel::testing::StateDir;

TEST(AutoStartTask, BootIdentity) {
  StateDir dir;
  Data data;
  Entry off = vantreel::testing::stopped_entry(core::Uuid::v4());
  data.instances.emplace(off.instance.instance_id, off);
  data.retiring = true;
  dir.save(data);
  // A retiring plugin starts nothing and keeps no identity.
  run(auto_start_task(dir.context(), "boot-1"));
  EXPECT_FALSE(dir.load().last_autostart_boot_id);

  data.retiring = false;
  dir.save(data);
  // With no enabled instance the identity is still saved, the empty one too.
  run(auto_start_task(dir.context(), "boot-1"));
  EXPECT_EQ(dir.load().last_autostart_boot_id, "boot-1");
  run(auto_start_task(dir.context(), ""));
  EXPECT_EQ(dir.load().last_autostart_boot_id, "");

  // A busy lock is waited out.
  std::future<void> pass;
  {
    auto held = acquire_operations_lock(dir.context()->paths);
    ASSERT_TRUE(held);
    pass = boost::asio::co_spawn(vantreel::testing::runtime().workers(), auto_start_task(dir.context(), "boot-2"),
                                 boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(dir.load().last_autostart_boot_id, "");
  }
  pass.get();
  EXPECT_EQ(dir.load().last_autostart_boot_id, "boot-2");
}

TEST(PersistEventState, ReplacesTheLastEvent) {
  StateDir dir;
  Data data;
  const core::Uuid id = core::Uuid::v4();
  Entry e = vantreel::testing::stopped_entry(id);
  e.event_state.last_event = EventRecord{"crash_restart", 1, "failed", 1, 3, std::nullopt, "old"};
  data.instances.emplace(id, e);
  dir.save(data);
  EventRecord event{"auto_start", 2, "started", std::nullopt, std::nullopt, std::nullopt, "new"};
  run(persist_event_state(dir.context(), id, event));
  EXPECT_EQ(dir.load().instances.at(id).event_state.last_event, event);
  // An instance that is gone: nothing is added.
  run(persist_event_state(dir.context(), core::Uuid::v4(), event));
  EXPECT_EQ(dir.load().instances.size(), 1u);
}

}  // namespace
}  // namespace vantreel::supervisor
