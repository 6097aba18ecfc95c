// The stop control between a waiting stop and force requests, without the
// Engine: who gets which answer, and that the slot always returns to empty.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/async.hpp"
#include "vantreel/lifecycle/stop_control.hpp"

namespace vantreel::lifecycle {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

ombrel::Runtime& runtime() {
  static ombrel::Runtime rt(2, 1);
  return rt;
}

std::future<ActionResult<Value>> force(StopControlSlot& slot, const core::Uuid& instance, const core::Uuid& run) {
  return boost::asio::co_spawn(boost::asio::make_strand(runtime().workers()),
                               request_force_stop(slot, instance, run), boost::asio::use_future);
}

// Waits until the guard holds a delivered request.
std::optional<ForceRequest> delivered(StopWaitGuard& guard) {
  for (int i = 0; i < 500; ++i) {
    auto request = guard.take_request();
    if (request) return request;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

bool slot_empty(StopControlSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return !slot.control;
}

class StopControlTest : public ::testing::Test {
 protected:
  StopControlSlot slot_;
  core::Uuid instance_ = core::Uuid::v4();
  core::Uuid run_ = core::Uuid::v4();
};

TEST_F(StopControlTest, RequestsThatNameNoWaitingStopAreRefusedAtOnce) {
  EXPECT_EQ(force(slot_, instance_, run_).get().error(), ActionError::missing(std::string(kNoWaitingStop)));
  auto guard = open_force_stop_control(slot_, instance_, run_);
  ASSERT_TRUE(guard);
  // A second stop cannot open the control while one is open.
  EXPECT_EQ(open_force_stop_control(slot_, instance_, core::Uuid::v4()).error(),
            ActionError::internal(std::string(kControlStillOpen)));
  for (const auto& [instance, run] : {std::pair{instance_, core::Uuid::v4()}, std::pair{core::Uuid::v4(), run_}}) {
    EXPECT_EQ(force(slot_, instance, run).get().error(), ActionError::missing(std::string(kNoWaitingStop)));
  }
  // Those refusals left the control in place for the right request.
  auto pending = force(slot_, instance_, run_);
  auto request = delivered(*guard);
  ASSERT_TRUE(request);
  request->send({});
  EXPECT_EQ(pending.get().value(), Value::parse(R"({"accepted":true})"));
}

TEST_F(StopControlTest, OneRequestPerStopAndTheSlotEmptiesWhenTheGuardGoes) {
  std::optional<StopWaitGuard> guard;
  {
    auto opened = open_force_stop_control(slot_, instance_, run_);
    ASSERT_TRUE(opened);
    guard.emplace(std::move(*opened));
  }
  auto first = force(slot_, instance_, run_);
  auto request = delivered(*guard);
  ASSERT_TRUE(request);
  EXPECT_EQ(force(slot_, instance_, run_).get().error(),
            ActionError::unavailable(std::string(kForceAlreadyRequested)));
  request->send(std::unexpected(ActionError::missing("原运行已退出或切换代次，未发送控制")));
  EXPECT_EQ(first.get().error(), ActionError::missing("原运行已退出或切换代次，未发送控制"));
  guard.reset();
  EXPECT_TRUE(slot_empty(slot_));
  EXPECT_TRUE(open_force_stop_control(slot_, instance_, run_));
}

TEST_F(StopControlTest, LateRequestsAreAnsweredByTheStop) {
  std::optional<StopWaitGuard> guard;
  {
    auto opened = open_force_stop_control(slot_, instance_, run_);
    ASSERT_TRUE(opened);
    guard.emplace(std::move(*opened));
  }
  // Delivered but never taken: release answers it.
  auto early = force(slot_, instance_, run_);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(slot_.mutex);
      if (slot_.control && !slot_.control->sender) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(20ms);
  release_stop_wait_guard(*guard);
  EXPECT_EQ(early.get().error(), ActionError::missing(std::string(kStopWaitEnded)));
  guard.reset();

  // Released before the request came: it finds the stop no longer listening.
  {
    auto opened = open_force_stop_control(slot_, instance_, run_);
    ASSERT_TRUE(opened);
    guard.emplace(std::move(*opened));
  }
  release_stop_wait_guard(*guard);
  EXPECT_EQ(force(slot_, instance_, run_).get().error(), ActionError::missing(std::string(kStopTaskEnded)));
  guard.reset();

  // The stop went away holding the request: nobody answered.
  {
    auto opened = open_force_stop_control(slot_, instance_, run_);
    ASSERT_TRUE(opened);
    guard.emplace(std::move(*opened));
  }
  auto dropped = force(slot_, instance_, run_);
  auto request = delivered(*guard);
  ASSERT_TRUE(request);
  request.reset();
  EXPECT_EQ(dropped.get().error(), ActionError::unknown(std::string(kForceUnconfirmed)));
  guard.reset();
  EXPECT_TRUE(slot_empty(slot_));
}

}  // namespace
}  // namespace vantreel::lifecycle
