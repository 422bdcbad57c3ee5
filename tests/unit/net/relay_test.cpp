// Tests of the relay.
#include "net/relay.hpp"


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
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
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
using vireo::net::IoResult;
using vireo::net::RelayError;
using namespace std::chrono_literals;

namespace fake {

// A scripted relay end: reads play the script, then wait until the end is
// closed; writes are recorded, and one of them can be made to fail or throw.
struct Script {
  struct Read {
    std::string data;
    error_code ec;
    bool throws = false;
  };

  Script(asio::io_context& io, std::string n, std::vector<std::string>* l)
      : blocker(io), name(std::move(n)), log(l) {}

  std::deque<Read> reads;
  int failWrite = -1;  // index of the write that fails
  bool writeThrows = false;
  std::string written;
  std::vector<std::size_t> writeSizes;
  int writes = 0;
  bool closed = false;
  asio::steady_timer blocker;
  std::string name;
  std::vector<std::string>* log;
};

struct End {
  std::shared_ptr<Script> s;
};

asio::awaitable<IoResult> relayRead(End& e, std::span<std::uint8_t> p) {
  Script& s = *e.s;
  if (s.reads.empty()) {
    if (!s.closed) {
      s.blocker.expires_at(asio::steady_timer::time_point::max());
      co_await s.blocker.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return IoResult{0, asio::error::operation_aborted};
  }
  Script::Read step = std::move(s.reads.front());
  s.reads.pop_front();
  if (step.throws) throw std::runtime_error("read exploded");
  const std::size_t n = std::min(step.data.size(), p.size());
  std::memcpy(p.data(), step.data.data(), n);
  if (n < step.data.size()) {  // the rest comes with the next read
    s.reads.push_front({step.data.substr(n), step.ec});
    step.ec = {};
  }
  co_return IoResult{n, step.ec};
}

asio::awaitable<IoResult> relayWrite(End& e, std::span<const std::uint8_t> b) {
  Script& s = *e.s;
  if (s.writes++ == s.failWrite) {
    if (s.writeThrows) throw std::runtime_error("write exploded");
    co_return IoResult{0, asio::error::broken_pipe};
  }
  s.written.append(b.begin(), b.end());
  s.writeSizes.push_back(b.size());
  co_return IoResult{b.size(), {}};
}

void relayClose(End& e) {
  e.s->closed = true;
  if (e.s->log) e.s->log->push_back("close " + e.s->name);
  e.s->blocker.cancel();
}

}  // namespace fake

namespace {

// Runs one coroutine on io until it ends, for at most `limit`.
template <class T>
T RunFor(asio::io_context& io, asio::awaitable<T> work, std::chrono::milliseconds limit = 10000ms) {
  struct Out {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  auto out = std::make_shared<Out>();
  asio::co_spawn(io, std::move(work), [out](std::exception_ptr e, T v) {
    out->error = e;
    if (!e) out->value = std::move(v);
    out->done = true;
  });
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!out->done && std::chrono::steady_clock::now() < until) io.run_one_until(until);
  if (!out->done) throw std::runtime_error("coroutine did not finish in time");
  if (out->error) std::rethrow_exception(out->error);
  return std::move(*out->value);
}

void RunToEnd(asio::io_context& io, asio::awaitable<void> work, std::chrono::milliseconds limit = 10000ms) {
  RunFor(io, [](asio::awaitable<void> w) -> asio::awaitable<bool> {
    co_await std::move(w);
    co_return true;
  }(std::move(work)), limit);
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class RelayCopyTest : public ::testing::Test {
 protected:
  fake::End Make(std::string name) { return {std::make_shared<fake::Script>(io, std::move(name), &log)}; }

  asio::io_context io;
  std::vector<std::string> log;
};

TEST_F(RelayCopyTest, CopyLoopEndsOnTheRightErrorWithTheRightCount) {
  const std::string a700(700, 'a'), b700(700, 'b');
  struct Case {
    const char* what;
    std::deque<fake::Script::Read> reads;
    int failWrite;
    bool writeThrows;
    std::string wantWritten;
    error_code wantErr;
    std::int64_t wantFlow;
  };
  const Case cases[] = {
      {"data with end of stream is delivered, the copy goes on",
       {{"0123456789", asio::error::eof}, {"abc", {}}, {"", asio::error::eof}},
       -1, false, "0123456789abc", asio::error::eof, 13},
      {"a read of 0 bytes without error reads again",
       {{"", {}}, {"xy", {}}, {"", asio::error::eof}}, -1, false, "xy", asio::error::eof, 2},
      {"a failed write still counts its bytes",
       {{a700, {}}, {b700, {}}, {"", asio::error::eof}}, 1, false, a700, asio::error::broken_pipe, 1400},
      {"a read failure without data", {{"", asio::error::connection_reset}}, -1, false, "",
       asio::error::connection_reset, 0},
      {"a throwing read ends the copy with no error", {{"abc", {}}, {"", {}, true}}, -1, false, "abc", {}, 3},
      {"a throwing write keeps that pass's read error and count",
       {{"abc", asio::error::eof}}, 0, true, "", asio::error::eof, 3},
  };
  for (const auto& c : cases) {
    auto src = Make("src");
    auto dst = Make("dst");
    src.s->reads = c.reads;
    dst.s->failWrite = c.failWrite;
    dst.s->writeThrows = c.writeThrows;
    auto res = RunFor(io, vireo::net::CopyOneWay(dst, src));
    EXPECT_EQ(res.err, c.wantErr) << c.what;
    EXPECT_EQ(res.flowCount, c.wantFlow) << c.what;
    EXPECT_EQ(dst.s->written, c.wantWritten) << c.what;
  }
}

TEST_F(RelayCopyTest, EachReadIsWrittenAtOnceInPiecesOfAtMost1500) {
  auto src = Make("src");
  auto dst = Make("dst");
  const std::string big = Pattern(4000, 1);
  src.s->reads = {{"a", {}}, {"bc", {}}, {big, {}}, {"", asio::error::eof}};
  auto res = RunFor(io, vireo::net::CopyOneWay(dst, src));
  EXPECT_EQ(res.flowCount, 4003);
  EXPECT_EQ(dst.s->written, "abc" + big);
  EXPECT_EQ(dst.s->writeSizes, (std::vector<std::size_t>{1, 2, 1500, 1500, 1000}));
}

TEST_F(RelayCopyTest, ClosesUpstreamThenClientThenCallsBackOnce) {
  auto client = Make("client");
  auto upstream = Make("upstream");
  client.s->reads = {{"abc", {}}, {"", asio::error::eof}};
  int calls = 0;
  RelayError got;
  std::int64_t rf = -1, wf = -1;
  RunToEnd(io, vireo::net::Relay(client, upstream, [&](const RelayError& err, std::int64_t r, std::int64_t w) {
        ++calls;
        log.push_back("callback");
        got = err;
        rf = r;
        wf = w;
      }));
  EXPECT_EQ(log, (std::vector<std::string>{"close upstream", "close client", "callback"}));
  EXPECT_EQ(got.code, asio::error::eof);
  EXPECT_EQ(got.Text(), "EOF");
  EXPECT_EQ(wf, 3);
  EXPECT_EQ(rf, 0);
  EXPECT_EQ(upstream.s->written, "abc");
  // The other direction ends on the close; nobody reports it.
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(RelayCopyTest, CallbackExceptionIsHandedToTheCallback) {
  auto client = Make("client");
  auto upstream = Make("upstream");
  client.s->reads = {{"", asio::error::eof}};
  std::vector<std::string> texts;
  RunToEnd(io, vireo::net::Relay(client, upstream, [&](const RelayError& err, std::int64_t, std::int64_t) {
        texts.push_back(err.Text());
        if (texts.size() == 1) throw std::runtime_error("callback failed");
      }));
  EXPECT_EQ(texts, (std::vector<std::string>{"EOF", "callback failed"}));

  // When the callback throws again, that exception leaves the relay.
  auto client2 = Make("client2");
  auto upstream2 = Make("upstream2");
  client2.s->reads = {{"", asio::error::eof}};
  EXPECT_THROW(RunToEnd(io, vireo::net::Relay(client2, upstream2,
                                              [](const RelayError&, std::int64_t, std::int64_t) {
                                                throw std::logic_error("again");
                                              })),
               std::logic_error);
}

TEST_F(RelayCopyTest, NullCallbackStillEndsAndClosesOnAThrowingRead) {
  auto client = Make("client");
  auto upstream = Make("upstream");
  client.s->reads = {{"", {}, true}};
  RunToEnd(io, vireo::net::Relay(client, upstream, nullptr));
  EXPECT_EQ(log, (std::vector<std::string>{"close upstream", "close client"}));
}

// A client connection as the port proxy holds it (a BufferedConn), its peer,
// and an upstream connection with its peer.
class RelayTest : public ::testing::Test {
 public:
  void SetUp() override {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    conn = vireo::net::NewBufferedConn(acceptor.accept());
    upstream.connect(acceptor.local_endpoint());
    upstreamPeer = acceptor.accept();
  }

  static asio::awaitable<void> Send(tcp::socket& s, std::string data, bool thenShutdown) {
    co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
    if (thenShutdown) s.shutdown(tcp::socket::shutdown_send);
  }

  // Reads until n bytes or the end of the stream.
  static asio::awaitable<std::string> Receive(tcp::socket& s, std::size_t n, error_code* end = nullptr) {
    std::string out;
    std::vector<char> buf(65536);
    while (out.size() < n) {
      auto [ec, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.append(buf.data(), got);
      if (ec) {
        if (end) *end = ec;
        break;
      }
    }
    co_return out;
  }

  // Starts a coroutine on io; `done` counts it when it ends.
  void Start(asio::awaitable<void> work) {
    asio::co_spawn(io, std::move(work), [this](std::exception_ptr e) {
      if (e) failures++;
      done++;
    });
  }

  void RunUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20000ms) {
    io.restart();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < until) io.run_one_until(until);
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
  Start(vireo::net::Relay(conn, std::move(upstream), Record()));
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
  Start(vireo::net::Relay(std::move(conn), std::move(upstream), Record()));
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
  Start(vireo::net::Relay(conn, std::move(upstream), Record()));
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
  Start(vireo::net::Relay(conn, std::move(upstream), Record()));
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
  Start(vireo::net::Relay(conn, std::move(upstream), Record()));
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
  Start(vireo::net::Relay(conn, std::move(upstream), Record()));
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
  Start(vireo::net::Relay(conn, std::move(upstream), Record()));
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

  Start(vireo::net::Relay(conn, std::move(upstream), nullptr));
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
  ASSERT_GT(conn.Buffered(), vireo::net::kRelayWaitSize);

  Start(vireo::net::Relay(conn, std::move(upstream), Record()));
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

TEST_F(RelayTest, WithoutCloseTheOtherDirectionKeepsCopying) {
  Start(vireo::net::Join(std::move(conn), std::move(upstream), Record(), false));
  Start(Send(client, "abc", true));
  RunUntil([&] { return done == 2; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.code, asio::error::eof);
  EXPECT_EQ(wf, 3);

  // Both ends are still open: the upstream is read and the client written.
  std::string atClient, atUpstream;
  Start(Send(upstreamPeer, "xyz", false));
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->client, 3);
  }(this, &atClient));
  Start([](RelayTest* t, std::string* out) -> asio::awaitable<void> {
    *out = co_await Receive(t->upstreamPeer, 3);
  }(this, &atUpstream));
  RunUntil([&] { return done == 5; });
  EXPECT_EQ(atClient, "xyz");
  EXPECT_EQ(atUpstream, "abc");

  // When that direction ends as well, the relay lets go of both ends without
  // another callback.
  upstreamPeer.close();
  error_code clientEnd;
  Start([](RelayTest* t, error_code* end) -> asio::awaitable<void> {
    co_await Receive(t->client, SIZE_MAX, end);
  }(this, &clientEnd));
  RunUntil([&] { return done == 6; });
  EXPECT_EQ(clientEnd, asio::error::eof);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failures, 0);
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
    asio::co_spawn(io, vireo::net::Relay(std::move(conn), acceptor.accept(), nullptr), asio::detached);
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
