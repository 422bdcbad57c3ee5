// Tests of the lines of repeated events: at most one a second per key, and
// every event counted in some line.
#include "base/limited_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vireo::base {
namespace {

using namespace std::chrono_literals;

struct Table {
  std::vector<std::string> told;
  LimitedLines<LastText> lines{[this](const std::string& message) { told.push_back(message); }};
  const LimitClock::time_point t0 = LimitClock::now();

  void Event(std::int64_t port, const std::string& text, LimitClock::duration at) {
    lines.Note({port, std::string(KindOfText(text))}, [&](LastText& last) {
      last.text = text;
      last.what = "refusals";
    }, t0 + at);
  }
  std::vector<std::string> Take() { return std::exchange(told, {}); }
};

TEST(LimitedLines, FirstAloneThenOneLineASecondWithTheCount) {
  Table t;
  // A flood of one kind on port 1: the first at once, as it is.
  t.Event(1, "NET:ERROR:dial a", 0ms);
  for (int i = 1; i <= 5; ++i) t.Event(1, "NET:ERROR:dial " + std::to_string(i), i * 100ms);
  // Another kind, and the same kind on another port, have windows of their own.
  t.Event(1, "No IP selected for this port", 150ms);
  t.Event(2, "NET:ERROR:dial z", 200ms);
  EXPECT_EQ(t.Take(), (std::vector<std::string>{"NET:ERROR:dial a", "No IP selected for this port",
                                                "NET:ERROR:dial z"}));

  // Within the second nothing more is told.
  EXPECT_TRUE(t.lines.Sweep(t.t0 + 900ms));
  EXPECT_TRUE(t.Take().empty());
  // Once it is over, those left out are told with the last of them.
  EXPECT_TRUE(t.lines.Sweep(t.t0 + 1s));
  EXPECT_EQ(t.Take(), (std::vector<std::string>{"NET:ERROR:dial 5 (5 refusals since the last line)"}));

  // An event after the window tells itself with those before it.
  t.Event(1, "NET:ERROR:dial 6", 1500ms);
  t.Event(1, "NET:ERROR:dial 7", 2100ms);
  EXPECT_EQ(t.Take(), (std::vector<std::string>{"NET:ERROR:dial 7 (2 refusals since the last line)"}));

  // Quiet keys are forgotten; then an event is told alone again.
  EXPECT_TRUE(t.lines.Sweep(t.t0 + 2500ms));
  EXPECT_EQ(t.lines.Keys(), 1u);
  EXPECT_FALSE(t.lines.Sweep(t.t0 + 3200ms));
  EXPECT_EQ(t.lines.Keys(), 0u);
  t.Event(1, "NET:ERROR:dial 8", 3300ms);
  EXPECT_EQ(t.Take(), (std::vector<std::string>{"NET:ERROR:dial 8"}));
}

TEST(LimitedLines, ALeftOutCountIsToldAtAStop) {
  Table t;
  t.Event(7, "Unsupported protocol", 0ms);
  t.Event(7, "Unsupported protocol", 10ms);
  t.Event(7, "Unsupported protocol", 20ms);
  t.lines.TellLeftOut(t.t0 + 30ms);
  t.lines.TellLeftOut(t.t0 + 40ms);  // nothing left the second time
  EXPECT_EQ(t.Take(), (std::vector<std::string>{"Unsupported protocol",
                                                "Unsupported protocol (2 refusals since the last line)"}));
}

}  // namespace
}  // namespace vireo::base
