#include "lines/line_health.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vireo::lines {
namespace {

TEST(LineHealth, ReplyCodesSplitIntoLineFaultsAndTheDestinationsOwnNo) {
  EXPECT_EQ(VerdictOfReply(0x00), DialVerdict::kGrant);
  for (std::uint8_t line : {0x01, 0x03, 0x04, 0x06, 0x07, 0x08, 0xff}) {
    EXPECT_EQ(VerdictOfReply(line), DialVerdict::kLineFault) << int(line);
  }
  for (std::uint8_t site : {0x02, 0x05}) EXPECT_EQ(VerdictOfReply(site), DialVerdict::kNeutral) << int(site);
}

struct Step {
  DialVerdict verdict;
  const char* destination;
  LineState after;
};

// Each case is a run of dials from a fresh line, and the state after each.
TEST(LineHealth, StateFollowsTheDials) {
  using enum DialVerdict;
  using enum LineState;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a grant makes a fresh line ok", {{kGrant, "a:80", kOk}}},
      {"three faults to two sites kill it",
       {{kLineFault, "a:80", kFailing}, {kLineFault, "a:80", kFailing}, {kLineFault, "b:80", kDead}}},
      {"one dead site never kills it",
       {{kLineFault, "a:80", kFailing}, {kLineFault, "a:80", kFailing}, {kLineFault, "a:80", kFailing},
        {kLineFault, "a:80", kFailing}, {kLineFault, "b:80", kDead}}},
      {"a grant breaks the streak",
       {{kLineFault, "a:80", kFailing}, {kLineFault, "b:80", kFailing}, {kGrant, "c:80", kOk},
        {kLineFault, "a:80", kFailing}, {kLineFault, "a:80", kFailing}, {kGrant, "b:80", kOk}}},
      {"node faults and the site's own no change nothing",
       {{kNodeFault, "a:80", kUnknown}, {kNeutral, "a:80", kUnknown}, {kLineFault, "a:80", kFailing},
        {kNodeFault, "a:80", kFailing}, {kNeutral, "b:80", kFailing}, {kLineFault, "b:80", kFailing},
        {kLineFault, "b:80", kDead}, {kNodeFault, "b:80", kDead}}},
      {"a dead line that grants is ok again",
       {{kLineFault, "a:80", kFailing}, {kLineFault, "b:80", kFailing}, {kLineFault, "c:80", kDead},
        {kLineFault, "d:80", kDead}, {kGrant, "d:80", kOk}}},
  };
  for (const auto& c : cases) {
    LineHealth health;
    int step = 0;
    for (const Step& s : c.steps) {
      health.Record(s.verdict, s.destination, "fault text", 1000 + step);
      EXPECT_EQ(StateName(health.Read(1000, std::nullopt).state), StateName(s.after)) << c.name << ", step " << step;
      ++step;
    }
  }
}

TEST(LineHealth, CountsInARowAndTellsEachChangeOnce) {
  LineHealth health;
  EXPECT_FALSE(health.Record(DialVerdict::kNodeFault, "a:80", "dial tcp n:80: connection refused", 10));
  auto change = health.Record(DialVerdict::kGrant, "a:80", "", 11);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->from, LineState::kUnknown);
  EXPECT_EQ(change->to, LineState::kOk);

  EXPECT_TRUE(health.Record(DialVerdict::kLineFault, "a:80", "host unreachable", 12));  // ok -> failing
  EXPECT_FALSE(health.Record(DialVerdict::kLineFault, "b:80", "host unreachable", 13));
  EXPECT_FALSE(health.Record(DialVerdict::kNodeFault, "b:80", "i/o timeout", 14));
  change = health.Record(DialVerdict::kLineFault, "c:80", "general failure", 15);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->to, LineState::kDead);
  EXPECT_EQ(change->now.lineFaults, 3);
  EXPECT_EQ(change->now.lastFault, "general failure");
  EXPECT_FALSE(health.Record(DialVerdict::kLineFault, "d:80", "general failure", 16));  // dead stays dead, quietly

  LineHealth::View view = health.Read(20, std::nullopt);
  EXPECT_EQ(view.lineFaults, 4);
  EXPECT_EQ(view.nodeFaults, 1);
  EXPECT_EQ(view.lastOkAt, 11);

  health.Record(DialVerdict::kGrant, "d:80", "", 30);
  view = health.Read(31, std::nullopt);
  EXPECT_EQ(view.lineFaults, 0);
  EXPECT_EQ(view.nodeFaults, 0);
  EXPECT_EQ(view.lastOkAt, 30);
  EXPECT_EQ(view.lastFault, "general failure");  // the last fault seen, kept for the listing
}

TEST(LineHealth, ALineReadsAsExpiredOnceItsLifeIsOver) {
  EXPECT_EQ(ExpiresAt(1000, "7200", false), 8200);
  EXPECT_EQ(ExpiresAt(1000, "86400", false), 87400);
  EXPECT_EQ(ExpiresAt(1000, "86400", true), std::nullopt);  // a static line never expires
  EXPECT_EQ(ExpiresAt(1000, "", false), std::nullopt);
  EXPECT_EQ(ExpiresAt(1000, "-5", false), std::nullopt);

  LineHealth health;
  health.Record(DialVerdict::kGrant, "a:80", "", 1000);
  EXPECT_EQ(health.Read(8199, 8200).state, LineState::kOk);
  EXPECT_EQ(health.Read(8200, 8200).state, LineState::kExpired);
  EXPECT_EQ(health.Read(9999999, std::nullopt).state, LineState::kOk);
}

}  // namespace
}  // namespace vireo::lines
