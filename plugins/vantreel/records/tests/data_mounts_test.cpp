// Which definition mounts count as the deployment mount at /data and which
// reach /data otherwise.
#include "vantreel/records/data_mounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantreel {
namespace {

// Sources are numbered /srv/0, /srv/1 and so on, so mounts with equal targets still differ.
std::vector<Mount> at(std::initializer_list<const char*> targets) {
  std::vector<Mount> mounts;
  int n = 0;
  for (const char* target : targets) mounts.push_back(Mount{"/srv/" + std::to_string(n++), target, false});
  return mounts;
}

TEST(DataMountsTest, OnlyExactDataTargetsAreCollectedInOrder) {
  const auto mounts = at({"/data", "/data/", "/srv/other", "/data"});
  const auto found = collect_data_mounts(mounts);
  // Stops the test on a wrong size, since both elements are indexed next.
  ASSERT_EQ(found.size(), 2u);
  // Comparing addresses shows that the result refers to the caller's elements, so the vector must
  // outlive it.
  EXPECT_EQ(&found[0].get(), &mounts[0]);
  EXPECT_EQ(&found[1].get(), &mounts[3]);
  EXPECT_TRUE(collect_data_mounts({}).empty());
}

// Exactly "/data" is counted but not covering; the other reaching forms are both. "/opt/x/.."
// counts although it names /opt, and "/database" shares only leading letters with /data.
TEST(DataMountsTest, MountsReachingData) {
  struct Case {
    const char* target;
    bool reaches;   // counted by count_data_mounts
    bool covering;  // makes path_under_data true
  };
  const Case cases[] = {
      {"/data", true, false},          {"/data/", true, true},       {"//data", true, true},
      {"/data/mods", true, true},      {"/./data", true, true},      {"/", true, true},
      {"/srv/../data", true, true},    {"/opt/x/..", true, true},    {"/database", false, false},
      {"/srv/data", false, false},     {"/opt/game", false, false},
  };
  for (const Case& c : cases) {
    const std::vector<Mount> one = at({c.target});
    EXPECT_EQ(count_data_mounts(one), c.reaches ? 1u : 0u) << c.target;
    EXPECT_EQ(path_under_data(one), c.covering) << c.target;
  }
  // "/data" and "/data/server" count, "/opt" does not.
  EXPECT_EQ(count_data_mounts(at({"/data", "/data/server", "/opt"})), 2u);
  EXPECT_FALSE(path_under_data({}));
}

}  // namespace
}  // namespace vantreel
