// Tests of the port table's state file: its text read back, line lives, and
// the writer that coalesces changes.
#include "control/state_file.hpp"

#include "base/files.hpp"
#include "control/binding.hpp"
#include "descriptor_room.hpp"
#include "lines/account.hpp"
#include "lines/port_table.hpp"
#include "port/listeners.hpp"
#include "test_workers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace vireo::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StateFileTest : public ::testing::Test {
 protected:
  // The account the saved lines belong to, and the table and the context
  // their restored ports serve with: the listeners outlive the test.
  static const lines::Account& account() {
    static const lines::Account account = [] {
      lines::Account a;
      a.userName = "u_state";
      a.naProxyDomain = "na.node.example";
      a.euProxyDomain = "eu.node.example";
      a.asProxyDomain = "as.node.example";
      a.serverPort = lines::kNodePort;
      return a;
    }();
    return account;
  }
  static const port::PortContext& ports() {
    static lines::PortTable table;
    static const port::PortSettings settings;
    static const port::PortContext ports{account(), table, settings, test::Workers()};
    return ports;
  }
};

TEST_F(StateFileTest, EveryLineReadsBackAsTheSessionItWasSavedFrom) {
  // Texts a service may send: quotes, a backslash, bytes that are no UTF-8.
  const lines::Session ordinary =
      NewSession(account(), "SN-1", "srv \"1\"", "DE", "K\xc3\xb6ln\\", "Europe", "7200", "203.0.113.9",
                 false, 0, LineFacts{"NRW", "Big \xff Cable", 1'700'000'000});
  const lines::Session oneDay = NewSession(account(), "SN-2", "srv2", "US", "", "North America", "86400",
                                           "203.0.113.10", false, 0, LineFacts{"", "", 1'700'000'100});
  const lines::Session fixed = NewSession(account(), "SN-3", "198.51.100.1", "JP", "Tokyo", "", "86400",
                                          "198.51.100.2", true, 2080, LineFacts{"", "", 1'600'000'000});
  const std::string text = PortTableText({{40000, fixed}, {30000, ordinary}, {30001, oneDay}}, "a@b.example", 7);

  const SavedTable table = ReadPortTable(text, "a@b.example", 1'700'000'200);
  ASSERT_TRUE(table.bad.empty()) << table.bad;
  EXPECT_TRUE(table.invalid.empty());
  ASSERT_EQ(table.lines.size(), 3u);
  EXPECT_EQ(table.lines[0].port, 30000);
  EXPECT_EQ(table.lines[0].ToSession(account()), ordinary);
  EXPECT_EQ(table.lines[1].ToSession(account()), oneDay);
  EXPECT_EQ(table.lines[2].port, 40000);
  EXPECT_EQ(table.lines[2].ToSession(account()), fixed);
  EXPECT_EQ(fixed.ForwardIp, "198.51.100.1");
  EXPECT_EQ(fixed.ForwardPort, 2080);
  EXPECT_EQ(ordinary.ForwardIp, "eu.node.example");

  // The same text is another account's for anyone else.
  EXPECT_EQ(ReadPortTable(text, "b@b.example", 1'700'000'200).bad, "belongs to another account");
}

TEST_F(StateFileTest, ALineGrantedLaterThanNowReadsAsGrantedNow) {
  constexpr std::int64_t kNow = 1'700'000'000;
  for (const std::int64_t boundAt : {kNow - 1, kNow, kNow + 1, std::int64_t{INT64_MAX}}) {
    const lines::Session line = NewSession(account(), "SN-1", "srv", "US", "", "", "7200", "203.0.113.9", false, 0,
                                           LineFacts{"", "", boundAt});
    const SavedTable table = ReadPortTable(PortTableText({{30000, line}}, "a@b.example", 7), "a@b.example", kNow);
    ASSERT_EQ(table.lines.size(), 1u);
    EXPECT_EQ(table.lines[0].boundAt, std::min(boundAt, kNow)) << boundAt;
  }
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
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/" + std::string(kStateFileName);
  // The writer, once started, reads its table for the rest of the process.
  static lines::PortTable lines({{}, {}, &PortTableChanged});
  lines.ReleaseAll();
  StartStateWriter(lines, base::OpenOwnFolder(folder).folder, "a@b.example");
  const StateWriteCounts before = StateWrites();
  {
    const TableChangeBatch batch;
    for (std::int64_t port = 30000; port < 30100; ++port) {
      lines.Bind(port, NewSession(account(), "SN" + std::to_string(port), "srv", "US", "", "", "7200", "203.0.113.1",
                                  false, 0, LineFacts{"", "", 5}));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(path));  // not while the batch lasts
  }
  ASSERT_TRUE(FlushPortTable(5s));
  EXPECT_EQ(StateWrites().written, before.written + 1);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const SavedTable table = ReadPortTable(base::ReadFileText(path, kStateFileLimit).text, "a@b.example", 7);
  EXPECT_EQ(table.lines.size(), 100u);

  lines.ReleaseAll();
  ASSERT_TRUE(FlushPortTable(5s));
  EXPECT_TRUE(ReadPortTable(base::ReadFileText(path, kStateFileLimit).text, "a@b.example", 7).lines.empty());
  fs::remove_all(folder);
}

// Whether a listener could take `port` of the loopback address now.
bool Free(std::int64_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// A restore binds no more saved lines than the descriptors left can hold
// ports for, the reserve kept (64 at these limits): the first ones, in the
// order of their ports; the rest are skipped, and with no room at all every
// one is.
TEST_F(StateFileTest, ARestoreBindsNoMoreLinesThanTheDescriptorsLeftHold) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  constexpr int kLines = 8;
  std::string folder = (fs::temp_directory_path() / "state-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const base::OwnFolder open = base::OpenOwnFolder(folder);
  ASSERT_EQ(open.failure, "");
  const auto run = [](std::int64_t from) {
    for (std::int64_t start = from; start < from + 2000; start += kLines + 1) {
      bool free = true;
      for (int k = 0; k < kLines && free; ++k) free = Free(start + k);
      if (free) return start;
    }
    return std::int64_t{0};
  };
  const auto save = [&](std::int64_t first) {
    std::vector<PortLine> table;
    for (int k = 0; k < kLines; ++k) {
      table.emplace_back(first + k, NewSession(account(), "SR" + std::to_string(first + k), "127.0.0.9", "US", "", "", "86400",
                                               "198.51.100." + std::to_string(k + 1), true, 1080,
                                               LineFacts{"", "", 1'700'000'000}));
    }
    ASSERT_FALSE(base::ReplaceFile(open.folder, kStateFileName, PortTableText(table, "a@b.example", 7), 0600));
  };
  struct Room {
    int free;
    int most;  // lines restored at most
  };
  const Room rooms[] = {{3, 3}, {-10, 0}};
  std::int64_t from = 21000 + (::getpid() % 50) * 100;
  for (const Room& r : rooms) {
    SCOPED_TRACE(r.free);
    const std::int64_t p = run(from);
    ASSERT_NE(p, 0);
    from = p + kLines + 1;
    save(p);
    RestoreCounts counts;
    {
      const test::ScopedDescriptorRoom room(r.free);
      ASSERT_TRUE(room.Set());
      counts = RestorePortTable(ports(), open.folder, "a@b.example", 1'700'000'100);
    }

    EXPECT_LE(counts.restored, r.most);
    if (r.most > 0) EXPECT_GE(counts.restored, 1);
    EXPECT_EQ(counts.restored + counts.skipped, kLines);
    EXPECT_EQ(counts.expired, 0);
    for (int k = 0; k < kLines; ++k) {
      EXPECT_EQ(port::IsListening(p + k), k < counts.restored) << p + k;
      EXPECT_EQ(ports().table.Load(p + k).has_value(), k < counts.restored) << p + k;
    }
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vireo::control
