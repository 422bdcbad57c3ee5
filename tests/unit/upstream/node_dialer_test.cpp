// Tests of the node dialer: the exchange with a scripted node, its failures and its time limit.
#include "upstream/node_dialer.hpp"

#include "upstream/socks5_wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace vireo::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- A scripted node -----------------------------------------------------------

// One step of a scripted node: read exactly `read` bytes, then send `write`,
// then close the connection when `close` is set.
struct Step {
  std::size_t read = 0;
  Bytes write;
  bool close = false;
};

// A node on 127.0.0.1 that accepts one connection and plays its script. It
// records every byte it receives, also after the script, until the client
// closes the connection.
class ScriptedNode {
 public:
  ScriptedNode(asio::io_context& io, std::vector<Step> script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        done_(io, Clock::time_point::max()),
        script_(std::move(script)) {
    asio::co_spawn(io, Run(), asio::detached);
  }

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  const Bytes& Received() const { return received_; }
  bool Accepted() const { return accepted_; }
  bool SawClose() const { return sawClose_; }

  // Completes once the script and the drain are over.
  asio::awaitable<void> Done() {
    if (!finished_) co_await done_.async_wait(kTuple);
  }

 private:
  asio::awaitable<void> Run() {
    auto [aec, s] = co_await acceptor_.async_accept(kTuple);
    if (aec) co_return;
    accepted_ = true;
    co_await Play(s);
    finished_ = true;
    done_.cancel();
  }

  asio::awaitable<void> Play(tcp::socket& s) {
    for (const auto& step : script_) {
      if (step.read > 0) {
        Bytes b(step.read);
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(b), kTuple);
        received_.insert(received_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
          sawClose_ = true;
          co_return;
        }
      }
      if (!step.write.empty()) co_await asio::async_write(s, asio::buffer(step.write), kTuple);
      if (step.close) co_return;
    }
    std::array<std::uint8_t, 4096> b;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kTuple);
      received_.insert(received_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) {
        // A client that closes with unread reply bytes resets the connection.
        sawClose_ = ec == asio::error::eof || ec == asio::error::connection_reset;
        co_return;
      }
    }
  }

  tcp::acceptor acceptor_;
  asio::steady_timer done_;
  std::vector<Step> script_;
  Bytes received_;
  bool accepted_ = false;
  bool finished_ = false;
  bool sawClose_ = false;
};

// Runs `body` as a coroutine on `io`, with a 5-second bound.
template <class F>
void RunOn(asio::io_context& io, F&& body) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await body(); },
      [&](std::exception_ptr e) {
        finished = true;
        failure = e;
        io.stop();
      });
  io.run_for(5s);
  ASSERT_TRUE(finished) << "did not finish within 5 s";
  if (failure) std::rethrow_exception(failure);
}

// The exchange the port proxy performs: credentials, CONNECT to 192.0.2.7:443.
constexpr std::string_view kUser = "user-1";
constexpr std::string_view kPass = "secret";
constexpr std::string_view kDst = "192.0.2.7:443";

Bytes Greeting(std::uint8_t v) { return {v, 2, 0, 2}; }
Bytes Auth() {
  return Cat({{1, static_cast<std::uint8_t>(kUser.size())}, B(kUser),
              {static_cast<std::uint8_t>(kPass.size())}, B(kPass)});
}
Bytes Request(std::uint8_t v, const Bytes& addressAndPort = {1, 192, 0, 2, 7, 1, 187}) {
  return Cat({{v, 1, 0}, addressAndPort});
}
Bytes ReplyOK(std::uint8_t v) { return {v, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34}; }

NodeDialer DialerFor(const std::string& node, int version, std::string_view user = kUser,
                     std::string_view pass = kPass) {
  return NodeDialer{node, std::string(user), std::string(pass), static_cast<std::uint8_t>(version)};
}

std::string Prefix(const std::string& node, std::string_view dst = kDst) {
  return "socks connect tcp " + node + "->" + std::string(dst) + ": ";
}

// ---- Dial ----------------------------------------------------------------------

TEST(SocksDial, SuccessLeavesTheDestinationBytesToTheCaller) {
  // The destination's first bytes come right behind the reply: whatever part
  // of them the reply's receive took comes back in `early`, the rest stays in
  // the socket, and none is lost or doubled.
  const struct {
    const char* name;
    Bytes reply;
  } shapes[] = {
      {"IPv4", {0, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34}},
      {"name of one letter", {0, 0, 0, 3, 1, 'n', 0x12, 0x34}},
      {"IPv6", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34}},
  };
  for (std::uint8_t v : {5, 6}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + " v" + std::to_string(v));
      Bytes reply = shape.reply;
      reply[0] = v;
      asio::io_context io;
      ScriptedNode node(io, {{4, {v, 2}}, {Auth().size(), {1, 0}}, {Request(v).size(), Cat({reply, B("XYZ")})}});
      RunOn(io, [&]() -> asio::awaitable<void> {
        NodeDialer d = DialerFor(node.Address(), v);
        DialResult r = co_await d.Dial(kDst);
        EXPECT_FALSE(r.err) << r.err.Text();
        EXPECT_TRUE(r.conn.is_open());
        std::string first = r.early;
        std::array<std::uint8_t, 3> rest{};
        auto [ec, n] = co_await asio::async_read(r.conn, asio::buffer(rest.data(), 3 - first.size()), kTuple);
        EXPECT_FALSE(ec);
        first.append(reinterpret_cast<const char*>(rest.data()), n);
        EXPECT_EQ(first, "XYZ");
        co_await asio::async_write(r.conn, asio::buffer(std::string_view("hi")), kTuple);
        r.conn.close();
        co_await node.Done();
      });
      EXPECT_EQ(node.Received(), Cat({Greeting(v), Auth(), Request(v), B("hi")}));
      EXPECT_TRUE(node.SawClose());
    }
  }
}

TEST(SocksDial, FailureCauses) {
  for (std::uint8_t v : {5, 6}) {
    const std::uint8_t other = v == 5 ? 6 : 5;
    const Bytes g = Greeting(v), a = Auth(), q = Request(v);
    const Step method2{4, {v, 2}}, authOK{a.size(), {1, 0}};
    struct Case {
      std::string name;
      std::vector<Step> script;
      Bytes sent;
      std::string cause;
      DialFault fault = DialFault::kNode;  // whose: the node's, unless the case says
    };
    std::vector<Case> cases = {
        {"method 255", {{4, {v, 255}}}, g, "no acceptable authentication methods"},
        {"method 1", {{4, {v, 1}}}, g, "unsupported authentication method 1"},
        {"selection version", {{4, {other, 2}}}, g,
         "unexpected protocol version " + std::to_string(other)},
        {"auth refused", {method2, {a.size(), {1, 1}}}, Cat({g, a}),
         "username/password authentication failed", DialFault::kSignIn},
        {"auth version", {method2, {a.size(), {5, 0}}}, Cat({g, a}),
         "invalid username/password version"},
        {"reply version", {method2, authOK, {q.size(), {other, 0, 0, 1, 0, 0, 0, 0, 0, 0}}},
         Cat({g, a, q}), "unexpected protocol version " + std::to_string(other)},
        {"reserved byte", {method2, authOK, {q.size(), {v, 0, 1, 1, 0, 0, 0, 0, 0, 0}}},
         Cat({g, a, q}), "non-zero reserved field"},
        {"address type", {method2, authOK, {q.size(), {v, 0, 0, 7, 0, 0, 0, 0, 0, 0}}},
         Cat({g, a, q}), "unknown address type 7"},
        {"closed before selection", {{4, {}, true}}, g, "EOF"},
        {"closed inside selection", {{4, {v}, true}}, g, "unexpected EOF"},
        {"closed inside auth reply", {method2, {a.size(), {1}, true}}, Cat({g, a}),
         "unexpected EOF"},
        {"closed before reply", {method2, authOK, {q.size(), {}, true}}, Cat({g, a, q}), "EOF"},
        {"closed before bound address", {method2, authOK, {q.size(), {v, 0, 0, 1}, true}},
         Cat({g, a, q}), "EOF"},
        {"closed inside bound address", {method2, authOK, {q.size(), {v, 0, 0, 1, 10, 0}, true}},
         Cat({g, a, q}), "unexpected EOF"},
        {"closed before bound name", {method2, authOK, {q.size(), {v, 0, 0, 3}, true}},
         Cat({g, a, q}), "EOF"},
        {"closed inside bound name", {method2, authOK, {q.size(), {v, 0, 0, 3, 4, 'n'}, true}},
         Cat({g, a, q}), "unexpected EOF"},
    };
    for (std::uint8_t code = 1; code <= 9; ++code) {
      cases.push_back({"reply code " + std::to_string(code),
                       {method2, authOK, {q.size(), {v, code, 0, 1, 0, 0, 0, 0, 0, 0}}},
                       Cat({g, a, q}), "unknown error " + socks5::ReplyText(code), DialFault::kReply});
    }

    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "v" << int{v} << " " << c.name);
      asio::io_context io;
      ScriptedNode node(io, c.script);
      RunOn(io, [&]() -> asio::awaitable<void> {
        NodeDialer d = DialerFor(node.Address(), v);
        DialResult r = co_await d.Dial(kDst);
        EXPECT_EQ(r.err.Text(), Prefix(node.Address()) + c.cause);
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_FALSE(r.conn.is_open());
        co_await node.Done();
      });
      EXPECT_EQ(node.Received(), c.sent);
      if (!c.script.back().close) {
        EXPECT_TRUE(node.SawClose()) << "the node connection stayed open";
      }
    }
  }
}

TEST(SocksDial, MethodZeroSkipsSubNegotiation) {
  for (std::uint8_t v : {5, 6}) {
    SCOPED_TRACE(int{v});
    asio::io_context io;
    ScriptedNode node(io, {{4, {v, 0}}, {Request(v).size(), ReplyOK(v)}});
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult r = co_await DialerFor(node.Address(), v).Dial(kDst);
      EXPECT_FALSE(r.err) << r.err.Text();
      r.conn.close();
      co_await node.Done();
    });
    EXPECT_EQ(node.Received(), Cat({Greeting(v), Request(v)}));
  }
}

TEST(SocksDial, DestinationEncodings) {
  const std::string name255(255, 'a');
  const struct {
    std::string dst;
    Bytes wire;  // address type, address, port
  } cases[] = {
      {"192.0.2.7:443", {1, 192, 0, 2, 7, 1, 187}},
      {"[::ffff:192.0.2.7]:443", {1, 192, 0, 2, 7, 1, 187}},
      {"[2001:db8::1]:443", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}},
      {"example.com:80", Cat({{3, 11}, B("example.com"), {0, 80}})},
      {name255 + ":65535", Cat({{3, 255}, B(name255), {255, 255}})},
      {"h:1", {3, 1, 'h', 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst.substr(0, 40));
    asio::io_context io;
    const Bytes request = Request(5, c.wire);
    ScriptedNode node(io, {{4, {5, 0}}, {request.size(), ReplyOK(5)}});
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult r = co_await DialerFor(node.Address(), 5).Dial(c.dst);
      EXPECT_FALSE(r.err) << r.err.Text();
      r.conn.close();
      co_await node.Done();
    });
    EXPECT_EQ(node.Received(), Cat({Greeting(5), request}));
  }
}

// Failures found before the request is sent: only what came before it reaches
// the node, and the node connection is closed.
TEST(SocksDial, RefusedBeforeTheRequest) {
  const std::string name256(256, 'a');
  const std::string user256(256, 'u');
  const struct {
    std::string name;
    std::string dst, user, pass;
    std::vector<Step> script;
    Bytes sent;
    std::string text;  // after the node address
    DialFault fault;
  } cases[] = {
      {"FQDN 256", name256 + ":80", std::string(kUser), std::string(kPass), {{4, {5, 0}}},
       Greeting(5), "->" + name256 + ":80: FQDN too long", DialFault::kDestination},
      {"user 256", std::string(kDst), user256, std::string(kPass), {{4, {5, 2}}}, Greeting(5),
       "->192.0.2.7:443: invalid username/password", DialFault::kSignIn},
      {"empty password", std::string(kDst), std::string(kUser), "", {{4, {5, 2}}}, Greeting(5),
       "->192.0.2.7:443: invalid username/password", DialFault::kSignIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedNode node(io, c.script);
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult r = co_await DialerFor(node.Address(), 5, c.user, c.pass).Dial(c.dst);
      EXPECT_EQ(r.err.Text(), "socks connect tcp " + node.Address() + c.text);
      EXPECT_EQ(r.fault, c.fault);
      co_await node.Done();
    });
    EXPECT_EQ(node.Received(), c.sent);
    EXPECT_TRUE(node.SawClose());
  }
}

// A destination that names no valid port is refused before the node is
// dialled, with no addresses in the error; no number of digits wraps around
// into the port range.
TEST(SocksDial, PortOutOfRange) {
  const auto outOfRange = [](const std::string& port) { return "port number out of range " + port; };
  const auto tooLong = [](const std::string& port) { return "parsing port \"" + port + "\": value out of range"; };
  const std::pair<std::string, std::string> cases[] = {
      {"0", outOfRange("0")},
      {"65536", outOfRange("65536")},
      {"-1", outOfRange("-1")},
      {"18446744073709551696", tooLong("18446744073709551696")},
      {"9223372036854775809", tooLong("9223372036854775809")},
      {"99999999999999999999999", tooLong("99999999999999999999999")},
  };
  for (const auto& [port, cause] : cases) {
    SCOPED_TRACE(port);
    asio::io_context io;
    ScriptedNode node(io, {});
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult r = co_await DialerFor(node.Address(), 5).Dial("192.0.2.7:" + port);
      EXPECT_EQ(r.err.Text(), "socks connect tcp: " + cause);
      EXPECT_EQ(r.fault, DialFault::kDestination);
    });
    EXPECT_FALSE(node.Accepted());
  }
}

TEST(SocksDial, NodeDialFailure) {
  asio::io_context io;
  std::string closed;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  RunOn(io, [&]() -> asio::awaitable<void> {
    DialResult r = co_await DialerFor(closed, 5).Dial(kDst);
    EXPECT_EQ(r.err.Text().rfind(Prefix(closed) + "dial tcp " + closed + ": ", 0), 0u) << r.err.Text();
    EXPECT_EQ(r.fault, DialFault::kNode);
    EXPECT_FALSE(r.conn.is_open());
  });
}

TEST(SocksDial, NodeGivenByName) {
  asio::io_context io;
  ScriptedNode node(io, {{4, {5, 0}}, {Request(5).size(), ReplyOK(5)}});
  const std::string byName = "localhost:" + node.Address().substr(node.Address().rfind(':') + 1);
  RunOn(io, [&]() -> asio::awaitable<void> {
    DialResult r = co_await DialerFor(byName, 5).Dial(kDst);
    EXPECT_FALSE(r.err) << r.err.Text();
    r.conn.close();
    co_await node.Done();
  });
  EXPECT_EQ(node.Received(), Cat({Greeting(5), Request(5)}));
}

// A node that accepts and then says nothing cannot hold the dial past its limit.
TEST(SocksDial, TimeLimit) {
  asio::io_context io;
  ScriptedNode node(io, {});
  RunOn(io, [&]() -> asio::awaitable<void> {
    NodeDialer d = DialerFor(node.Address(), 6);
    d.limit = 200ms;
    const auto start = Clock::now();
    DialResult r = co_await d.Dial(kDst);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.err.Text(), Prefix(node.Address()) + "i/o timeout");
    EXPECT_EQ(r.fault, DialFault::kNode);
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
    co_await node.Done();
  });
  EXPECT_EQ(node.Received(), Greeting(6));
  EXPECT_TRUE(node.SawClose());
}

TEST(SocksDial, TunesTheNodeSocket) {
  asio::io_context io;
  ScriptedNode node(io, {{4, {5, 0}}, {Request(5).size(), ReplyOK(5)}});
  RunOn(io, [&]() -> asio::awaitable<void> {
    DialResult r = co_await DialerFor(node.Address(), 5).Dial(kDst);
    EXPECT_FALSE(r.err) << r.err.Text();
    // No Nagle delay; keep-alive probes are left to the relay, for the
    // connections that live long enough to need them.
    tcp::no_delay nodelay;
    asio::socket_base::keep_alive keepalive;
    r.conn.get_option(nodelay);
    r.conn.get_option(keepalive);
    EXPECT_TRUE(nodelay.value());
    EXPECT_FALSE(keepalive.value());
    r.conn.close();
    co_await node.Done();
  });
}

// Signing in ahead and sending the request later is the exchange of one dial,
// cut in two; a request on a connection the node closed meanwhile, or that it
// leaves unanswered past the limit, tells which it was.
// What a dialer asks for: the command and the network name the failures,
// and the methods make the greeting; a dial no node could serve is refused
// before the node is dialled.
TEST(SocksDial, CommandNetworkAndMethods) {
  static const std::array<std::uint8_t, 256> kTooMany{};
  static const std::array<std::uint8_t, 1> kPasswordOnly = {socks5::kMethodUserPassword};
  const Step method2{4, {5, 2}}, authOK{Auth().size(), {1, 0}};
  const struct {
    const char* name;
    std::uint8_t command;
    std::string_view network;
    std::span<const std::uint8_t> methods;
    std::vector<Step> script;
    Bytes sent;          // what the node received
    std::string err;     // the whole failure text, with "NODE" for the node's address
  } cases[] = {
      {"udp", socks5::kCmdConnect, "udp", kOfferedMethods, {}, {}, "socks connect udp NODE->192.0.2.7:443: network not implemented"},
      {"command 7", 7, "tcp", kOfferedMethods, {}, {}, "socks 7 tcp NODE->192.0.2.7:443: command not implemented"},
      {"256 methods", socks5::kCmdConnect, "tcp", kTooMany, {}, {}, "socks connect tcp NODE->192.0.2.7:443: too many authentication methods"},
      {"tcp4 and bind", socks5::kCmdBind, "tcp4", kOfferedMethods,
       {method2, authOK, {Request(5).size(), {5, 4, 0, 1, 0, 0, 0, 0, 0, 0}}},
       Cat({Greeting(5), Auth(), {5, 2, 0, 1, 192, 0, 2, 7, 1, 187}}),
       "socks bind tcp4 NODE->192.0.2.7:443: unknown error host unreachable"},
      {"tcp6, one method", socks5::kCmdConnect, "tcp6", kPasswordOnly,
       {{3, {5, 2}}, authOK, {Request(5).size(), ReplyOK(5)}}, Cat({{5, 1, 2}, Auth(), Request(5)}), ""},
      {"no methods", socks5::kCmdConnect, "tcp", {}, {{3, {5, 0}}, {Request(5).size(), ReplyOK(5)}},
       Cat({{5, 1, 0}, Request(5)}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedNode node(io, c.script);
    RunOn(io, [&]() -> asio::awaitable<void> {
      NodeDialer d = DialerFor(node.Address(), 5);
      d.command = c.command;
      d.network = c.network;
      d.methods = c.methods;
      DialResult r = co_await d.Dial(kDst);
      std::string want = c.err;
      if (const auto at = want.find("NODE"); at != std::string::npos) want.replace(at, 4, node.Address());
      EXPECT_EQ(r.err.Text(), want);
      if (c.script.empty()) EXPECT_EQ(r.fault, DialFault::kDestination);
      r.conn.close();
      if (!c.script.empty()) co_await node.Done();
    });
    EXPECT_EQ(node.Received(), c.sent);
    if (c.script.empty()) EXPECT_FALSE(node.Accepted());
  }

  // A request handed no connection to run on.
  asio::io_context io;
  RunOn(io, [&]() -> asio::awaitable<void> {
    DialResult r = co_await DialerFor("127.0.0.1:9", 5).Request(tcp::socket(io), kDst);
    EXPECT_EQ(r.err.Text(), Prefix("127.0.0.1:9") + "nil context");
    EXPECT_TRUE(r.beforeReply);
  });
}

TEST(SocksDial, SignInThenRequest) {
  const Step method2{4, {6, 2}}, authOK{Auth().size(), {1, 0}};
  const struct {
    const char* name;
    std::vector<Step> script;
    std::string err;  // after the prefix; empty: granted
    bool beforeReply;
    bool timedOut;
  } cases[] = {
      {"granted", {method2, authOK, {Request(6).size(), Cat({ReplyOK(6), B("XYZ")})}}, "", false, false},
      {"closed after the sign-in", {method2, {Auth().size(), {1, 0}, true}}, "EOF", true, false},
      {"reply withheld", {method2, authOK, {Request(6).size(), {}}}, "i/o timeout", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedNode node(io, c.script);
    RunOn(io, [&]() -> asio::awaitable<void> {
      NodeDialer d = DialerFor(node.Address(), 6);
      d.limit = 200ms;
      DialResult signedIn = co_await d.SignIn();
      EXPECT_FALSE(signedIn.err) << signedIn.err.Text();
      DialResult r = co_await d.Request(std::move(signedIn.conn), kDst);
      EXPECT_EQ(r.err.Text(), c.err.empty() ? "" : Prefix(node.Address()) + c.err);
      EXPECT_EQ(r.beforeReply, c.beforeReply);
      EXPECT_EQ(r.timedOut, c.timedOut);
      EXPECT_EQ(r.conn.is_open(), c.err.empty());
      if (c.err.empty()) {
        std::string first = r.early;
        std::array<std::uint8_t, 3> rest{};
        auto [ec, n] = co_await asio::async_read(r.conn, asio::buffer(rest.data(), 3 - first.size()), kTuple);
        first.append(reinterpret_cast<const char*>(rest.data()), n);
        EXPECT_EQ(first, "XYZ");
        r.conn.close();
      }
      co_await node.Done();
    });
    if (c.script.back().close) continue;  // the node ended it first
    EXPECT_TRUE(node.SawClose());
    EXPECT_EQ(node.Received(), Cat({Greeting(6), Auth(), Request(6)}));
  }
}

}  // namespace
}  // namespace vireo::upstream
