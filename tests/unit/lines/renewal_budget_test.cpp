#include "lines/renewal_budget.hpp"

#include <gtest/gtest.h>

namespace vireo::lines {
namespace {

using Verdict = RenewalBudget::Verdict;

TEST(RenewalBudget, OneAtATimeAndFailuresBackOffDoublingToHalfAnHour) {
  RenewalBudget budget;
  std::int64_t now = 1000;
  ASSERT_EQ(budget.TryStart(now), Verdict::kStart);
  EXPECT_EQ(budget.TryStart(now), Verdict::kUnderWay);
  // 1, 2, 4, 8, 16, 30, 30 minutes (the budget of ten an hour is not reached: the waits add up past the hour).
  for (std::int64_t wait : {60, 120, 240, 480, 960, 1800, 1800}) {
    budget.Failed(now);
    EXPECT_EQ(budget.NotBefore(now), now + wait);
    EXPECT_EQ(budget.TryStart(now + wait - 1), Verdict::kBackingOff) << wait;
    now += wait;
    ASSERT_EQ(budget.TryStart(now), Verdict::kStart) << wait;
  }
  budget.Succeeded();
  budget.Failed(now);  // a success starts the back-off again from one minute
  EXPECT_EQ(budget.NotBefore(now), now + 60);
}

TEST(RenewalBudget, TenAnHourThenNoneUntilTheOldestLeavesTheHour) {
  RenewalBudget budget;
  for (int i = 0; i < RenewalBudget::kRenewalsPerHour; ++i) {
    ASSERT_EQ(budget.TryStart(1000 + i * 10), Verdict::kStart) << i;
    budget.Succeeded();
  }
  EXPECT_EQ(budget.TryStart(1100), Verdict::kOverBudget);
  EXPECT_TRUE(budget.FirstRefusal());
  EXPECT_EQ(budget.TryStart(1200), Verdict::kOverBudget);
  EXPECT_FALSE(budget.FirstRefusal());  // said once
  EXPECT_EQ(budget.NotBefore(1200), 1000 + RenewalBudget::kHour);
  EXPECT_EQ(budget.TryStart(1000 + RenewalBudget::kHour - 1), Verdict::kOverBudget);
  EXPECT_EQ(budget.TryStart(1000 + RenewalBudget::kHour), Verdict::kStart);
  budget.Succeeded();
  EXPECT_EQ(budget.TryStart(1000 + RenewalBudget::kHour + 5), Verdict::kOverBudget);
  EXPECT_TRUE(budget.FirstRefusal());  // a new stretch of refusals after a start
}

}  // namespace
}  // namespace vireo::lines
