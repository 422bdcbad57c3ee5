// The port table: each change and what its hooks hear of it.
#include "lines/port_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vireo::lines {
namespace {

Session Line(std::string sn) {
  Session s = kSessionTemplate;
  s.Sn = std::move(sn);
  return s;
}

// A table whose hooks write down what they were told, in order.
struct Told {
  std::vector<std::string> events;
  PortTable table{PortTable::Hooks{
      [this](std::int64_t port, const Session& s) { events.push_back("bound " + std::to_string(port) + " " + s.Sn); },
      [this](std::int64_t port, const Session& s) { events.push_back("left " + std::to_string(port) + " " + s.Sn); },
      [this] { events.push_back("changed"); }}};
};

TEST(PortTable, EachChangeTellsTheHooksWhatItDid) {
  using Events = std::vector<std::string>;
  Told t;
  t.table.Restore(30000, Line("A"));  // read back from the file: no write
  EXPECT_EQ(t.events, (Events{"bound 30000 A"}));

  // A line moves: the port it leaves is told, after the store.
  t.events.clear();
  t.table.Bind(30001, Line("A"));
  EXPECT_EQ(t.events, (Events{"bound 30001 A", "left 30000 A", "changed"}));
  EXPECT_FALSE(t.table.Load(30000));
  EXPECT_EQ(t.table.Load(30001)->Sn, "A");

  // Another line on a port replaces its line; only the serial decides a move.
  t.events.clear();
  t.table.Bind(30002, Line("a"));
  t.table.Bind(30001, Line("B"));
  EXPECT_EQ(t.events, (Events{"bound 30002 a", "changed", "bound 30001 B", "changed"}));
  EXPECT_EQ(t.table.Size(), 2u);

  // A release of a port with no line changes nothing but is still written.
  t.events.clear();
  EXPECT_FALSE(t.table.Release(30009));
  EXPECT_EQ(t.table.Release(30002)->Sn, "a");
  EXPECT_EQ(t.events, (Events{"changed", "left 30002 a", "changed"}));

  t.events.clear();
  t.table.Bind(30003, Line("C"));
  t.events.clear();
  auto all = t.table.ReleaseAll();
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].second.Sn, "B");
  EXPECT_EQ(all[1].second.Sn, "C");
  std::sort(t.events.begin(), t.events.end() - 1);  // the lines leave in no fixed order; the write comes last
  EXPECT_EQ(t.events, (Events{"left 30001 B", "left 30003 C", "changed"}));
  EXPECT_EQ(t.table.Size(), 0u);
}

}  // namespace
}  // namespace vireo::lines
