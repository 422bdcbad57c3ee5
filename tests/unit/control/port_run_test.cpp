// Tests of the count a request may ask for and of the search for its ports.
#include "control/port_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vireo::control {
namespace {

using port::BindOutcome;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(LinesToAsk, NoMoreThanThePortsInRangeAndTheDescriptorsLeft) {
  struct Case {
    std::int64_t num, start, room, asked;
  };
  const Case cases[] = {
      {5, 30000, 1000, 5},           // nothing to cap
      {500, 65534, 1000, 2},         // 65534 and 65535 are left in the range
      {300, 30000, 133, 133},        // the descriptors left hold 133 ports
      {300, 65400, 133, 133},        // both bounds: the smaller wins
      {300, 65500, 133, 36},         //   the other way round
      {1, 30000, 1, 1},              // exactly the room
      {-3, 30000, 10, -3},           // a negative count goes on as it is
      {5, 30000, 0, 0},              // no room: nothing is asked for
      {-3, 30000, 0, 0},             //   not even a negative count
      {kMax, 1026, kMax, 64510},     // an overflowed count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinesToAsk(c.num, c.start, c.room), c.asked) << c.num << " from " << c.start << ", room " << c.room;
  }
}

// A binder that answers from a script (listening where it says nothing) and
// records every port it was asked to bind.
struct ScriptedBinds {
  explicit ScriptedBinds(std::map<std::int64_t, BindOutcome> s = {}) : script(std::move(s)) {}

  std::map<std::int64_t, BindOutcome> script;
  std::vector<std::int64_t> tried;

  PortRun::Binder Binder() {
    return [this](std::int64_t port) {
      tried.push_back(port);
      const auto it = script.find(port);
      return it == script.end() ? BindOutcome::kListening : it->second;
    };
  }
};

std::vector<std::int64_t> TakeAll(PortRun& run, int most) {
  std::vector<std::int64_t> ports;
  for (int i = 0; i < most; ++i) {
    const std::optional<std::int64_t> port = run.Take();
    if (!port) break;
    ports.push_back(*port);
  }
  return ports;
}

TEST(PortRun, PassesOverHeldPortsAndUsesItsOwn) {
  ScriptedBinds binds({{30001, BindOutcome::kUnavailable},
                       {30002, BindOutcome::kAlreadyListening},
                       {30004, BindOutcome::kUnavailable}});
  PortRun run(30000, binds.Binder());
  EXPECT_EQ(TakeAll(run, 4), (std::vector<std::int64_t>{30000, 30002, 30003, 30005}));
  EXPECT_FALSE(run.OutOfDescriptors());
  EXPECT_EQ(binds.tried, (std::vector<std::int64_t>{30000, 30001, 30002, 30003, 30004, 30005}));
}

TEST(PortRun, StopsWhereTheDescriptorsRunOut) {
  ScriptedBinds binds({{30001, BindOutcome::kUnavailable}, {30003, BindOutcome::kNoDescriptors}});
  PortRun run(30000, binds.Binder());
  EXPECT_EQ(TakeAll(run, 10), (std::vector<std::int64_t>{30000, 30002}));
  EXPECT_TRUE(run.OutOfDescriptors());
  EXPECT_EQ(run.OutOfDescriptorsAt(), 30003);
  // Not a single port further is tried, however often it is asked.
  EXPECT_EQ(run.Take(), std::nullopt);
  EXPECT_EQ(binds.tried, (std::vector<std::int64_t>{30000, 30001, 30002, 30003}));
}

TEST(PortRun, EndsAtTheLastPort) {
  ScriptedBinds binds;
  PortRun run(65534, binds.Binder());
  EXPECT_EQ(TakeAll(run, 5), (std::vector<std::int64_t>{65534, 65535}));
  EXPECT_FALSE(run.OutOfDescriptors());

  ScriptedBinds held;
  for (std::int64_t port = 65530; port <= 65535; ++port) held.script[port] = BindOutcome::kUnavailable;
  PortRun top(65530, held.Binder());
  EXPECT_EQ(top.Take(), std::nullopt);
  EXPECT_FALSE(top.OutOfDescriptors());
  EXPECT_EQ(held.tried.back(), 65535);
}

TEST(PortBooking, CountsWhileHeld) {
  const std::int64_t before = PortBooking::Booked();
  {
    const PortBooking a(300);
    const PortBooking none(-4);  // a negative count books nothing
    EXPECT_EQ(PortBooking::Booked(), before + 300);
    {
      const PortBooking b(7);
      EXPECT_EQ(PortBooking::Booked(), before + 307);
    }
    EXPECT_EQ(PortBooking::Booked(), before + 300);
  }
  EXPECT_EQ(PortBooking::Booked(), before);
}

}  // namespace
}  // namespace vireo::control
