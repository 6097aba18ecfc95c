// Which unrecorded containers count as never started: only one that the
// Engine shows as created and that has no start time.
#include <gtest/gtest.h>

#include "vantreel/reconcile/unrecorded_container.hpp"

namespace vantreel::reconcile {
namespace {

TEST(NeverStarted, OnlyACreatedContainerWithoutAStartTime) {
  struct Case {
    const char* what;
    engine::ContainerState state;
    bool never_started;
  };
  auto state = [](std::string status, std::string started_at) {
    engine::ContainerState s;
    s.status = std::move(status);
    s.started_at = std::move(started_at);
    return s;
  };
  // Starts from a state that would pass by itself, as the first case shows, so a refusal can only
  // come from the one flag set here.
  auto flagged = [&](bool engine::ContainerState::*flag) {
    engine::ContainerState s = state("created", "0001-01-01T00:00:00Z");
    s.*flag = true;
    return s;
  };
  // Status and start time are each needed: "created" with a real time fails, and so does "exited"
  // with the zero time. An unreadable time also fails, since it does not prove that there was no
  // start.
  const Case cases[] = {
      {"created, zero time", state("created", "0001-01-01T00:00:00Z"), true},
      {"created, no time", state("created", ""), true},
      {"created with a start time", state("created", "2026-01-02T03:04:05.123456789Z"), false},
      {"created, unreadable time", state("created", "yesterday"), false},
      {"exited", state("exited", "2026-01-02T03:04:05Z"), false},
      {"exited without a start time", state("exited", "0001-01-01T00:00:00Z"), false},
      {"running", flagged(&engine::ContainerState::running), false},
      {"paused", flagged(&engine::ContainerState::paused), false},
      {"restarting", flagged(&engine::ContainerState::restarting), false},
      {"dead", flagged(&engine::ContainerState::dead), false},
  };
  for (const Case& c : cases) {
    // Only the state is filled in; is_never_started reads neither the id nor the labels.
    engine::InspectedContainer container;
    container.state = c.state;
    EXPECT_EQ(is_never_started(container), c.never_started) << c.what;
  }
}

}  // namespace
}  // namespace vantreel::reconcile
