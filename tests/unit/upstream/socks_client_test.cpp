// Tests of the upstream SOCKS client and the node dialer.
#include "upstream/socks_client.hpp"

#include "upstream/node_dialer.hpp"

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

// With as_tuple an awaited operation hands back its error code as the first element instead of
// throwing, so a closed or cancelled connection becomes a value that the node script and the tests
// can inspect.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The string_view parameter stops a literal at its terminator, so B("hi") is two bytes and no
// stray zero ends up in an expected wire image.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Texts -------------------------------------------------------------------

TEST(SocksText, ReplyAndCommand) {
  // Codes 0 to 8 have fixed texts. 9 and 255 pin the fallback at the first code past the table and
  // at the largest value a reply byte can hold.
  const std::vector<std::pair<int, std::string>> replies = {
      {0, "succeeded"},
      {1, "general SOCKS server failure"},
      {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},
      {4, "host unreachable"},
      {5, "connection refused"},
      {6, "TTL expired"},
      {7, "command not supported"},
      {8, "address type not supported"},
      {9, "unknown code: 9"},
      {255, "unknown code: 255"},
  };
  for (const auto& [code, text] : replies) EXPECT_EQ(Reply(code).String(), text) << code;

  EXPECT_EQ(CmdConnect.String(), "socks connect");
  EXPECT_EQ(CmdBind.String(), "socks bind");
  // CmdConnect and CmdBind have names; any other command value tested here prints as its number,
  // and OpError later shows that text as the operation, as in "socks 3 tcp ...".
  EXPECT_EQ(Command(3).String(), "socks 3");
  EXPECT_EQ(Command(0).String(), "socks 0");
}

TEST(SocksText, AddrString) {
  const struct {
    std::string host;  // parsed as an IP when it is one
    int port;
    std::string want;
  } cases[] = {
      {"192.0.2.7", 443, "192.0.2.7:443"},
      {"::ffff:192.0.2.7", 443, "192.0.2.7:443"},  // IPv4-mapped prints as IPv4
      {"2001:db8::1", 80, "[2001:db8::1]:80"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", 1, "[2001:db8::1:0:0:1]:1"},  // first longest run
      {"0:0:1:0:0:0:0:1", 1, "[0:0:1::1]:1"},
      {"2001:db8:0:1:1:1:1:1", 1, "[2001:db8:0:1:1:1:1:1]:1"},  // a single zero group stays
      {"::", 0, "[::]:0"},
      {"::1", 65535, "[::1]:65535"},
      {"1::", 5, "[1::]:5"},
      {"::1.2.3.4", 7, "[::102:304]:7"},  // not mapped: plain hex groups
      {"example.com", 80, "example.com:80"},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},  // a zone makes it a name
      {"", 4660, ":4660"},
  };
  // ParseIP decides which half of Addr is filled: a parsed literal goes into IP, anything else
  // into Name. The brackets in the output follow from the text itself, since "fe80::1%eth0" is
  // stored as a name and still prints as "[fe80::1%eth0]:80".
  for (const auto& c : cases) {
    Addr a;
    if (auto ip = ParseIP(c.host)) {
      a.IP = *ip;
    } else {
      a.Name = c.host;
    }
    a.Port = c.port;
    EXPECT_EQ(a.String(), c.want) << c.host;
    EXPECT_EQ(String(&a), c.want);
  }
  // The pointer overload accepts null, which matters because BoundAddr() returns null when there
  // is no bound address to report.
  EXPECT_EQ(String(nullptr), "<nil>");
  EXPECT_EQ(Addr{}.Network(), "socks");
}

// The fields are operation, network, source, destination and cause. Each absent part takes its
// separator with it: the "->" appears only when both addresses are set, and an empty network
// leaves no double space.
TEST(SocksText, OperationError) {
  Addr node{"", asio::ip::make_address("10.0.0.1"), 80};
  Addr dst{"example.com", std::nullopt, 443};
  const base::Error cause("EOF");
  EXPECT_EQ((OpError{"socks connect", "tcp", node, dst, cause}.Text()),
            "socks connect tcp 10.0.0.1:80->example.com:443: EOF");
  EXPECT_EQ((OpError{"socks connect", "tcp", std::nullopt, std::nullopt, cause}.Text()),
            "socks connect tcp: EOF");
  EXPECT_EQ((OpError{"socks connect", "tcp", std::nullopt, dst, cause}.Text()),
            "socks connect tcp example.com:443: EOF");
  EXPECT_EQ((OpError{"socks connect", "", node, dst, cause}.Text()),
            "socks connect 10.0.0.1:80->example.com:443: EOF");
}

// Syntax and range are separate failures. "h:+8" parses to 8, while "h:-1" and "h:00000" parse as
// numbers and then fail the range 1 to 65535, with the port quoted as it was written. Twenty nines
// do not fit the integer at all and give "value out of range" instead.
TEST(SocksText, SplitHostPort) {
  const struct {
    std::string address;
    std::string host;
    int port;
    std::string err;
  } cases[] = {
      {"example.com:80", "example.com", 80, ""},
      {"[2001:db8::1]:443", "2001:db8::1", 443, ""},
      {":1", "", 1, ""},
      {"h:65535", "h", 65535, ""},
      {"h:+8", "h", 8, ""},
      {"h:0", "", 0, "port number out of range 0"},
      {"h:65536", "", 0, "port number out of range 65536"},
      {"h:-1", "", 0, "port number out of range -1"},
      {"h:00000", "", 0, "port number out of range 00000"},
      {"h:http", "", 0, "parsing port \"http\": invalid syntax"},
      {"h:", "", 0, "parsing port \"\": invalid syntax"},
      {"h:99999999999999999999", "", 0, "parsing port \"99999999999999999999\": value out of range"},
      {"h", "", 0, "address h: missing port in address"},
      {"a:b:80", "", 0, "address a:b:80: too many colons in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", 0, "address [::1]x:80: missing port in address"},
      {"[a]:b:80", "", 0, "address [a]:b:80: too many colons in address"},
      {"a[b:80", "", 0, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", 0, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.address);
    EXPECT_EQ(r.err.Text(), c.err) << c.address;
    EXPECT_EQ(bool(r.err), !c.err.empty()) << c.address;
    // Host and port are compared only on success; the empty host and zero port in the failing rows
    // are fillers, not a promise about what a failed call returns.
    if (!r.err) {
      EXPECT_EQ(r.host, c.host) << c.address;
      EXPECT_EQ(r.port, c.port) << c.address;
    }
  }
}

// ---- A scripted node -----------------------------------------------------------

// One step of a scripted node: read exactly `read` bytes, then send `write`,
// then close the connection when `close` is set.
struct Step {
  // Zero skips the read, so a step can send or close without waiting for the client.
  std::size_t read = 0;
  // Empty sends nothing, which lets a step swallow a message and then stay silent or close.
  Bytes write;
  bool close = false;
};

// A node on 127.0.0.1 that accepts one connection and plays its script. It
// records every byte it receives, also after the script, until the client
// closes the connection.
class ScriptedNode {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // a client may connect before Run has reached its accept. Run uses this object's members, so the
  // node has to outlive the run of io.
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
    // The flag is checked first because cancelling a timer wakes only waits already pending. If
    // the script had ended earlier, a fresh wait on a timer that expires at the maximum time point
    // would never return.
    if (!finished_) co_await done_.async_wait(kTuple);
  }

 private:
  // The accepted socket lives in this coroutine's frame, so the connection closes when Run ends.
  // That is how a step with close set works: Play returns early, and leaving Run destroys the
  // socket. If the accept fails, finished_ stays false.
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
        // The bytes are recorded before the error is looked at, because a read cut short still
        // delivers n of them. A client that sends 3 of 4 expected bytes and closes leaves those 3
        // in received_.
        received_.insert(received_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
          sawClose_ = true;
          co_return;
        }
      }
      // The write result is ignored. If the client has already gone, the following read or the
      // drain below meets the error.
      if (!step.write.empty()) co_await asio::async_write(s, asio::buffer(step.write), kTuple);
      // Returning here skips the drain, so sawClose_ stays false after a scripted close, and tests
      // must not expect it to be set in that case.
      if (step.close) co_return;
    }
    std::array<std::uint8_t, 4096> b;
    // The drain keeps the node's side open after the script. It catches bytes the client should
    // not have sent, and it turns a client that never closes into a Done() that never completes,
    // which RunOn reports as a timeout.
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
  // Used as an event rather than a clock: it never expires in practice, and Run cancels it to wake
  // whoever awaits Done().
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
  // The coroutine and its completion handler write these locals by reference. Everything runs on
  // the calling thread inside run_for, so they need no lock.
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await body(); },
      [&](std::exception_ptr e) {
        finished = true;
        failure = e;
        // Stopping io ends run_for as soon as the body is done, even while other work is pending,
        // such as a node still waiting in accept. A body that needs the node's side to finish must
        // therefore await Done() itself.
        io.stop();
      });
  io.run_for(5s);
  // ASSERT_TRUE returns from RunOn only, so after a timeout the caller still runs its remaining
  // checks on whatever the node recorded.
  ASSERT_TRUE(finished) << "did not finish within 5 s";
  // An exception from the body is carried out of the event loop and thrown again here, where the
  // test framework can report it against the running test.
  if (failure) std::rethrow_exception(failure);
}

// The exchange the port proxy performs: credentials, CONNECT to 192.0.2.7:443.
constexpr std::string_view kUser = "user-1";
constexpr std::string_view kPass = "secret";
constexpr std::string_view kDst = "192.0.2.7:443";

// The version, a count of 2, then the two methods offered: 0 for no authentication and 2 for
// username and password. The order is part of the expected wire image.
Bytes Greeting(std::uint8_t v) { return {v, 2, 0, 2}; }
// The sub-negotiation carries its own version 1, not the SOCKS version, followed by two
// length-prefixed strings. Here that is 1 + 1 + 6 + 1 + 6 = 15 bytes, and scripts use this size to
// know how much to read.
Bytes Auth() {
  return Cat({{1, static_cast<std::uint8_t>(kUser.size())}, B(kUser),
              {static_cast<std::uint8_t>(kPass.size())}, B(kPass)});
}
Bytes Request(std::uint8_t v, const Bytes& addressAndPort = {1, 192, 0, 2, 7, 1, 187}) {
  return Cat({{v, 1, 0}, addressAndPort});
}
Bytes ReplyOK(std::uint8_t v) { return {v, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34}; }

Dialer NodeDialer(const std::string& node, int version, std::string_view user = kUser,
                  std::string_view pass = kPass) {
  auto [d, err] = CustomizedSocks5("tcp", node, user, pass, nullptr, version);
  EXPECT_FALSE(err);
  return std::move(d);
}

// The text that precedes the cause once both the node and the destination are known. Failures
// found earlier, such as a bad port, carry no addresses and do not use it.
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
        Dialer d = NodeDialer(node.Address(), v);
        DialResult r = co_await d.Dial("tcp", kDst);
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
    // The other valid version, so that the mismatch cases prove the reply is compared with the
    // version this dialer speaks and not merely with the set of known ones.
    const std::uint8_t other = v == 5 ? 6 : 5;
    const Bytes g = Greeting(v), a = Auth(), q = Request(v);
    const Step method2{4, {v, 2}}, authOK{a.size(), {1, 0}};
    struct Case {
      std::string name;
      std::vector<Step> script;
      // Exactly what the client may have sent by the time it fails. It shows that a refusal at one
      // stage stops the next message from going out.
      Bytes sent;
      std::string cause;
    };
    // "EOF" means the node closed before the first byte of the item being read, "unexpected EOF"
    // that it closed part-way. A reply of {v, 0, 0, 1} ends cleanly after the four-byte header, so
    // the address read gets "EOF"; adding 10, 0 leaves the address two bytes in, hence "unexpected
    // EOF". The name cases do the same with the length byte: 4 is announced but one letter
    // arrives.
    std::vector<Case> cases = {
        {"method 255", {{4, {v, 255}}}, g, "no acceptable authentication methods"},
        {"method 1", {{4, {v, 1}}}, g, "unsupported authentication method 1"},
        {"selection version", {{4, {other, 2}}}, g,
         "unexpected protocol version " + std::to_string(other)},
        {"auth refused", {method2, {a.size(), {1, 1}}}, Cat({g, a}),
         "username/password authentication failed"},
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
    // Code 9 has no text of its own, so its cause reads "unknown error unknown code: 9".
    for (std::uint8_t code = 1; code <= 9; ++code) {
      cases.push_back({"reply code " + std::to_string(code),
                       {method2, authOK, {q.size(), {v, code, 0, 1, 0, 0, 0, 0, 0, 0}}},
                       Cat({g, a, q}), "unknown error " + Reply(code).String()});
    }

    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "v" << int{v} << " " << c.name);
      asio::io_context io;
      ScriptedNode node(io, c.script);
      RunOn(io, [&]() -> asio::awaitable<void> {
        Dialer d = NodeDialer(node.Address(), v);
        DialResult r = co_await d.Dial("tcp", kDst);
        EXPECT_EQ(r.err.Text(), Prefix(node.Address()) + c.cause);
        EXPECT_FALSE(r.conn.is_open());
        co_await node.Done();
      });
      EXPECT_EQ(node.Received(), c.sent);
      // When the last step closes, the node hangs up first and never drains, so there is no client
      // close to observe.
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
    // The dialer has credentials and still offers both methods, but the node picks 0. The request
    // must then follow at once; an authentication message in between would be read as part of the
    // request and show up in Received().
    ScriptedNode node(io, {{4, {v, 0}}, {Request(v).size(), ReplyOK(v)}});
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult r = co_await NodeDialer(node.Address(), v).Dial("tcp", kDst);
      EXPECT_FALSE(r.err) << r.err.Text();
      r.conn.close();
      co_await node.Done();
    });
    EXPECT_EQ(node.Received(), Cat({Greeting(v), Request(v)}));
  }
}

TEST(SocksDial, DestinationEncodings) {
  // The longest name that fits the single length byte.
  const std::string name255(255, 'a');
  // IP literals travel as type 1 or 4 and names as type 3 with a length byte; an IPv4-mapped
  // address is reduced to its four IPv4 bytes. Ports are high byte first, so 80 becomes {0, 80}
  // and 65535 becomes {255, 255}.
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
      DialResult r = co_await NodeDialer(node.Address(), 5).Dial("tcp", c.dst);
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
  // One more than a length byte can express; the same limit is tested for the user name below.
  const std::string name256(256, 'a');
  const std::string user256(256, 'u');
  // The script steers the client to the check under test: choosing method 0 takes it straight to
  // building the request, where the name is too long, and choosing method 2 takes it to the
  // credentials.
  const struct {
    std::string name;
    std::string dst, user, pass;
    std::vector<Step> script;
    Bytes sent;
    std::string text;  // after the node address
  } cases[] = {
      {"FQDN 256", name256 + ":80", std::string(kUser), std::string(kPass), {{4, {5, 0}}},
       Greeting(5), "->" + name256 + ":80: FQDN too long"},
      {"user 256", std::string(kDst), user256, std::string(kPass), {{4, {5, 2}}}, Greeting(5),
       "->192.0.2.7:443: invalid username/password"},
      {"empty password", std::string(kDst), std::string(kUser), "", {{4, {5, 2}}}, Greeting(5),
       "->192.0.2.7:443: invalid username/password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedNode node(io, c.script);
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult r = co_await NodeDialer(node.Address(), 5, c.user, c.pass).Dial("tcp", c.dst);
      EXPECT_EQ(r.err.Text(), "socks connect tcp " + node.Address() + c.text);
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
  // These parse as integers and then fail the range check, unlike the group below, which does not
  // fit a 64-bit signed integer.
  for (std::string port : {"0", "65536", "-1"}) {
    SCOPED_TRACE(port);
    asio::io_context io;
    ScriptedNode node(io, {});
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult r = co_await NodeDialer(node.Address(), 5).Dial("tcp", "192.0.2.7:" + port);
      EXPECT_EQ(r.err.Text(), "socks connect tcp: port number out of range " + port);
    });
    EXPECT_FALSE(node.Accepted());
  }
  // The first value is 2^64 + 80, which would wrap to port 80 in 64-bit arithmetic. The second is
  // 2^63 + 1, whose low 16 bits are 1.
  for (std::string port : {"18446744073709551696", "9223372036854775809", "99999999999999999999999"}) {
    SCOPED_TRACE(port);
    asio::io_context io;
    ScriptedNode node(io, {});
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult r = co_await NodeDialer(node.Address(), 5).Dial("tcp", "192.0.2.7:" + port);
      EXPECT_EQ(r.err.Text(), "socks connect tcp: parsing port \"" + port + "\": value out of range");
    });
    EXPECT_FALSE(node.Accepted());
  }
}

TEST(SocksDial, TargetAndMethodChecks) {
  asio::io_context io;
  ScriptedNode node(io, {});
  RunOn(io, [&]() -> asio::awaitable<void> {
    Dialer d = NodeDialer(node.Address(), 5);
    DialResult r = co_await d.Dial("udp", kDst);
    EXPECT_EQ(r.err.Text(), "socks connect udp " + node.Address() + "->192.0.2.7:443: network not implemented");

    Dialer other = d;
    other.cmd = Command(3);
    r = co_await other.Dial("tcp", kDst);
    EXPECT_EQ(r.err.Text(), "socks 3 tcp " + node.Address() + "->192.0.2.7:443: command not implemented");

    Dialer many = d;
    // The greeting counts its methods in one byte, so 256 entries cannot be expressed.
    many.AuthMethods.assign(256, AuthMethodUsernamePassword);
    r = co_await many.Dial("tcp", kDst);
    EXPECT_EQ(r.err.Text(), Prefix(node.Address()) + "too many authentication methods");
    // This completes only if one of the dials above reached the node and closed again; the empty
    // Received() then shows that no greeting was sent on that connection.
    co_await node.Done();
  });
  EXPECT_TRUE(node.Received().empty());
}

TEST(SocksDial, NodeDialFailure) {
  asio::io_context io;
  std::string closed;
  {
    // Binding and then closing yields a port number on which nothing listens, so the dial should
    // be refused. The inner scope closes the acceptor before the dial begins.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  RunOn(io, [&]() -> asio::awaitable<void> {
    DialResult r = co_await NodeDialer(closed, 5).Dial("tcp", kDst);
    // A search anchored at position 0 is a prefix test. The rest is the system's own error text
    // and is left unchecked.
    EXPECT_EQ(r.err.Text().rfind(Prefix(closed) + "dial tcp " + closed + ": ", 0), 0u) << r.err.Text();
    EXPECT_FALSE(r.conn.is_open());
  });
}

TEST(SocksDial, NodeGivenByName) {
  asio::io_context io;
  ScriptedNode node(io, {{4, {5, 0}}, {Request(5).size(), ReplyOK(5)}});
  const std::string byName = "localhost:" + node.Address().substr(node.Address().rfind(':') + 1);
  RunOn(io, [&]() -> asio::awaitable<void> {
    DialResult r = co_await NodeDialer(byName, 5).Dial("tcp", kDst);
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
    Dialer d = NodeDialer(node.Address(), 6);
    d.DialTimeout = 200ms;
    const auto start = Clock::now();
    DialResult r = co_await d.Dial("tcp", kDst);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.err.Text(), Prefix(node.Address()) + "i/o timeout");
    // The lower bound proves that the dial really waited and leaves 10 ms of slack for timing; the
    // upper one stays well under the 5 seconds of RunOn, so a missing limit fails here or there.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
    co_await node.Done();
  });
  EXPECT_EQ(node.Received(), Greeting(6));
  EXPECT_TRUE(node.SawClose());
}

// ---- DialWithConn and DialContext ------------------------------------------------

TEST(SocksDialWithConn, BoundAddressesAndNothingLostBehind) {
  const struct {
    Bytes bound;  // address type, address, port
    std::string want;
  } cases[] = {
      {{1, 10, 0, 0, 1, 0x12, 0x34}, "10.0.0.1:4660"},
      {{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 80}, "[2001:db8::2]:80"},
      {Cat({{3, 12}, B("node.example"), {1, 187}}), "node.example:443"},
      {{3, 0, 0x12, 0x34}, ":4660"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    asio::io_context io;
    ScriptedNode node(io, {{4, {5, 0}}, {Request(5).size(), Cat({{5, 0, 0}, c.bound, B("Z")})}});
    RunOn(io, [&]() -> asio::awaitable<void> {
      DialResult c0 = co_await DialTCP("tcp", node.Address());
      EXPECT_FALSE(c0.err) << c0.err.Text();
      BoundResult r = co_await NodeDialer(node.Address(), 5).DialWithConn(Context::Background(),
                                                                          c0.conn, "tcp", kDst);
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.bound.String(), c.want);
      // The byte behind the reply came with it (a reply shorter than the
      // first receive) or is still in the socket.
      std::string next = r.early;
      if (next.empty()) {
        std::array<char, 1> b{};
        co_await asio::async_read(c0.conn, asio::buffer(b), kTuple);
        next.assign(b.data(), 1);
      }
      EXPECT_EQ(next, "Z");
      c0.conn.close();
      co_await node.Done();
    });
  }
}

TEST(SocksContext, NilContext) {
  asio::io_context io;
  ScriptedNode node(io, {});
  RunOn(io, [&]() -> asio::awaitable<void> {
    Dialer d = NodeDialer(node.Address(), 5);
    // A default-constructed Context counts as nil and is refused, unlike Context::Background(),
    // which is valid and never ends the dial in these tests.
    ConnResult r = co_await d.DialContext(Context(), "tcp", kDst);
    EXPECT_EQ(r.err.Text(), Prefix(node.Address()) + "nil context");
    EXPECT_EQ(r.conn.BoundAddr(), nullptr);

    DialResult c0 = co_await DialTCP("tcp", node.Address());
    BoundResult b = co_await d.DialWithConn(Context(), c0.conn, "tcp", kDst);
    EXPECT_EQ(b.err.Text(), Prefix(node.Address()) + "nil context");
    EXPECT_TRUE(c0.conn.is_open());  // left to its owner
    c0.conn.close();
    co_await node.Done();
  });
  EXPECT_TRUE(node.Received().empty());
}

TEST(SocksContext, SuccessCarriesTheBoundAddress) {
  asio::io_context io;
  ScriptedNode node(io, {{4, {6, 2}}, {Auth().size(), {1, 0}}, {Request(6).size(), ReplyOK(6)}});
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::WithTimeout(5s);
    ConnResult r = co_await NodeDialer(node.Address(), 6).DialContext(ctx, "tcp", kDst);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(upstream::String(r.conn.BoundAddr()), "10.0.0.1:4660");
    EXPECT_TRUE(r.conn.conn.is_open());
    r.conn.conn.close();
    co_await node.Done();
  });
  EXPECT_EQ(node.Received(), Cat({Greeting(6), Auth(), Request(6)}));
}

// A context that ends while the node is silent cuts the pending read off at
// once; the node connection is closed.
TEST(SocksContext, EndDuringHandshake) {
  enum class How { CancelFromThread, Deadline };
  for (How how : {How::CancelFromThread, How::Deadline}) {
    SCOPED_TRACE(how == How::Deadline ? "deadline" : "cancel");
    asio::io_context io;
    // Choosing method 2 makes the client send its credentials and then wait for a verdict that
    // never comes, so the context ends in the middle of a read.
    ScriptedNode node(io, {{4, {5, 2}}});  // then silent
    Context ctx = how == How::Deadline ? Context::WithTimeout(150ms) : Context::WithCancel();
    std::thread canceller;
    if (how == How::CancelFromThread) {
      // The thread holds its own copy of the context. Cancelling that copy ends the dial and shows
      // in ctx.Err() below, so copies share one state.
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(150ms);
        ctx.Cancel();
      });
    }
    RunOn(io, [&]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      ConnResult r = co_await NodeDialer(node.Address(), 5).DialContext(ctx, "tcp", kDst);
      const auto took = Clock::now() - start;
      // Both ways of ending surface from the dial as "i/o timeout", because the pending read is
      // what gets cut off; the context's own error still tells them apart.
      EXPECT_EQ(r.err.Text(), Prefix(node.Address()) + "i/o timeout");
      EXPECT_FALSE(r.conn.conn.is_open());
      // The timer or thread starts before the clock is read, so the measured time can fall
      // slightly short of 150 ms.
      EXPECT_GE(took, 140ms);
      EXPECT_LT(took, 1s);
      co_await node.Done();
    });
    // A std::thread destroyed while joinable terminates the program; in the deadline case no
    // thread was started.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(node.Received(), Cat({Greeting(5), Auth()}));
    EXPECT_TRUE(node.SawClose());
    EXPECT_EQ(ctx.Err().Text(), how == How::Deadline ? "context deadline exceeded" : "context canceled");
  }
}

TEST(SocksContext, EndedBeforeTheDial) {
  asio::io_context io;
  ScriptedNode node(io, {});
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::WithCancel();
    ctx.Cancel();
    // With the context already over, the error is the context's own text and not "i/o timeout".
    // Done() is not awaited, since a node that is never dialled would stay in accept and never
    // finish.
    ConnResult r = co_await NodeDialer(node.Address(), 5).DialContext(ctx, "tcp", kDst);
    EXPECT_EQ(r.err.Text(), Prefix(node.Address()) + "context canceled");
  });
}

}  // namespace
}  // namespace vireo::upstream

// ---- Set-up of the upstream dialer -------------------------------------------------

namespace vireo::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(ProxySocks, DirectForwardTunesTheNodeSocket) {
  asio::io_context io;
  ScriptedNode node(io, {});
  upstream::RunOn(io, [&]() -> asio::awaitable<void> {
    upstream::DialResult r = co_await Direct()->Dial("tcp", node.Address());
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

// A forward dialer with only a plain Dial, which waits before connecting.
class SlowForward final : public Forward {
 public:
  explicit SlowForward(Clock::duration delay) : delay_(delay) {}
  asio::awaitable<upstream::DialResult> Dial(std::string_view network, std::string_view address) override {
    // The timer runs on the executor of the awaiting coroutine, so the wait suspends only this
    // dial and not the event loop.
    asio::steady_timer t(co_await asio::this_coro::executor, delay_);
    co_await t.async_wait(kTuple);
    co_return co_await upstream::DialTCP(network, address);
  }

 private:
  Clock::duration delay_;
};

TEST(ProxySocks, ForwardWithoutContextDial) {
  // Through the adapter the dial works as usual...
  {
    asio::io_context io;
    ScriptedNode node(io, {{4, {5, 0}}, {upstream::Request(5).size(), upstream::ReplyOK(5)}});
    upstream::RunOn(io, [&]() -> asio::awaitable<void> {
      auto [d, err] = CustomizedSocks5("tcp", node.Address(), "u", "p",
                                       std::make_shared<SlowForward>(0ms), 5);
      upstream::DialResult r = co_await d.Dial("tcp", upstream::kDst);
      EXPECT_FALSE(r.err) << r.err.Text();
      r.conn.close();
      co_await node.Done();
    });
    EXPECT_EQ(node.Received(), upstream::Cat({upstream::Greeting(5), upstream::Request(5)}));
  }
  // ...and when the context ends first, the caller returns at once and the
  // connection the forward dialer opens later is closed.
  {
    asio::io_context io;
    ScriptedNode node(io, {});
    upstream::RunOn(io, [&]() -> asio::awaitable<void> {
      auto ctx = upstream::Context::WithTimeout(50ms);
      const auto start = Clock::now();
      upstream::DialResult r =
          co_await dialContext(ctx, std::make_shared<SlowForward>(300ms), "tcp", node.Address());
      // The context ends at 50 ms and the forward dialer connects only after 300 ms, so returning
      // within 250 ms shows that the caller did not wait for it.
      EXPECT_LT(Clock::now() - start, 250ms);
      EXPECT_EQ(r.err.Text(), "context deadline exceeded");
      EXPECT_FALSE(r.conn.is_open());
      // Awaiting the node keeps io running past the early return, long enough for the late
      // connection to be opened and closed. Without it RunOn would stop io first and the checks
      // below would see no connection.
      co_await node.Done();
    });
    EXPECT_TRUE(node.Accepted());
    EXPECT_TRUE(node.SawClose());
    EXPECT_TRUE(node.Received().empty());
  }
}

TEST(ProxySocks, CredentialsAreOptional) {
  asio::io_context io;
  // The first read is 3 bytes instead of 4, because the greeting lists a single method.
  ScriptedNode node(io, {{3, {5, 0}}, {upstream::Request(5).size(), upstream::ReplyOK(5)}});
  upstream::RunOn(io, [&]() -> asio::awaitable<void> {
    auto [d, err] = CustomizedSocks5("tcp", node.Address(), nullptr, Direct(), 5);
    EXPECT_FALSE(err);
    upstream::DialResult r = co_await d.Dial("tcp", upstream::kDst);
    EXPECT_FALSE(r.err) << r.err.Text();
    r.conn.close();
    co_await node.Done();
  });
  // Without credentials the greeting offers only "no authentication".
  EXPECT_EQ(node.Received(), upstream::Cat({{5, 1, 0}, upstream::Request(5)}));
}

}  // namespace
}  // namespace vireo::upstream
