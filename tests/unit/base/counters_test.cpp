#include "base/counters.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vireo::base {
namespace {

using namespace std::chrono_literals;

TEST(GrantTimes, EachGrantCountsInEveryBucketItFitsAndInTheSum) {
  Traffic& traffic = PortTraffic(64999);  // a port no other test counts on
  CountGrant(traffic, 4ms);
  CountGrant(traffic, 10ms);    // a bound belongs to its bucket
  CountGrant(traffic, 300ms);
  CountGrant(traffic, 20s);     // beyond the last bound: in the count alone
  CountGrant(traffic, -1ms);    // a clock step back counts as no time at all
  const GrantCounts g = ReadGrants(traffic);
  //                                   .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10
  const std::array<std::uint64_t, 11> want = {2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4};
  EXPECT_EQ(g.within, want);
  EXPECT_EQ(g.count, 5u);
  EXPECT_EQ(g.sumMicros, 4'000u + 10'000u + 300'000u + 20'000'000u);
}

}  // namespace
}  // namespace vireo::base
