// Tests of binding lines to ports, and of the concurrent maps.
#include "control/binding.hpp"

#include "base/concurrent_map.hpp"
#include "control/handlers.hpp"
#include "control/state_file.hpp"
#include "lines/account.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"
#include "service/cipher.hpp"
#include "service/service_client.hpp"
#include "settings.hpp"
#include "wait_until.hpp"
#include "test_workers.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vireo::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback HTTP proxy that records the request line of every request and
// answers each with a short 200.
class FirstUseRecorder {
 public:
  FirstUseRecorder() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FirstUseRecorder() {
    io_.stop();
    thread_.join();
  }
  std::int64_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 65536), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(buffer.substr(0, buffer.find("\r\n")));
    }
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(socket, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Port numbers held bound, not listening, for the whole run: the first-use
// request of a bind on them is refused at once, and one still queued when its
// test ends cannot reach a listener of a later test that was given the same
// port number.
std::int64_t reservedPort(std::size_t i) {
  struct Reserved {
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    Reserved() {
      for (int n = 0; n < 4; ++n) {
        tcp::socket& socket = sockets.emplace_back(io);
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      }
    }
  };
  static Reserved reserved;
  return reserved.sockets.at(i).local_endpoint().port();
}

// An account of its own and an empty table for each test.
class PortAutoIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.userName = "alice";
    account_.asProxyDomain = "as.node.test";
    account_.euProxyDomain = "eu.node.test";
    account_.naProxyDomain = "na.node.test";
    account_.intIp = "192.0.2.1";
    account_.serverPort = 80;
    table_.ReleaseAll();
  }
  void TearDown() override { table_.ReleaseAll(); }

  static std::int64_t port(std::size_t i) { return reservedPort(i); }

  // Binds an ordinary line.
  bool bind(std::int64_t port, const std::string& sn, const std::string& continent = "America",
                   const std::string& country = "US", const std::string& server = "srv") {
    return PortAutoIp(ports_, port, sn, server, country, "City", continent, "7200", "198.51.100." + sn, 1, "").first;
  }
  // Binds a static line whose server port field is `staticPort`.
  std::pair<bool, std::string> bindStatic(std::int64_t port, const std::string& sn, const std::string& staticPort) {
    return PortAutoIp(ports_, port, sn, "203.0.113.50", "DE", "Berlin", "", "86400", "203.0.113.9", 2, staticPort);
  }
  std::string snAt(std::int64_t port) {
    auto session = table_.Load(port);
    return session ? session->Sn : "<none>";
  }

  lines::Account account_;
  const port::PortSettings settings_;
  lines::PortTable table_{PortTableHooks(account_, settings_.limits.nodeDial)};
  const port::PortContext ports_{account_, table_, settings_, test::Workers()};
};

TEST_F(PortAutoIpTest, ChoosesTheNodeFromContinentAndCountry) {
  const struct {
    std::string continent, country, node;
  } cases[] = {
      {"Asia", "JP", "na.node.test"},         {"Asia", "jp", "na.node.test"},
      {"Asia", "Tr", "na.node.test"},         {"Asia", "CN", "as.node.test"},
      {"Asia", "", "as.node.test"},           {"Asia", "GB", "as.node.test"},
      {"Europe", "GB", "eu.node.test"},       {"Europe", "lt", "eu.node.test"},
      {"Europe", "SE", "na.node.test"},       {"Europe", "", "na.node.test"},
      {"Europe", "JP", "na.node.test"},       {"asia", "CN", "na.node.test"},
      {"EUROPE", "GB", "na.node.test"},       {"Asia ", "CN", "na.node.test"},
      {"NorthAmerica", "US", "na.node.test"}, {"", "GB", "na.node.test"},
      // Lower-casing is Unicode's: capital I with dot and the Kelvin sign
      // become ASCII letters; other non-ASCII letters never match.
      {"Asia", "\xC4\xB0L", "na.node.test"},  {"Asia", "\xE2\x84\xAAR", "na.node.test"},
      {"Europe", "\xC4\xB0T", "eu.node.test"}, {"Europe", "G\xC3\x9F", "na.node.test"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(bind(port(0), "L", c.continent, c.country));
    auto session = table_.Load(port(0));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->ForwardIp, c.node) << '"' << c.continent << "\" / \"" << c.country << '"';
    EXPECT_EQ(session->ForwardPort, 80);
    EXPECT_EQ(session->Country, c.country);  // stored as sent, case kept
  }
}

TEST_F(PortAutoIpTest, StoresTheWholeRecord) {
  account_.serverPort = 8000;
  auto [ok, id] = PortAutoIp(ports_, port(0), "sn-1", "srv-1", "JP", "Tokyo", "Asia", "86400", "203.0.113.9", 1,
                             service::MdEncode("8080", settings::kCipherKey13));
  ASSERT_TRUE(ok);
  EXPECT_EQ(id, "5345df88b2e0506198dc14c8e179ab1e");  // MD5 of "alice203.0.113.9"

  lines::Session expected;
  expected.Sn = "sn-1";
  expected.Server = "srv-1";
  expected.Country = "JP";
  expected.City = "Tokyo";
  expected.Continent = "Asia";  // kept to choose the node again after a restart
  expected.SessionId = id;
  expected.IpTime = "86400";
  expected.ForwardIp = "na.node.test";
  expected.ForwardPort = 8000;  // the account's node port, not the line's own
  expected.Deduction = "1";
  expected.Ip = "203.0.113.9";
  expected.MacAdd = "";
  expected.MacTime = 0;
  expected.Extend = "api_";
  expected.ClientType = 2;
  expected.UseType = 0;
  EXPECT_EQ(table_.Load(port(0)), expected);

  // The same user and exit IP give the same id on another port and line.
  auto again = PortAutoIp(ports_, port(1), "sn-2", "srv-2", "US", "X", "", "7200", "203.0.113.9", 1, "");
  EXPECT_EQ(again.second, id);
  EXPECT_EQ(table_.Load(port(1))->SessionId, id);
}

TEST_F(PortAutoIpTest, StaticLinesDialTheirOwnServerAndPort) {
  const struct {
    std::string field;
    bool ok;
    std::int64_t forwardPort;
  } cases[] = {
      {service::MdEncode("8080", settings::kCipherKey13), true, 8080},
      {service::MdEncode("80a", settings::kCipherKey13), true, 0},
      {service::MdEncode("", settings::kCipherKey13), false, 0},
      {"not enciphered", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    table_.ReleaseAll();
    ASSERT_TRUE(bind(port(0), "other"));
    ASSERT_TRUE(bind(port(1), "S"));  // the static line, bound earlier elsewhere
    auto [ok, id] = bindStatic(port(0), "S", c.field);
    EXPECT_EQ(ok, c.ok) << c.field;
    EXPECT_EQ(id, "5345df88b2e0506198dc14c8e179ab1e");
    if (!c.ok) {
      // Nothing stored, nothing deleted.
      EXPECT_EQ(snAt(port(0)), "other");
      EXPECT_EQ(snAt(port(1)), "S");
      continue;
    }
    auto session = table_.Load(port(0));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->ForwardIp, "203.0.113.50");
    EXPECT_EQ(session->ForwardPort, c.forwardPort);
    EXPECT_EQ(session->IpTime, "86400");
    EXPECT_EQ(snAt(port(1)), "<none>");
  }
}

TEST_F(PortAutoIpTest, OneLineLivesOnOnePort) {
  // L moves from port 0 to port 1.
  bind(port(0), "L");
  bind(port(1), "L");
  EXPECT_EQ(snAt(port(0)), "<none>");
  EXPECT_EQ(snAt(port(1)), "L");

  // M replaces L on port 1; L is then on no port.
  bind(port(1), "M");
  EXPECT_EQ(table_.Size(), 1u);
  EXPECT_EQ(snAt(port(1)), "M");

  // Binding a line again on its own port replaces it and touches nothing
  // else; lines are told apart byte for byte.
  bind(port(0), "L");
  bind(port(2), "l");
  bind(port(3), "L ");
  bind(port(0), "L", "Europe", "GB");
  EXPECT_EQ(table_.Load(port(0))->ForwardIp, "eu.node.test");
  EXPECT_EQ(snAt(port(1)), "M");
  EXPECT_EQ(snAt(port(2)), "l");
  EXPECT_EQ(snAt(port(3)), "L ");
  EXPECT_EQ(table_.Size(), 4u);
}

TEST_F(PortAutoIpTest, OverlappingBindsKeepTheTableWhole) {
  // Several threads move line L between ports 0 to 2 while another rebinds
  // port 3 again and again and a reader watches port 3.
  bind(port(3), "A");
  std::atomic<bool> stop{false};
  std::atomic<int> emptyReads{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      if (!table_.Load(port(3))) ++emptyReads;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (t == 0) bind(port(3), i % 2 ? "A" : "B");
        else bind(port((t + i) % 3), "L");
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  int placesOfL = 0;
  for (const auto& [p, session] : table_.Entries()) placesOfL += session.Sn == "L";
  EXPECT_EQ(placesOfL, 1);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(emptyReads, 0);
}

TEST_F(PortAutoIpTest, EachBindSendsOneFirstUseRequestThroughItsPort) {
  FirstUseRecorder recorder;
  std::string url(settings::kFirstUseUrl);
  if (url.back() != '/') url += '/';
  const std::string line = "GET " + url + " HTTP/1.1";

  ASSERT_TRUE(bind(recorder.Port(), "L"));
  ASSERT_TRUE(bindStatic(recorder.Port(), "S", service::MdEncode("8080", settings::kCipherKey13)).first);
  ASSERT_FALSE(bindStatic(recorder.Port(), "T", "not enciphered").first);  // starts nothing
  ASSERT_TRUE(test::WaitUntil([&] { return recorder.Lines().size() >= 2; })) << recorder.Lines().size();
  std::this_thread::sleep_for(200ms);  // room for a stray third request to show
  EXPECT_EQ(recorder.Lines(), std::vector<std::string>(2, line));
}

TEST(ConcurrentMap, OperationsAndBalanceCache) {
  BalanceCache cache;
  EXPECT_FALSE(cache.Load("alice-1"));
  cache.Store("alice-1", 100);
  cache.Store("alice-1", 105);
  cache.Store("alice-2", 7);
  EXPECT_EQ(cache.Load("alice-1"), 105);
  EXPECT_EQ(cache.LoadAndDelete("alice-1"), 105);
  EXPECT_FALSE(cache.LoadAndDelete("alice-1"));
  EXPECT_FALSE(cache.Delete("alice-1"));
  EXPECT_TRUE(cache.Delete("alice-2"));
  EXPECT_EQ(cache.Size(), 0u);

  base::ConcurrentMap<int, int> map;
  for (int i = 0; i < 10; ++i) map.Store(i, i * i);
  EXPECT_EQ(map.DeleteIf([](int key, int value) { return key % 2 == 0 || value == 9; }), 6u);
  EXPECT_EQ(map.Size(), 4u);
  for (const auto& [key, value] : map.Entries()) EXPECT_TRUE(key % 2 == 1 && key != 3) << key;
}

}  // namespace
}  // namespace vireo::control
