// Node connections kept ready ahead of need: their sizing, and what clients and
// the node see when ports take them, find them closed, or change their line.
#include "base/counters.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"
#include "port/listeners.hpp"
#include "port/port_harness.hpp"
#include "port/tunnel.hpp"
#include "upstream/node_dialer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include "port/warm_connections.hpp"
#include "wait_until.hpp"

namespace vireo::port {
namespace {

using test::WaitUntil;

struct SizeCase {
  const char* name;
  double perSecond;
  double signInSeconds;
  bool quiet;
  int max;
  int workers;
  WarmNeed want;
};

TEST(WarmSizing, FollowsRateTimesSignInTimeWithinTheCap) {
  const SizeCase cases[] = {
      {"quiet port keeps none", 50, 0.2, true, 4, 2, {0, 0}},
      {"turned off", 50, 0.2, false, 0, 2, {0, 0}},
      {"light use keeps one", 0.05, 0.0002, false, 4, 2, {1, 1}},
      {"busy port keeps one per worker", 3000, 0.0002, false, 4, 2, {2, 3}},
      {"one per worker within the cap", 3000, 0.0002, false, 4, 16, {4, 5}},
      // 20 a second over three 80 ms round trips: about five dials under way.
      {"distant node", 20, 0.24, false, 4, 2, {4, 9}},
      {"cap on dials under way", 500, 0.24, false, 4, 2, {4, 20}},
      {"larger cap", 20, 0.24, false, 8, 2, {5, 10}},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(SizeWarm(c.perSecond, c.signInSeconds, c.quiet, c.max, c.workers), c.want) << c.name;
  }
}

const std::string kConnect = "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n";
const std::string kSocksRequest = B({5, 1, 0, 1, 192, 0, 2, 1, 1, 0xbb});

class WarmTest : public ForwardTest {
 protected:
  void TearDown() override {
    for (const int port : bound_) {
      Table().Release(port);
      WarmLineChanged(port, nullptr);
    }
    ForwardTest::TearDown();
  }

  // Binds `session` to `port` and tells the warm pool, as the control API's
  // table does for ports whose node dials are bounded by `dialLimit`.
  void Bind(int port, const lines::Session& session, std::chrono::milliseconds dialLimit = TimeLimits{}.nodeDial) {
    Table().Bind(port, session);
    const NodeLogin login = LoginFor(session, dialLimit);
    WarmLineChanged(port, &login);
    bound_.push_back(port);
  }

  static base::TrafficCounts Counts(int port) { return base::Read(base::PortTraffic(port)); }
  static bool ReadyAtLeast(int port, std::int64_t n) {
    return WaitUntil([&] { return Counts(port).warmReady >= n; });
  }

  // Opens a tunnel as a CONNECT or SOCKS5 client; true when it was granted.
  static bool Open(Client& c, bool socks) {
    if (socks) return SocksConnect(c, kSocksRequest);
    return c.Send(kConnect) && c.Read(kEstablished.size()) == kEstablished;
  }
  // Bytes go both ways through an open tunnel to the echoing origin.
  static bool Echoes(Client& c) {
    const std::string ping = "ping";
    return c.Send(ping) && c.Read(ping.size()) == ping;
  }

  std::vector<int> bound_;
};

class WarmTakeTest : public WarmTest, public ::testing::WithParamInterface<bool> {};

// A node that closes what waits signed in gets nothing dialled ahead while
// the port pauses; once it keeps them again, the one dialled on trial carries
// its request and the port keeps its number ready again.
TEST_F(WarmTest, NodeThatDropsReadyConnectionsIsTrustedAgainOnlyOnceOneCarries) {
  Origin origin;
  Node node(origin.Port(), Node::Mode::kCloseIdle);
  const int port = ListeningPort();
  Bind(port, LineOn(node.Port()));
  Client first(port);
  ASSERT_TRUE(Open(first, false));
  ASSERT_TRUE(ReadyAtLeast(port, 1));
  std::this_thread::sleep_for(Node::kIdleLimit * 3);
  Client second(port);
  ASSERT_TRUE(Open(second, false));  // on a fresh dial: the one it took was closed
  ASSERT_GE(Counts(port).warmDead, 1u);

  const std::uint64_t dialled = Counts(port).warmDialled;
  for (int i = 0; i < 4; ++i) {
    Client c(port);
    ASSERT_TRUE(Open(c, false));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(Counts(port).warmDialled, dialled);  // the pause: clients dial their own

  node.SetMode(Node::Mode::kAccept);
  const bool trusted = WaitUntil(
      [&] {
        Client c(port);
        EXPECT_TRUE(Open(c, false));
        std::this_thread::sleep_for(100ms);
        return Counts(port).warmReady >= 2;
      },
      8s);
  EXPECT_TRUE(trusted);
}

// With a slow sign-in at the node, a client that finds a connection ready is
// granted its tunnel sooner than any sign-in could be answered.
TEST_P(WarmTakeTest, ReadyConnectionCarriesOnlyTheRequest) {
  const bool socks = GetParam();
  constexpr auto kSignIn = 400ms;
  Origin origin;
  Node node(origin.Port());
  node.SetSignInDelay(kSignIn);
  const int port = ListeningPort();
  const lines::Session line = LineOn(node.Port());
  Bind(port, line);

  Client first(port);
  ASSERT_TRUE(Open(first, socks));  // dialled as it came: nothing was ready
  ASSERT_TRUE(ReadyAtLeast(port, 1));

  const auto start = Clock::now();
  Client second(port);
  ASSERT_TRUE(Open(second, socks));
  EXPECT_LT(Clock::now() - start, kSignIn);
  EXPECT_TRUE(Echoes(second));
  EXPECT_EQ(Counts(port).warmTaken, 1u);

  // The request came on a connection signed in earlier, with the line's own credentials.
  auto rec = node.Record(1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->user, UpstreamUserName(line, TestAccount().userName));
  EXPECT_EQ(rec->password, kPwdMd5);
  EXPECT_EQ(rec->host, "192.0.2.1");
}

INSTANTIATE_TEST_SUITE_P(Clients, WarmTakeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Socks5" : "Connect");
                         });

class WarmDeadTest : public WarmTest, public ::testing::WithParamInterface<Node::Mode> {};

// A node that closes idle connections, or hangs up on a late request without a
// reply: the client never sees it, the connection is counted as found dead.
TEST_P(WarmDeadTest, ClosedReadyConnectionIsReplacedUnseen) {
  Origin origin;
  Node node(origin.Port(), GetParam());
  const int port = ListeningPort();
  Bind(port, LineOn(node.Port()));

  Client first(port);
  ASSERT_TRUE(Open(first, false));
  ASSERT_TRUE(ReadyAtLeast(port, 1));
  std::this_thread::sleep_for(Node::kIdleLimit * 3);  // the node is done with what waits

  for (const bool socks : {false, true}) {
    Client c(port);
    ASSERT_TRUE(Open(c, socks)) << socks;
    EXPECT_TRUE(Echoes(c));
  }
  EXPECT_GE(Counts(port).warmDead, 1u);
  EXPECT_EQ(Counts(port).refusals, 0u);
}

INSTANTIATE_TEST_SUITE_P(Nodes, WarmDeadTest, ::testing::Values(Node::Mode::kCloseIdle, Node::Mode::kHangUpLate),
                         [](const ::testing::TestParamInfo<Node::Mode>& info) {
                           return std::string(info.param == Node::Mode::kCloseIdle ? "ClosesIdle" : "HangsUpLate");
                         });

TEST_F(WarmTest, NodeRefusalIsTheClientsAnswerAndNotRetried) {
  Origin origin;
  Node node(origin.Port(), Node::Mode::kRefuseRequest);
  const int port = ListeningPort();
  Bind(port, LineOn(node.Port()));
  const std::string refused = B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});

  Client first(port);
  ASSERT_TRUE(first.Send(B({5, 1, 0})) && first.Read(2) == kSocksNoAuth && first.Send(kSocksRequest));
  EXPECT_EQ(first.Read(refused.size()), refused);
  ASSERT_TRUE(ReadyAtLeast(port, 1));

  Client second(port);
  ASSERT_TRUE(second.Send(B({5, 1, 0})) && second.Read(2) == kSocksNoAuth && second.Send(kSocksRequest));
  EXPECT_EQ(second.Read(refused.size()), refused);
  EXPECT_EQ(Counts(port).warmTaken, 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(node.Records(), 2u);  // one request per client: the refusal was not tried again
}

// Takes a ready connection of `port` (bound with `context`) on this
// coroutine's executor, or on the worker that dialled it, and carries "ping"
// through it to the echoing origin.
asio::awaitable<std::string> PingOverReady(int port, NodeLogin login, bool onOwner, const PortContext& context) {
  WarmTaken taken = TakeWarm(port, login, co_await asio::this_coro::executor, context);
  if (!taken.socket) co_return "nothing ready";
  auto use = [](WarmTaken taken, NodeLogin login) -> asio::awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    tcp::socket signedIn = co_await TakeOver(std::move(taken), ex);
    if (!signedIn.is_open()) co_return "not taken over";
    upstream::DialResult dialed = co_await NodeDialer(login).Request(std::move(signedIn), "192.0.2.1:443");
    if (dialed.err) co_return dialed.err.Text();
    std::string echo(4, '\0');
    auto [wec, w] = co_await asio::async_write(dialed.conn, asio::buffer(std::string_view("ping")), kTuple);
    auto [rec, r] = co_await asio::async_read(dialed.conn, asio::buffer(echo), kTuple);
    co_return wec || rec ? "relay failed" : echo;
  };
  if (!onOwner) co_return co_await use(std::move(taken), std::move(login));
  const auto owner = taken.owner;
  co_return co_await asio::co_spawn(owner, use(std::move(taken), std::move(login)), asio::use_awaitable);
}

// A ready connection serves a client on any worker: as it is on the worker
// that dialled it, given up by that worker and taken in on another.
TEST_F(WarmTest, TakenOverOnItsOwnWorkerAndOnAnother) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  const lines::Session line = LineOn(node.Port());
  Bind(port, line);
  Client first(port);
  ASSERT_TRUE(Open(first, false));

  asio::io_context other;
  auto guard = asio::make_work_guard(other);
  std::thread runner([&] { other.run(); });
  for (const bool onOwner : {false, true}) {
    ASSERT_TRUE(ReadyAtLeast(port, 1));
    auto pinged = asio::co_spawn(other, PingOverReady(port, LoginFor(line), onOwner, Ports()), asio::use_future);
    EXPECT_EQ(pinged.get(), "ping") << onOwner;
  }
  EXPECT_EQ(Counts(port).warmTaken, 2u);
  EXPECT_EQ(node.Records(), 3u);  // the first client's request and the two pings
  // What this context still holds or dials goes before it does.
  WarmLineChanged(port, nullptr);
  guard.reset();
  runner.join();
}

// A request on a taken connection is bounded by the node dial limit like any dial.
TEST_F(WarmTest, StalledRequestOnATakenConnectionRunsOutOfTime) {
  constexpr auto kLimit = 400ms;
  Origin origin;
  Node node(origin.Port(), Node::Mode::kStallRequest);
  const int port = ListeningPort(PortsWith({.nodeDial = kLimit}));
  Bind(port, LineOn(node.Port()), kLimit);
  const std::string expired = B({5, 6, 0, 1, 0, 0, 0, 0, 0, 0});  // TTL expired

  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      ASSERT_TRUE(ReadyAtLeast(port, 1));
    }
    Client c(port);
    const auto start = Clock::now();
    ASSERT_TRUE(c.Send(B({5, 1, 0})) && c.Read(2) == kSocksNoAuth && c.Send(kSocksRequest));
    EXPECT_EQ(c.ReadAll(), expired) << i;
    EXPECT_GE(Clock::now() - start, kLimit) << i;
  }
  EXPECT_EQ(Counts(port).warmTaken, 1u);
  EXPECT_EQ(node.Records(), 2u);  // not tried again after the time ran out
}

// A line that leaves the port takes its ready connections with it at once, and
// no request reaches the node under its credentials afterwards.
TEST_F(WarmTest, LineChangeAndReleaseCloseReadyConnections) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  const lines::Session a = LineOn(node.Port());
  lines::Session b = a;
  b.Sn = "sn789";
  b.SessionId = "sid789";
  b.Ip = "203.0.113.9";
  const std::string userA = UpstreamUserName(a, TestAccount().userName);
  const std::string userB = UpstreamUserName(b, TestAccount().userName);
  ASSERT_NE(userA, userB);
  Bind(port, a);

  Client first(port);
  ASSERT_TRUE(Open(first, false));
  ASSERT_TRUE(ReadyAtLeast(port, 1));
  const int openWithA = node.Open();

  Bind(port, b);  // the line moves: as get_ip on this port does
  EXPECT_EQ(Counts(port).warmReady, 0);
  EXPECT_TRUE(WaitUntil([&] { return node.Open() < openWithA; }));  // closed, not left to expire

  Client second(port);
  ASSERT_TRUE(Open(second, false));
  EXPECT_TRUE(Echoes(second));
  ASSERT_TRUE(ReadyAtLeast(port, 1));

  // A release that comes after the port was given another line leaves the new
  // line's connections alone (port_free reads and empties the table in one step).
  WarmLineLeft(port, LoginFor(a));
  EXPECT_GE(Counts(port).warmReady, 1);

  Table().Release(port);  // released: as port_free does
  WarmLineLeft(port, LoginFor(b));
  EXPECT_EQ(Counts(port).warmReady, 0);
  const int accepted = node.Accepted();
  std::this_thread::sleep_for(500ms);  // several upkeep rounds
  EXPECT_EQ(node.Accepted(), accepted);  // nothing dialled for a port without a line
  EXPECT_EQ(Counts(port).warmReady, 0);

  ASSERT_EQ(node.Records(), 2u);
  EXPECT_EQ(node.Record(0)->user, userA);
  EXPECT_EQ(node.Record(1)->user, userB);
}

TEST_F(WarmTest, SizingRisesUnderLoadAndFallsToNoneWhenQuiet) {
  PortSettings settings;
  settings.warm.quietAfter = 1500ms;
  Origin origin;
  Node node(origin.Port());
  node.SetSignInDelay(100ms);
  const int port = ListeningPort(PortsWith(settings));
  Bind(port, LineOn(node.Port()));

  // About 40 new connections a second over a 100 ms sign-in: more than one kept.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->Send(kConnect));
    std::this_thread::sleep_for(25ms);
  }
  for (auto& c : clients) EXPECT_EQ(c->Read(kEstablished.size()), kEstablished);
  EXPECT_TRUE(ReadyAtLeast(port, 2));
  clients.clear();

  EXPECT_TRUE(WaitUntil([&] { return Counts(port).warmReady == 0 && node.Open() == 0; }, 5s));
  const base::TrafficCounts counts = Counts(port);
  EXPECT_EQ(counts.warmDialled, counts.warmTaken + counts.warmExpired + counts.warmDead);
}

// Near the descriptor limit the ports give up their ready connections before
// they stop accepting, and dial no more of them until descriptors are back.
TEST_F(WarmTest, ReadyConnectionsGoFirstNearTheDescriptorLimit) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  Bind(port, LineOn(node.Port()));
  Client first(port);
  ASSERT_TRUE(Open(first, false));
  ASSERT_TRUE(ReadyAtLeast(port, 1));
  const std::uint64_t expired = Counts(port).warmExpired;

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Inside the ports' reserve (64 at least) of the descriptors open now, yet far from exhausted.
  low.rlim_cur = static_cast<rlim_t>(ListOpenFds().count + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::this_thread::sleep_for(150ms);  // past the ports' last reading of the limit
  Client second(port);
  const bool dropped = WaitUntil([&] { return Counts(port).warmReady == 0; });
  std::this_thread::sleep_for(300ms);
  const std::int64_t readyWhileLow = Counts(port).warmReady;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_TRUE(dropped);
  EXPECT_EQ(readyWhileLow, 0);
  EXPECT_GT(Counts(port).warmExpired, expired);
  EXPECT_TRUE(Open(second, false));  // served once descriptors are back
  EXPECT_TRUE(Echoes(second));
}

TEST_F(WarmTest, TurnedOffDialsOnlyForClients) {
  PortSettings settings;
  settings.warm.max = 0;
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort(PortsWith(settings));
  Bind(port, LineOn(node.Port()));
  for (int i = 0; i < 3; ++i) {
    Client c(port);
    ASSERT_TRUE(Open(c, i % 2 == 1));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node.Accepted(), 3);
  EXPECT_EQ(Counts(port).warmDialled, 0u);
}

}  // namespace
}  // namespace vireo::port
