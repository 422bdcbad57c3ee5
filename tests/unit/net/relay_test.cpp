// Tests of the relay.
#include "net/relay.hpp"

#include "net/coarse_timer.hpp"
#include "net/stream_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using vireo::net::BufferedConn;
using vireo::net::RelayError;
using namespace std::chrono_literals;

namespace {

std::string Pattern(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated. Different seeds
  // tell the two directions' data apart.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A client connection as the port proxy holds it (a BufferedConn), its peer,
// and an upstream connection with its peer.
class RelayTest : public ::testing::Test {
 public:
  void SetUp() override {
    // One acceptor serves both connections. Each connect is followed by its accept, so the pairs
    // can't be mixed up.
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    conn = vireo::net::NewBufferedConn(acceptor.accept());
    upstream.connect(acceptor.local_endpoint());
    upstreamPeer = acceptor.accept();
  }

  // The data is taken by value and so lives in the coroutine's frame until the write is complete.
  // The socket is only referred to and must outlive the call.
  static asio::awaitable<void> Send(tcp::socket& s, std::string data, bool thenShutdown) {
    co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
    // Ends this side's sending only; it can still receive, which the half-close tests depend on.
    if (thenShutdown) s.shutdown(tcp::socket::shutdown_send);
  }

  // Reads until n bytes or the end of the stream.
  static asio::awaitable<std::string> Receive(tcp::socket& s, std::size_t n, error_code* end = nullptr) {
    std::string out;
    // One receive may bring more than is still missing, so the result can be longer than n.
    // Passing SIZE_MAX reads to the end of the stream.
    std::vector<char> buf(65536);
    while (out.size() < n) {
      auto [ec, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Appended before the error is looked at, so bytes that come with an error are not lost.
      out.append(buf.data(), got);
      if (ec) {
        if (end) *end = ec;
        break;
      }
    }
    co_return out;
  }

  // The relay, started as the port starts it, as a task that ends when the
  // relay has ended (its callback is the last thing it does), so that a test
  // waits for it as for its other tasks.
  asio::awaitable<void> RelayTask(BufferedConn c, tcp::socket u, vireo::net::RelayCallback fn) {
    auto over = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    vireo::net::StartRelay(io.get_executor(), std::move(c), std::move(u),
                           [over, fn = std::move(fn)](const RelayError& e, std::int64_t r, std::int64_t w) {
                             if (fn) fn(e, r, w);
                             over->cancel();
                           });
    co_await over->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Starts a coroutine on io; `done` counts it when it ends.
  void Start(asio::awaitable<void> work) {
    // A coroutine that fails counts as done too. Tests wait for done, then check failures, so an
    // exception shows up there and not as a timeout.
    asio::co_spawn(io, std::move(work), [this](std::exception_ptr e) {
      if (e) failures++;
      done++;
    });
  }

  void RunUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20000ms) {
    // Tests call this several times on the same context, which may have run dry in between.
    io.restart();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < until) io.run_one_until(until);
    // On a timeout this leaves only this function; the checks in the test still run and show how
    // far it got.
    ASSERT_TRUE(ready()) << "timed out";
  }

  asio::io_context io;
  tcp::socket client{io};
  BufferedConn conn;
  tcp::socket upstream{io};
  tcp::socket upstreamPeer{io};
  int done = 0;
  int failures = 0;

  int calls = 0;
  RelayError err;
  std::int64_t rf = -1, wf = -1;
  // The callback writes into the fixture, so the relay must not call it after the test has ended.
  // Counting the calls lets tests tell "once" from "at least once".
  vireo::net::RelayCallback Record() {
    return [this](const RelayError& e, std::int64_t r, std::int64_t w) {
      ++calls;
      err = e;
      rf = r;
      wf = w;
    };
  }
};

TEST_F(RelayTest, MegabytesBothWaysArriveIntact) {
  constexpr std::size_t kSize = 3 << 20;
  const std::string up = Pattern(kSize, 7), down = Pattern(kSize, 8);
  std::string gotUp, gotDown;
  Start(RelayTask(conn, std::move(upstream), Record()));
  Start(Send(client, up, false));
  Start(Send(upstreamPeer, down, false));
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->client, kSize);
  }(this, &gotDown));
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->upstreamPeer, kSize);
  }(this, &gotUp));
  RunUntil([&] { return done == 4; });
  EXPECT_TRUE(gotUp == up) << "upload altered, " << gotUp.size() << " bytes";
  EXPECT_TRUE(gotDown == down) << "download altered, " << gotDown.size() << " bytes";
  EXPECT_EQ(calls, 0);

  // The client's end of stream reaches the upstream; the relay goes on until
  // the upstream ends as well.
  error_code upEnd;
  client.shutdown(tcp::socket::shutdown_send);
  Start([](RelayTest* t, error_code* end) -> asio::awaitable<void> {
    co_await Receive(t->upstreamPeer, SIZE_MAX, end);
  }(this, &upEnd));
  RunUntil([&] { return done == 5; });
  EXPECT_EQ(upEnd, asio::error::eof);
  EXPECT_EQ(calls, 0);
  upstreamPeer.shutdown(tcp::socket::shutdown_send);
  RunUntil([&] { return calls == 1; });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(err.code, asio::error::eof);
  EXPECT_EQ(wf, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(rf, static_cast<std::int64_t>(kSize));
}

// A client connection that carries its port's counters: each direction adds
// to its own count, and the connection is open until the relay lets it go.
TEST_F(RelayTest, PortCountersFollowEachDirectionAndTheConnection) {
  vireo::base::Traffic traffic;
  conn.CountIn(traffic);
  conn.CountIn(traffic);  // a connection is counted once
  EXPECT_EQ(traffic.connectionsTotal.load(), 1u);
  EXPECT_EQ(traffic.connectionsOpen.load(), 1);
  const std::string up = Pattern(300000, 5), down = Pattern(2 << 20, 6);
  std::string gotUp, gotDown;
  Start(RelayTask(std::move(conn), std::move(upstream), Record()));
  Start(Send(client, up, true));
  Start(Send(upstreamPeer, down, true));
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->client, SIZE_MAX);
  }(this, &gotDown));
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->upstreamPeer, SIZE_MAX);
  }(this, &gotUp));
  RunUntil([&] { return done == 5 && traffic.connectionsOpen.load() == 0; });
  EXPECT_EQ(gotUp.size(), up.size());
  EXPECT_EQ(gotDown.size(), down.size());
  EXPECT_EQ(traffic.bytesUp.load(), up.size());
  EXPECT_EQ(traffic.bytesDown.load(), down.size());
  EXPECT_EQ(traffic.connectionsTotal.load(), 1u);
  EXPECT_EQ(traffic.refusals.load(), 0u);
}

// Either side may end its sending first: the relay passes the end of stream
// on and carries the other direction to its end, then closes both.
class RelayHalfCloseTest : public RelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayHalfCloseTest, EndOfStreamIsPassedOnAndTheOtherDirectionCompletes) {
  const bool clientFirst = GetParam();
  tcp::socket& first = clientFirst ? client : upstreamPeer;
  tcp::socket& second = clientFirst ? upstreamPeer : client;
  const std::string request = "request", answer = Pattern(300000, 3);
  std::string atSecond, atFirst;
  error_code secondEnd, firstEnd;
  Start(RelayTask(conn, std::move(upstream), Record()));
  Start(Send(first, request, true));
  Start([](tcp::socket* s, std::string* out, error_code* end) -> asio::awaitable<void> {
    *out = co_await Receive(*s, SIZE_MAX, end);
  }(&second, &atSecond, &secondEnd));
  RunUntil([&] { return done == 2; });
  EXPECT_EQ(atSecond, request);
  EXPECT_EQ(secondEnd, asio::error::eof);
  EXPECT_EQ(calls, 0) << "the other direction is still open";

  // The side that ended its sending still receives everything.
  Start(Send(second, answer, true));
  Start([](tcp::socket* s, std::string* out, error_code* end) -> asio::awaitable<void> {
    *out = co_await Receive(*s, SIZE_MAX, end);
  }(&first, &atFirst, &firstEnd));
  RunUntil([&] { return done == 5; });
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(atFirst == answer) << atFirst.size() << " bytes arrived";
  EXPECT_EQ(firstEnd, asio::error::eof);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.code, asio::error::eof);
  EXPECT_EQ(clientFirst ? wf : rf, static_cast<std::int64_t>(request.size()));
  EXPECT_EQ(clientFirst ? rf : wf, static_cast<std::int64_t>(answer.size()));
}

INSTANTIATE_TEST_SUITE_P(Sides, RelayHalfCloseTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ClientFirst" : "UpstreamFirst");
                         });

TEST_F(RelayTest, AResetEndsBothDirectionsAtOnce) {
  Start(RelayTask(conn, std::move(upstream), Record()));
  Start(Send(client, "abc", true));  // one direction has ended already
  std::string atUpstream;
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->upstreamPeer, 3);
  }(this, &atUpstream));
  RunUntil([&] { return done == 2; });
  ASSERT_EQ(atUpstream, "abc");
  upstreamPeer.set_option(asio::socket_base::linger(true, 0));
  upstreamPeer.close();  // a reset
  error_code clientEnd;
  Start([](RelayTest* t, error_code* end) -> asio::awaitable<void> {
    co_await Receive(t->client, SIZE_MAX, end);
  }(this, &clientEnd));
  RunUntil([&] { return done == 4; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.code, asio::error::eof) << "the first direction's end is reported";
  EXPECT_EQ(clientEnd, asio::error::eof);
}

// The state of a socket's connection as its own kernel sees it (TCP_CLOSE
// once a reset arrived, TCP_CLOSE_WAIT while only an end of stream did).
int TcpState(tcp::socket& s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// A client that is gone entirely (it reset, or a write to it failed) leaves
// nothing to deliver either way: the upstream is reset as well, so that this
// side keeps no TIME_WAIT of it. Its peer's connection is then gone at once,
// where an end of stream would have left it open (CLOSE_WAIT).
class RelayClientGoneTest : public RelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayClientGoneTest, TheUpstreamIsReset) {
  const bool halfClosedFirst = GetParam();
  Start(RelayTask(conn, std::move(upstream), Record()));
  Start(Send(client, "abc", halfClosedFirst));
  std::string atUpstream;
  error_code upstreamEnd;
  Start([](RelayTest* t, std::string* out, error_code* end, bool toTheEnd) -> asio::awaitable<void> {
    *out = co_await Receive(t->upstreamPeer, toTheEnd ? SIZE_MAX : 3, end);
  }(this, &atUpstream, &upstreamEnd, halfClosedFirst));
  RunUntil([&] { return done == 2; });
  ASSERT_EQ(atUpstream, "abc");
  if (halfClosedFirst) {
    ASSERT_EQ(upstreamEnd, asio::error::eof) << "the half-close is passed on as an end of stream";
  }

  client.set_option(asio::socket_base::linger(true, 0));
  client.close();  // a reset
  // A client that had ended its stream is found gone by the next write to it.
  if (halfClosedFirst) Start(Send(upstreamPeer, "xyz", false));
  RunUntil([&] { return calls == 1; });
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (TcpState(upstreamPeer) != TCP_CLOSE && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_EQ(TcpState(upstreamPeer), TCP_CLOSE) << "the upstream's peer got no reset";
}

INSTANTIATE_TEST_SUITE_P(Clients, RelayClientGoneTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "HalfClosedThenReset" : "Reset");
                         });

TEST_F(RelayTest, BothDirectionsEndedIsAnEndOfStreamNotAReset) {
  // The upstream ends first, then the client: nothing failed, and the
  // upstream's peer reads the end of the stream of the relay's close.
  Start(RelayTask(conn, std::move(upstream), Record()));
  Start(Send(upstreamPeer, "xyz", true));
  std::string atClient;
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->client, SIZE_MAX);
    t->client.shutdown(tcp::socket::shutdown_send);
  }(this, &atClient));
  error_code upstreamEnd;
  Start([](RelayTest* t, error_code* end) -> asio::awaitable<void> {
    co_await Receive(t->upstreamPeer, SIZE_MAX, end);
  }(this, &upstreamEnd));
  RunUntil([&] { return done == 4; });
  EXPECT_EQ(atClient, "xyz");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.code, asio::error::eof);
  EXPECT_EQ(upstreamEnd, asio::error::eof);
}

// A tunnel that lives on has its upstream probed, so that a vanished node is
// noticed while nothing moves; the short ones never pay for the options.
TEST_F(RelayTest, AnUpstreamThatLivesOnGetsKeepAliveProbes) {
  const int fd = upstream.native_handle();
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
  };
  Start(RelayTask(conn, std::move(upstream), Record()));
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  io.run_for(vireo::net::kKeepAliveAfter - 1s + vireo::net::kTimerGrain + 500ms);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), vireo::net::kKeepAlivePeriod.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), vireo::net::kKeepAlivePeriod.count());
  client.close();
  upstreamPeer.close();
  RunUntil([&] { return done == 1; });
  EXPECT_EQ(calls, 1);
}

TEST_F(RelayTest, PeekedBytesAreRelayedFirstAndOnce) {
  std::string atUpstream;
  Start(Send(client, "hello ", false));
  Start([](RelayTest* t) -> asio::awaitable<void> {
    co_await t->conn.ReadByte();
    t->conn.UnreadByte();
    auto head = co_await t->conn.Peek(std::min<std::size_t>(t->conn.Buffered(), 2048));
    EXPECT_EQ(std::string(head.bytes.begin(), head.bytes.end()), "hello ");
  }(this));
  RunUntil([&] { return done == 2; });

  Start(RelayTask(conn, std::move(upstream), nullptr));
  Start(Send(client, "world", true));
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->upstreamPeer, SIZE_MAX);
    t->upstreamPeer.shutdown(tcp::socket::shutdown_send);
  }(this, &atUpstream));
  RunUntil([&] { return done == 5; });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(atUpstream, "hello world");
}

TEST_F(RelayTest, ReadAheadLongerThanOneReceiveIsRelayedOnceAndInOrder) {
  // More bytes wait in the read-ahead than the relay's first receive takes,
  // and more still in the socket behind them.
  const std::string first = Pattern(3000, 5), later = Pattern(200000, 6);
  std::string atUpstream;
  Start(Send(client, first, false));
  Start([](RelayTest* t) -> asio::awaitable<void> {
    co_await t->conn.ReadByte();
    t->conn.UnreadByte();
  }(this));
  RunUntil([&] { return done == 2; });
  ASSERT_GT(conn.Buffered(), vireo::net::kWaitSize);

  Start(RelayTask(conn, std::move(upstream), Record()));
  Start(Send(client, later, true));
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->upstreamPeer, SIZE_MAX);
    t->upstreamPeer.shutdown(tcp::socket::shutdown_send);
  }(this, &atUpstream));
  RunUntil([&] { return done == 5; });
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(atUpstream == first + later) << atUpstream.size() << " bytes arrived";
  EXPECT_EQ(wf, static_cast<std::int64_t>(first.size() + later.size()));
  EXPECT_EQ(err.code, asio::error::eof);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// Heap held by idle tunnels that have each carried a request and its answer:
// client read-ahead, relay and coroutine state, and the two sockets the proxy
// owns. Afterwards every tunnel must still carry bytes both ways.
TEST(RelayMemoryTest, IdleTunnelStaysUnderFourKilobytes) {
  constexpr int kTunnels = 64;
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0}, true);
  std::vector<tcp::socket> clientPeers, upstreamPeers;
  clientPeers.reserve(kTunnels);
  upstreamPeers.reserve(kTunnels);
  // The relay's per-thread areas are made once; a tunnel outside the count
  // pays for them, so they are not charged to the tunnels measured.
  tcp::socket warmClient(io), warmUpstream(io);
  {
    warmClient.connect(acceptor.local_endpoint());
    auto conn = vireo::net::NewBufferedConn(acceptor.accept());
    warmUpstream.connect(acceptor.local_endpoint());
    vireo::net::StartRelay(io.get_executor(), std::move(conn), acceptor.accept(), nullptr);
    asio::write(warmClient, asio::buffer("warm", 4));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (warmUpstream.available() < 4 && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
    ASSERT_EQ(warmUpstream.available(), 4u);
  }
  const auto before = mallinfo2().uordblks;
  std::vector<tcp::socket> clientSide, upstreamSide;
  clientSide.reserve(kTunnels);
  upstreamSide.reserve(kTunnels);
  for (int i = 0; i < kTunnels; ++i) {
    clientPeers.emplace_back(io).connect(acceptor.local_endpoint());
    clientSide.push_back(acceptor.accept());
    upstreamPeers.emplace_back(io).connect(acceptor.local_endpoint());
    upstreamSide.push_back(acceptor.accept());
  }
  const auto socketsOnly = mallinfo2().uordblks;

  // Each tunnel carries a request up and an answer down; all four transfers
  // run at once, so large ones cannot stall on full socket buffers.
  std::vector<int> arrived;
  int relayed = 0;
  auto exchange = [&](std::string requestText, std::string answerText) {
    arrived.assign(kTunnels, 0);
    relayed = 0;
    auto request = std::make_shared<const std::string>(std::move(requestText));
    auto answer = std::make_shared<const std::string>(std::move(answerText));
    auto send = [](tcp::socket& s, std::shared_ptr<const std::string> data) -> asio::awaitable<void> {
      co_await asio::async_write(s, asio::buffer(*data), asio::use_awaitable);
    };
    auto receive = [](tcp::socket& s, std::shared_ptr<const std::string> want, int* arrivedHere,
                      int* relayedAll) -> asio::awaitable<void> {
      std::string got(want->size(), '\0');
      co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
      if (got == *want && ++*arrivedHere == 2) ++*relayedAll;
    };
    for (int i = 0; i < kTunnels; ++i) {
      asio::co_spawn(io, send(clientPeers[i], request), asio::detached);
      asio::co_spawn(io, receive(upstreamPeers[i], request, &arrived[i], &relayed), asio::detached);
      asio::co_spawn(io, send(upstreamPeers[i], answer), asio::detached);
      asio::co_spawn(io, receive(clientPeers[i], answer, &arrived[i], &relayed), asio::detached);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (relayed < kTunnels && std::chrono::steady_clock::now() < until) io.run_one_until(until);
  };

  // Each client opens its tunnel as a CONNECT client would: the dispatcher's
  // look at the first bytes fills the read-ahead, and its parser's read takes
  // them all before the relay starts.
  const std::string head = "CONNECT origin:443 HTTP/1.1\r\n\r\n";
  for (int i = 0; i < kTunnels; ++i) {
    asio::write(clientPeers[i], asio::buffer(head));
    asio::co_spawn(io, [](tcp::socket c, tcp::socket u, std::size_t headSize) -> asio::awaitable<void> {
          auto conn = vireo::net::NewBufferedConn(std::move(c));
          co_await conn.ReadByte();
          conn.UnreadByte();
          std::array<std::uint8_t, 2048> area;
          auto got = co_await conn.Read(area);
          EXPECT_EQ(got.n, headSize);
          // As the port does, the relay goes on by itself and this task ends.
          const auto executor = co_await asio::this_coro::executor;
          vireo::net::StartRelay(executor, std::move(conn), std::move(u), nullptr);
        }(std::move(clientSide[i]), std::move(upstreamSide[i]), head.size()), asio::detached);
  }
  exchange("GET /small HTTP/1.1\r\nHost: origin\r\n\r\n", std::string(100, 'x'));
  ASSERT_EQ(relayed, kTunnels);
  while (io.poll() > 0) {
  }
  const auto after = mallinfo2().uordblks;
  // Four sockets were made per tunnel; the proxy owns two of them.
  const double perTunnel =
      double(after - socketsOnly) / kTunnels + double(socketsOnly - before) / kTunnels / 2;
  RecordProperty("bytes_per_idle_tunnel", std::to_string(perTunnel));
  EXPECT_LT(perTunnel, 4 * 1024);

  // Idle tunnels still carry bytes both ways, also more than one small read.
  exchange(Pattern(200000, 3), Pattern(300000, 4));
  EXPECT_EQ(relayed, kTunnels);
}
#endif

}  // namespace
