// Tests of the port table's state file: its text read back, line lives, and
// the writer that coalesces changes.
#include "control/state_file.hpp"

#include "base/files.hpp"
#include "control/binding.hpp"
#include "lines/account.hpp"
#include "lines/port_table.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace vireo::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StateFileTest : public ::testing::Test {
 protected:
  // NewSession is not handed a node address, yet the European line below ends up with
  // eu.node.example as its ForwardIp. These globals must therefore be set before a test creates a
  // session.
  void SetUp() override {
    lines::UserName = "u_state";
    lines::NaProxyDomain = "na.node.example";
    lines::EuProxyDomain = "eu.node.example";
    lines::AsProxyDomain = "as.node.example";
    lines::ServerPort = lines::kNodePort;
  }
};

TEST_F(StateFileTest, EveryLineReadsBackAsTheSessionItWasSavedFrom) {
  // Texts a service may send: quotes, a backslash, bytes that are no UTF-8.
  const lines::Session ordinary =
      NewSession("SN-1", "srv \"1\"", "DE", "K\xc3\xb6ln\\", "Europe", "7200", lines::UserName, "203.0.113.9",
                 false, 0, LineFacts{"NRW", "Big \xff Cable", 1'700'000'000});
  // The empty city and line facts must come back as empty, neither dropped nor replaced.
  const lines::Session oneDay = NewSession("SN-2", "srv2", "US", "", "North America", "86400", lines::UserName,
                                           "203.0.113.10", false, 0, LineFacts{"", "", 1'700'000'100});
  // A static line: the second argument is the forward address itself and 2080 its port, as the
  // checks on ForwardIp and ForwardPort confirm.
  const lines::Session fixed = NewSession("SN-3", "198.51.100.1", "JP", "Tokyo", "", "86400", lines::UserName,
                                          "198.51.100.2", true, 2080, LineFacts{"", "", 1'600'000'000});
  // Given out of order on purpose, since the checks below expect the lines sorted by port.
  const std::string text = PortTableText({{40000, fixed}, {30000, ordinary}, {30001, oneDay}}, "a@b.example", 7);

  const SavedTable table = ReadPortTable(text, "a@b.example");
  ASSERT_TRUE(table.bad.empty()) << table.bad;
  EXPECT_TRUE(table.invalid.empty());
  // Has to stop the test on a mismatch, because the lines are indexed from here on.
  ASSERT_EQ(table.lines.size(), 3u);
  EXPECT_EQ(table.lines[0].port, 30000);
  EXPECT_EQ(table.lines[0].ToSession(), ordinary);
  EXPECT_EQ(table.lines[1].ToSession(), oneDay);
  EXPECT_EQ(table.lines[2].port, 40000);
  EXPECT_EQ(table.lines[2].ToSession(), fixed);
  EXPECT_EQ(fixed.ForwardIp, "198.51.100.1");
  EXPECT_EQ(fixed.ForwardPort, 2080);
  EXPECT_EQ(ordinary.ForwardIp, "eu.node.example");

  // The same text is another account's for anyone else.
  EXPECT_EQ(ReadPortTable(text, "b@b.example").bad, "belongs to another account");
}

TEST_F(StateFileTest, LinesLiveTwoHoursOneDayOrUntilReleased) {
  struct Case {
    std::string ipTime;
    bool isStatic;
    std::int64_t age;
    bool expired;
  };
  // The limit itself already counts as expired: 7199 s lives and 7200 s does not. A static line
  // ignores its ipTime, so even 10'000'000 s, about 115 days, leaves it alive.
  const Case cases[] = {
      {"7200", false, 7199, false},   {"7200", false, 7200, true},  {"86400", false, 86399, false},
      {"86400", false, 86400, true},  {"86400", true, 10'000'000, false},
      {"7200", false, -3600, false},  // granted "later" after the clock went back
  };
  for (const Case& c : cases) {
    SavedLine line;
    line.ipTime = c.ipTime;
    line.isStatic = c.isStatic;
    line.boundAt = 1'700'000'000;
    EXPECT_EQ(line.ExpiredAt(line.boundAt + c.age), c.expired) << c.ipTime << " age " << c.age;
  }
}

TEST_F(StateFileTest, TheWriterWaitsForABatchAndWritesTheTableOnce) {
  std::string folder = (fs::temp_directory_path() / "state-test-XXXXXX").string();
  // mkdtemp writes the final name over the XXXXXX in place, so the string must be modifiable and
  // path can be built only afterwards.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/" + std::string(kStateFileName);
  // The port table is global to the process, so lines left by another test would spoil the count
  // of 100.
  lines::SessionPortMap.Clear();
  StartStateWriter(path, "a@b.example");
  // A baseline, as the check further down compares the number of writes with the state before the
  // batch.
  const StateWriteCounts before = StateWrites();
  {
    const TableChangeBatch batch;
    for (std::int64_t port = 30000; port < 30100; ++port) {
      lines::SessionPortMap.Store(port, NewSession("SN" + std::to_string(port), "srv", "US", "", "", "7200",
                                                   lines::UserName, "203.0.113.1", false, 0, LineFacts{"", "", 5}));
      PortTableChanged();
    }
    // Time enough for a writer that ignored the batch to create the file and be caught.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(path));  // not while the batch lasts
  }
  // Must follow the end of the scope above, where the batch is destroyed and writing may begin.
  ASSERT_TRUE(FlushPortTable(5s));
  // A hundred changes, one write.
  EXPECT_EQ(StateWrites().written, before.written + 1);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const SavedTable table = ReadPortTable(base::ReadFileText(path, kStateFileLimit).text, "a@b.example");
  EXPECT_EQ(table.lines.size(), 100u);

  // An emptied table has to be written too, or the old lines would be read back later.
  lines::SessionPortMap.Clear();
  PortTableChanged();
  ASSERT_TRUE(FlushPortTable(5s));
  EXPECT_TRUE(ReadPortTable(base::ReadFileText(path, kStateFileLimit).text, "a@b.example").lines.empty());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vireo::control
