// Component tests of the port proxy on loopback: real listeners bound with
// BindPortListener, a scripted upstream SOCKS node (version 5 or 6) and a
// destination that records every byte it receives.
#include "lines/port_table.hpp"
#include "lines/session.hpp"
#include "port/listeners.hpp"
#include "port/port_harness.hpp"
#include "port/tunnel.hpp"
#include "port/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>

namespace vireo::port {
namespace {

// ---- Plain HTTP ----------------------------------------------------------------

TEST_F(ForwardTest, PlainHttpArrivesInOriginFormWithoutCredentialsAndBodyBytesUntouched) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The body comes in a later receive and passes untouched, header-like lines included.
  const std::string later = "rest\r\nProxy-Authorization: stays\r\n\r\nGET http://x/ HTTP/1.1";
  const std::string head = "POST http://192.0.2.1:8080/submit?x=1 HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n"
                           "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nContent-Length: " +
                           std::to_string(8 + later.size()) + "\r\n\r\nfield=1&";
  const std::string sent_head = "POST /submit?x=1 HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nContent-Length: " +
                                std::to_string(8 + later.size()) + "\r\n\r\nfield=1&";
  Origin origin(answer, Origin::AtLeast(sent_head.size() + later.size()));
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send(head));
  ASSERT_TRUE(origin.WaitReceived(0, sent_head.size()));
  ASSERT_TRUE(c.Send(later));
  EXPECT_EQ(c.Read(answer.size()), answer);
  c.ShutdownWrite();  // no further request: the proxy closes
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.SawEof());
  EXPECT_EQ(origin.Finished(0), sent_head + later);

  auto rec = node.Record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cmd, 1);
  EXPECT_EQ(rec->atyp, 1);
  EXPECT_EQ(rec->host, "192.0.2.1");
  EXPECT_EQ(rec->port, 8080);
}

// One request and what must become of it: the bytes for the destination, and the address type,
// host and port that the node is asked for.
struct HttpCase {
  const char* name;
  std::string sent;      // the client's first receive
  std::string expected;  // what the destination gets
  int atyp;
  std::string host;
  int port;
};

// GoogleTest finds this function by the argument's type and uses it to print a parameter. Without
// it, test listings would hold a dump of the whole structure.
void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.name; }

class ForwardHttpTest : public ForwardTest, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(ForwardHttpTest, DestinationGetsExactBytes) {
  const HttpCase& hc = GetParam();
  const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  Origin origin(answer, Origin::AtLeast(hc.expected.size()));
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send(hc.sent));
  EXPECT_EQ(c.Read(answer.size()), answer);
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.SawEof());
  EXPECT_EQ(origin.Finished(0), hc.expected);
  auto rec = node.Record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->atyp, hc.atyp);
  EXPECT_EQ(rec->host, hc.host);
  EXPECT_EQ(rec->port, hc.port);
}

// A head longer than the first receive that tells the protocol: credentials
// go wherever they stand.
HttpCase LongHead() {
  // The padding line is 7 + 2100 + 2 = 2109 bytes long, which alone pushes the second credential
  // line past byte 2048. The first one stands before the padding, so both positions are covered,
  // and the padding itself must come through.
  const std::string pad = "X-Pad: " + std::string(2100, 'p') + "\r\n";
  return {"CredentialsPastByte2048",
          "GET http://192.0.2.1/big HTTP/1.1\r\nHost: 192.0.2.1\r\nProxy-Authorization: Basic a\r\n" + pad +
              "Proxy-Authorization: late\r\n\r\n",
          "GET /big HTTP/1.1\r\nHost: 192.0.2.1\r\n" + pad + "\r\n",
          1,
          "192.0.2.1",
          80};
}

// Address types are 1 for IPv4, 3 for a name and 4 for IPv6. A URL without a port gives 80, and an
// IPv6 host loses its brackets on the way to the node. In origin form the target comes from the
// Host header, even if the query contains another URL. The lambda supplies the test names, which
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Forms, ForwardHttpTest,
    ::testing::Values(
        HttpCase{"NoPathGetsSlash", "GET http://192.0.2.1:8080 HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n\r\n",
                 "GET / HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n\r\n", 1, "192.0.2.1", 8080},
        HttpCase{"QueryWithoutPath", "GET http://h?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET /?q HTTP/1.1\r\nHost: h\r\n\r\n",
                 3, "h", 80},
        HttpCase{"LowerCaseOptions", "options http://192.0.2.9/* HTTP/1.1\r\nHost: 192.0.2.9\r\n\r\n",
                 "options /* HTTP/1.1\r\nHost: 192.0.2.9\r\n\r\n", 1,
                 "192.0.2.9", 80},
        HttpCase{"PutInOriginFormLosesCredentials",
                 "PUT http://example.com/x HTTP/1.1\r\nProxy-Authorization: Basic x\r\nHost: example.com\r\n\r\n",
                 "PUT /x HTTP/1.1\r\nHost: example.com\r\n\r\n", 3, "example.com", 80},
        HttpCase{"OriginFormFromHostHeader",
                 "GET /r?u=http://a/b HTTP/1.1\r\nhost:  [2001:db8::1]:8080 \r\nproxy-authorization: x\r\n\r\n",
                 "GET /r?u=http://a/b HTTP/1.1\r\nhost:  [2001:db8::1]:8080 \r\n\r\n", 4, "2001:db8::1", 8080},
        LongHead(),
        HttpCase{"BodyBeyondReadAhead",
                 "POST http://192.0.2.1/up HTTP/1.1\r\nHost: 192.0.2.1\r\nContent-Length: 10000\r\n\r\n" +
                     std::string(10000, 'b'),
                 "POST /up HTTP/1.1\r\nHost: 192.0.2.1\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b'), 1,
                 "192.0.2.1",
                 80}),
    [](const ::testing::TestParamInfo<HttpCase>& info) { return std::string(info.param.name); });

// ---- Tunnels -------------------------------------------------------------------

struct TunnelCase {
  const char* name;
  // Selects the handshake: true sends a SOCKS5 greeting before the request, false sends the
  // request as an HTTP head.
  bool socks;
  std::string request;  // the CONNECT head, or the SOCKS5 request after the greeting
  int atyp;
  std::string host;
  int port;
};

void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

class ForwardTunnelTest : public ForwardTest, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(ForwardTunnelTest, OpensDestinationThenRelays) {
  const TunnelCase& tc = GetParam();
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  if (tc.socks) {
    ASSERT_TRUE(SocksConnect(c, tc.request));
  } else {
    ASSERT_TRUE(c.Send(tc.request));
    ASSERT_EQ(c.Read(kEstablished.size()), kEstablished);  // before any byte of the destination
  }
  const std::string ping = std::string("ping ") + tc.name;
  ASSERT_TRUE(c.Send(ping));
  EXPECT_EQ(c.Read(ping.size()), ping);
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.SawEof());
  EXPECT_EQ(origin.Finished(0), ping);  // no byte of the proxy exchange reaches it

  auto rec = node.Record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cmd, 1);
  EXPECT_EQ(rec->atyp, tc.atyp);
  EXPECT_EQ(rec->host, tc.host);
  EXPECT_EQ(rec->port, tc.port);
}

// SOCKS ports are two bytes, high byte first: 1, 0xbb is 256 + 187 = 443, and 0x1f, 0x90 is 7936 +
// 144 = 8080. A name follows its length byte, 11 for example.com. An IPv6 address that wraps an
// IPv4 one must reach the node as type 1. CONNECT without a port means 443, not 80.
INSTANTIATE_TEST_SUITE_P(
    Destinations, ForwardTunnelTest,
    ::testing::Values(
        TunnelCase{"ConnectIPv4",
                   false,
                   "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\nProxy-Authorization: Basic x\r\n\r\n",
                   1,
                   "192.0.2.1",
                   443},
        TunnelCase{"ConnectIPv6", false, "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", 4, "2001:db8::1", 8443},
        TunnelCase{"LowerCaseConnectNameDefaultPort", false, "connect example.com HTTP/1.1\r\n\r\n", 3,
                   "example.com", 443},
        TunnelCase{"SocksIPv4", true, B({5, 1, 0, 1, 192, 0, 2, 10, 0, 80}), 1, "192.0.2.10", 80},
        TunnelCase{"SocksIPv6", true,
                   B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), 4,
                   "2001:db8::1", 443},
        TunnelCase{"SocksIPv4Mapped", true,
                   B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7, 0, 81}), 1, "192.0.2.7",
                   81},
        TunnelCase{"SocksName", true, B({5, 1, 0, 3, 11}) + "example.com" + B({0x1f, 0x90}), 3, "example.com",
                   8080}),
    [](const ::testing::TestParamInfo<TunnelCase>& info) { return std::string(info.param.name); });

// A SOCKS5 request is read by its own length fields, whatever the receives
// bring: bytes after it are the client's first payload, and a greeting sent
// together with the request is served.
TEST_F(ForwardTest, SocksRequestIsFramedByItsLengthFields) {
  const std::string hello = B({5, 1, 0});
  const std::string v4 = B({5, 1, 0, 1, 192, 0, 2, 10, 0, 80});
  const std::string name = B({5, 1, 0, 3, 11}) + "example.com" + B({0x1f, 0x90});
  struct Case {
    const char* what;
    std::vector<std::string> sends;  // separate receives
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"split after 4 bytes", {hello, v4.substr(0, 4), v4.substr(4) + "PAYLOAD"}, "192.0.2.10", 80},
      {"name split after 5 bytes", {hello, name.substr(0, 5), name.substr(5) + "PAYLOAD"}, "example.com", 8080},
      {"payload in the request's receive", {hello, v4 + "PAYLOAD"}, "192.0.2.10", 80},
      {"greeting, request and payload at once", {hello + name + "PAYLOAD"}, "example.com", 8080},
      {"one byte at a time", {}, "192.0.2.10", 80},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<std::string> sends = tc.sends;
    if (sends.empty()) {
      for (char ch : hello + v4) sends.emplace_back(1, ch);
      sends.emplace_back("PAYLOAD");
    }
    Origin origin;
    Node node(origin.Port());
    const int port = ListeningPort();
    Table().Bind(port, LineOn(node.Port()));
    Client c(port);
    for (std::size_t i = 0; i < sends.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(sends.size() > 5 ? 30ms : 200ms);
      ASSERT_TRUE(c.Send(sends[i]));
    }
    EXPECT_EQ(c.Read(2 + 10), kSocksNoAuth + kSocksGranted);
    EXPECT_EQ(c.Read(7), "PAYLOAD");  // echoed by the destination
    c.ShutdownWrite();
    EXPECT_EQ(c.ReadAll(), "");
    EXPECT_EQ(origin.Finished(0), "PAYLOAD");
    auto rec = node.Record(0);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->host, tc.host);
    EXPECT_EQ(rec->port, tc.port);
  }
}

// A client that sends its first tunnel bytes together with the CONNECT head
// (in one receive) must not lose them: they reach the destination first.
TEST_F(ForwardTest, ConnectBytesSentWithTheHeadReachTheDestination) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send("CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\nEARLY"));
  ASSERT_EQ(c.Read(kEstablished.size()), kEstablished);
  EXPECT_EQ(c.Read(5), "EARLY");
  ASSERT_TRUE(c.Send("LATE"));
  EXPECT_EQ(c.Read(4), "LATE");
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(origin.Finished(0), "EARLYLATE");
}

const std::string kNoIp = "No IP selected for this port";

// SOCKS5 by RFC 1928 and RFC 1929, each script sent whole and a byte at a
// time: the exact replies, and a dial only for a CONNECT the port can carry.
TEST_F(ForwardTest, SocksRepliesByTheRfc) {
  const std::string v4 = B({5, 1, 0, 1, 192, 0, 2, 10, 0, 80});
  std::string all255 = B({5, 255});
  for (int m = 255; m >= 1; --m) all255.push_back(static_cast<char>(m == 255 ? 0 : m));
  const std::string failed = B({0, 1, 0, 0, 0, 0, 0, 0});  // reserved byte, 0.0.0.0:0
  struct Case {
    const char* what;
    std::string script;
    std::string replies;  // everything the client gets
    bool dialled;
  };
  const Case cases[] = {
      {"no authentication", B({5, 1, 0}) + v4, kSocksNoAuth + kSocksGranted, true},
      {"password only: RFC 1929, any credentials", B({5, 1, 2, 1, 4}) + "user" + B({4}) + "pass" + v4,
       B({5, 2, 1, 0}) + kSocksGranted, true},
      {"no authentication preferred", B({5, 2, 2, 0}) + v4, kSocksNoAuth + kSocksGranted, true},
      {"255 methods", all255 + v4, kSocksNoAuth + kSocksGranted, true},
      {"no acceptable method", B({5, 2, 1, 0x80}), B({5, 0xFF}) + Reply403("no acceptable authentication method offered"),
       false},
      {"sub-negotiation version 5", B({5, 1, 2, 5, 1}) + "u" + B({1}) + "p",
       B({5, 2, 1, 1}) + Reply403("user name and password: version is not 1"), false},
      {"command 0", B({5, 1, 0, 5, 0, 0, 1, 192, 0, 2, 10, 0, 80}),
       kSocksNoAuth + B({5, 7}) + failed + Reply403("CMD_UNKNOWN_ERROR"), false},
      {"command 9", B({5, 1, 0, 5, 9, 0, 1, 192, 0, 2, 10, 0, 80}),
       kSocksNoAuth + B({5, 7}) + failed + Reply403("CMD_UNKNOWN_ERROR"), false},
      {"address type 5", B({5, 1, 0, 5, 1, 0, 5, 192, 0, 2, 10, 0, 80}),
       kSocksNoAuth + B({5, 8}) + failed + Reply403("NewRequest:address type not supported"), false},
      {"empty name", B({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}),
       kSocksNoAuth + B({5, 1}) + failed + Reply403("NewRequest:empty domain name"), false},
  };
  for (const Case& tc : cases) {
    for (const bool byByte : {false, true}) {
      SCOPED_TRACE(std::string(tc.what) + (byByte ? ", a byte at a time" : ", whole"));
      Origin origin;
      Node node(origin.Port());
      const int port = ListeningPort();
      Table().Bind(port, LineOn(node.Port()));
      Client c(port);
      if (byByte) {
        for (const char ch : tc.script) {
          ASSERT_TRUE(c.Send(std::string(1, ch)));
          std::this_thread::sleep_for(2ms);
        }
      } else {
        ASSERT_TRUE(c.Send(tc.script));
      }
      if (tc.dialled) {
        EXPECT_EQ(c.Read(tc.replies.size()), tc.replies);
        EXPECT_TRUE(node.Record(0));
      } else {
        EXPECT_EQ(c.ReadAll(), tc.replies);
        EXPECT_FALSE(node.Record(0, 0ms));
      }
    }
  }
}

// TCP may split a method name anywhere: the port waits for the rest, for every
// method it serves (here refused as HTTP for want of a line, which only the
// HTTP side says).
TEST_F(ForwardTest, SplitMethodNamesWaitForTheRest) {
  // No session is stored for this port on purpose. A fragment that was judged too early would give
  // "Unsupported protocol" instead of the reply expected below.
  const int port = ListeningPort();
  for (const std::string method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "CONNECT",
                                   "get", "connect"}) {
    const std::string request = method + " http://192.0.2.1/ HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n";
    // For GET the cuts are 1, 2 and 3: a single letter, all but the last letter, and the full name
    // still lacking the space after it.
    for (const std::size_t cut : {std::size_t{1}, method.size() - 1, method.size()}) {
      SCOPED_TRACE(request.substr(0, cut));
      Client c(port);
      ASSERT_TRUE(c.Send(request.substr(0, cut)));
      // The pause lets the port receive and judge the fragment on its own before the rest arrives.
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(c.Send(request.substr(cut)));
      EXPECT_EQ(c.ReadAll(), Reply403(kNoIp));
    }
  }
}

TEST_F(ForwardTest, TunnelCarriesMegabytesIntactBothWays) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port, 30s);
  ASSERT_TRUE(SocksConnect(c, B({5, 1, 0, 1, 192, 0, 2, 1, 1, 0xbb})));
  const std::string data = RandomBytes(8 << 20, 7);
  std::thread writer([&] { c.Send(data); });
  const std::string back = c.Read(data.size());
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "echoed bytes differ";
  // Only now: the first direction to end closes the whole tunnel.
  c.ShutdownWrite();
  auto at_origin = origin.Finished(0, 30s);
  ASSERT_TRUE(at_origin);
  EXPECT_TRUE(*at_origin == data) << "the destination got " << at_origin->size() << " bytes";
}

TEST_F(ForwardTest, ManyConcurrentTunnelsStaySeparate) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  constexpr int kClients = 32;
  std::vector<std::thread> clients;
  std::vector<int> ok(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(port, 30s);
      const std::string data = RandomBytes(256 << 10, static_cast<unsigned>(i));
      bool opened = i % 2 == 0 ? SocksConnect(c, B({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}))
                               : c.Send("CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n") &&
                                     c.Read(kEstablished.size()) == kEstablished;
      if (!opened) return;
      std::thread w([&] { c.Send(data); });
      const std::string back = c.Read(data.size());
      w.join();
      ok[i] = back == data;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(ok[i]) << "client " << i;
}

// ---- Upstream credentials and version ----------------------------------------------

struct CredentialCase {
  const char* name;
  std::string ipTime;
  std::int64_t useType;
  std::string deduction;
  int version;
  std::string user;
};

void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class ForwardCredentialTest : public ForwardTest, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(ForwardCredentialTest, NodeGetsComposedUserHashedPasswordAndVersion) {
  const CredentialCase& cc = GetParam();
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  lines::Session s = LineOn(node.Port(), cc.ipTime, cc.useType);
  s.Deduction = cc.deduction;
  s.MacAdd = "aa-bb";
  s.MacTime = 1700000000;
  Table().Bind(port, s);

  Client c(port);
  ASSERT_TRUE(c.Send("CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(c.Read(kEstablished.size()), kEstablished);
  ASSERT_TRUE(c.Send("hi"));
  EXPECT_EQ(c.Read(2), "hi");  // the whole exchange worked in that version

  auto rec = node.Record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->greeting, B({cc.version, 2, 0, 2}));
  EXPECT_EQ(rec->version, cc.version);
  EXPECT_EQ(rec->user, cc.user);
  EXPECT_EQ(rec->password, kPwdMd5);
}

// Version 6 needs both a lifetime equal to 7200 as a number and use type 0. "+7200" passes that
// test, while "7200s" is no number and falls back to 5. The user name still carries the lifetime
// as written, plus sign or trailing letter included, and an empty Deduction leaves two hyphens in
// a row.
INSTANTIATE_TEST_SUITE_P(
    Lines, ForwardCredentialTest,
    ::testing::Values(
        CredentialCase{"TwoHourLine", "7200", 0, "1", 6, "acct-US-NewYork-sn123-srv1-sid456-7200-1-203.0.113.5-api_-2-0"},
        CredentialCase{"SignedTwoHourLine", "+7200", 0, "1", 6,
                       "acct-US-NewYork-sn123-srv1-sid456-+7200-1-203.0.113.5-api_-2-0"},
        CredentialCase{"DayLine", "86400", 0, "1", 5, "acct-US-NewYork-sn123-srv1-sid456-86400-1-203.0.113.5-api_-2-0"},
        CredentialCase{"TwoHourLineOtherUseType", "7200", 1, "", 5,
                       "acct-US-NewYork-sn123-srv1-sid456-7200--203.0.113.5-api_-2-1"},
        CredentialCase{"NotANumber", "7200s", 0, "20", 5,
                       "acct-US-NewYork-sn123-srv1-sid456-7200s-20-203.0.113.5-api_-2-0"},
        CredentialCase{"DeductionTwoCarriesMac", "7200", 0, "2", 6,
                       "acct-US-NewYork-sn123-srv1-sid456-7200-2-203.0.113.5-aa-bb-1700000000-api_-2-0"}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

// ---- Error replies -------------------------------------------------------------------

enum class Setup { kNoSession, kNoSn, kNoForwardIp, kNoForwardPort, kRefusingNode, kNodeRefusesRequest, kLine };

// Describes one way to be refused: what is wrong with the session or node, what the client sends,
// and the reply and log line that must result.
struct ErrorCase {
  const char* name;
  Setup setup;
  std::vector<std::string> sends;  // separate receives
  bool shutdown;                   // half-close after the sends
  std::string expected;            // "{node}" stands for the node's port
  std::string logged;              // the message of the HttpTagError log line
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ForwardErrorTest : public ForwardTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ForwardErrorTest, ClientGetsExactReplyThenClose) {
  const ErrorCase& ec = GetParam();
  Origin origin;
  Node node(origin.Port(), ec.setup == Setup::kRefusingNode         ? Node::Mode::kRefuseAuth
                           : ec.setup == Setup::kNodeRefusesRequest ? Node::Mode::kRefuseRequest
                                                                    : Node::Mode::kAccept);
  const int port = ListeningPort();
  lines::Session s = LineOn(node.Port());
  switch (ec.setup) {
    case Setup::kNoSession: break;
    case Setup::kNoSn: s.Sn.clear(); break;
    case Setup::kNoForwardIp: s.ForwardIp.clear(); break;
    case Setup::kNoForwardPort: s.ForwardPort = 0; break;
    case Setup::kRefusingNode:
    case Setup::kNodeRefusesRequest:
    case Setup::kLine: break;
  }
  if (ec.setup != Setup::kNoSession) Table().Bind(port, s);

  Client c(port);
  for (std::size_t i = 0; i < ec.sends.size(); ++i) {
    // A pause makes the next send a receive of its own.
    if (i > 0) std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.Send(ec.sends[i]));
  }
  if (ec.shutdown) c.ShutdownWrite();
  const std::string node_port = std::to_string(node.Port());
  EXPECT_EQ(c.ReadAll(), Replace(ec.expected, "{node}", node_port));
  // The reply is followed by the end of the stream, also for a client whose
  // upload was still arriving.
  EXPECT_TRUE(c.SawEof());
  EXPECT_EQ(CountLog("HttpTagError " + Replace(ec.logged, "{node}", node_port)), 1) << LogText();
}

const std::string kGet = "GET http://192.0.2.1/ HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n";
const std::string kSocksHello = B({5, 1, 0});
const std::string kSocksRequest = B({5, 1, 0, 1, 192, 0, 2, 1, 0, 80});

// The same message goes into the reply and the expected log line, so the two cannot drift apart in
// a case. The `before` bytes are SOCKS replies the client already received ahead of the error
// text.
ErrorCase Err(const char* name, Setup setup, std::vector<std::string> sends, std::string before, std::string msg,
              bool shutdown = false) {
  return {name, setup, std::move(sends), shutdown, before + Reply403(msg), msg};
}

// A SOCKS5 client refused after its request: a failure reply with `code`, no
// error text; the log line is that of any refusal.
ErrorCase SocksErr(const char* name, Setup setup, int code, std::string msg) {
  return {name, setup, {kSocksHello, kSocksRequest}, false, kSocksNoAuth + B({5, code, 0, 1, 0, 0, 0, 0, 0, 0}), msg};
}

// After a well-formed SOCKS request, failures of the session or node give a bare SOCKS reply, with
// code 1 in general and 5 when the node reports a refused connection. Faults in the SOCKS exchange
// itself are followed by the 403 text. CONNECT works in all capitals or all lower case, so
// "Connect" is unsupported. The cases that end with true are cut short and need the half-close.
INSTANTIATE_TEST_SUITE_P(
    Replies, ForwardErrorTest,
    ::testing::Values(
        Err("NoSession", Setup::kNoSession, {kGet}, "", kNoIp),
        Err("NoSessionAfterConnect", Setup::kNoSession, {"CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n"}, "", kNoIp),
        SocksErr("NoSessionAfterSocks", Setup::kNoSession, 1, kNoIp),
        SocksErr("EmptySnAfterSocks", Setup::kNoSn, 1, "The IP specified by the port is not available"),
        SocksErr("NodeRefusesPasswordAfterSocks", Setup::kRefusingNode, 1,
                 "NET:ERROR:socks connect tcp 127.0.0.1:{node}->192.0.2.1:80: username/password authentication failed"),
        SocksErr("NodeRefusesTheRequest", Setup::kNodeRefusesRequest, 5,
                 "NET:ERROR:socks connect tcp 127.0.0.1:{node}->192.0.2.1:80: unknown error connection refused"),
        Err("NoSessionWithUploadPending", Setup::kNoSession,
            {"POST http://192.0.2.1/ HTTP/1.1\r\nHost: 192.0.2.1\r\nContent-Length: 200000\r\n\r\n" +
             std::string(200000, 'u')},
            "",
            kNoIp),
        Err("EmptySn", Setup::kNoSn, {kGet}, "", "The IP specified by the port is not available"),
        Err("NoForwardIp", Setup::kNoForwardIp, {kGet}, "", "Service acquisition failed"),
        Err("NoForwardPort", Setup::kNoForwardPort, {kGet}, "", "Service acquisition failed"),
        Err("NodeRefusesPassword", Setup::kRefusingNode, {kGet}, "",
            "NET:ERROR:socks connect tcp 127.0.0.1:{node}->192.0.2.1:80: username/password authentication failed"),
        Err("NodeRefusesPasswordInTunnel", Setup::kRefusingNode, {"CONNECT [2001:db8::2]:443 HTTP/1.1\r\n\r\n"}, "",
            "NET:ERROR:socks connect tcp 127.0.0.1:{node}->[2001:db8::2]:443: username/password authentication failed"),
        Err("Unsupported", Setup::kLine, {"HELLO proxy\r\n\r\n"}, "", "Unsupported protocol"),
        Err("MixedCaseConnect", Setup::kLine, {"Connect 192.0.2.1:443 HTTP/1.1\r\n\r\n"}, "", "Unsupported protocol"),
        Err("SocksGreetingFollowedByOtherBytes", Setup::kLine, {kSocksHello + "GET / HTTP/1.1\r\n\r\n"}, "",
            "Unsupported protocol"),
        Err("ClosedBeforeSending", Setup::kLine, {}, "", "Unsupported protocol", true),
        Err("SocksBind", Setup::kLine, {kSocksHello, B({5, 2, 0, 1, 192, 0, 2, 1, 0, 80})},
            kSocksNoAuth + B({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), "CMD_BIND_ERROR:"),
        Err("SocksUdpAssociate", Setup::kLine, {kSocksHello, B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
            kSocksNoAuth + B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "CMD_ASSOCIATE_ERROR"),
        Err("SocksRequestVersion4", Setup::kLine, {kSocksHello, B({4, 1, 0, 1, 192, 0, 2, 1, 0, 80})}, kSocksNoAuth,
            "NewRequest:sosck version supported"),
        Err("SocksRequestCutShort", Setup::kLine, {kSocksHello, B({5})}, kSocksNoAuth,
            "NewRequest:read req data fail,ERR: EOF", true),
        Err("SocksNameRequestCutShort", Setup::kLine, {kSocksHello, B({5, 1, 0, 3, 2, 'a', 'b', 0})}, kSocksNoAuth,
            "NewRequest:read req data fail,ERR: EOF", true),
        Err("SocksGreetingCutShort", Setup::kLine, {B({5, 2, 0})}, "", "cli.Read:EOF", true),
        Err("SocksUnknownAddressType", Setup::kLine, {kSocksHello, B({5, 1, 0}), std::string(1100, 'x')},
            kSocksNoAuth + B({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), "NewRequest:address type not supported"),
        Err("RequestLineWithoutTarget", Setup::kLine, {"GET \r\n\r\n"}, "",
            "http.NewHTTPRequest:malformed request line: method or target missing"),
        Err("RequestWithoutLineEnd", Setup::kLine, {"GET http://x"}, "",
            "http.NewHTTPRequest:http decoder data line err:GET http://", true)),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The upstream dial gives up on a node that accepts and never answers, once its
// time limit has run out (30 s in the product, checked end to end; shortened here).
TEST_F(ForwardTest, SilentNodeIsGivenUpWhenTheDialLimitRunsOut) {
  constexpr auto kLimit = 1500ms;
  Origin origin;
  Node node(origin.Port(), Node::Mode::kSilent);
  const int port = ListeningPort(PortsWith({.nodeDial = kLimit}));
  Table().Bind(port, LineOn(node.Port()));

  Client c(port, 15s);
  const auto start = Clock::now();
  ASSERT_TRUE(c.Send(kSocksHello));
  ASSERT_EQ(c.Read(2), kSocksNoAuth);
  ASSERT_TRUE(c.Send(kSocksRequest));
  const std::string got = c.ReadAll();
  const auto waited = Clock::now() - start;
  EXPECT_EQ(got, B({5, 6, 0, 1, 0, 0, 0, 0, 0, 0})) << "TTL expired, then the end";
  EXPECT_EQ(CountLog("HttpTagError NET:ERROR:socks connect tcp 127.0.0.1:" + std::to_string(node.Port()) +
                     "->192.0.2.1:80: i/o timeout"),
            1)
      << LogText();
  EXPECT_GE(waited, kLimit);
  EXPECT_LE(waited, kLimit + 5s);
  ASSERT_TRUE(node.Record(0));
}

// A connection that has not sent its whole first request when the first-request
// limit runs out (60 s in the product, checked end to end; shortened here) is
// refused and closed, whatever it sent so far. A tunnel set up in time has no
// idle limit afterwards.
TEST_F(ForwardTest, FirstRequestMustBeWholeInTime) {
  constexpr auto kLimit = 1500ms;
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort(PortsWith({.firstRequest = kLimit}));
  Table().Bind(port, LineOn(node.Port()));

  struct Case {
    const char* what;
    std::string sends;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing sent", "", Reply403("Unsupported protocol")},
      {"greeting only", B({5, 1, 0}), kSocksNoAuth + Reply403("NewRequest:read req data fail,ERR: i/o timeout")},
      {"request cut short", B({5, 1, 0, 5, 1, 0, 3, 20}) + "exam",
       kSocksNoAuth + Reply403("NewRequest:read req data fail,ERR: i/o timeout")},
      {"head cut short", "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n",
       Reply403("http.NewHTTPRequest:http decoder read err:i/o timeout")},
  };
  std::vector<std::unique_ptr<Client>> clients;
  const auto start = Clock::now();
  for (const Case& tc : cases) {
    clients.push_back(std::make_unique<Client>(port, 10s));
    if (!tc.sends.empty()) {
      ASSERT_TRUE(clients.back()->Send(tc.sends));
    }
  }
  Client tunnel(port, 10s);
  ASSERT_TRUE(SocksConnect(tunnel, B({5, 1, 0, 1, 192, 0, 2, 1, 0, 80})));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(clients[i]->ReadAll(), cases[i].expected);
    EXPECT_TRUE(clients[i]->SawEof());
  }
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, kLimit - 100ms);
  EXPECT_LE(waited, kLimit + 3s);
  EXPECT_FALSE(node.Record(1, 0ms)) << "nothing but the tunnel was dialled";

  std::this_thread::sleep_for(kLimit);
  ASSERT_TRUE(tunnel.Send("still here"));
  EXPECT_EQ(tunnel.Read(10), "still here");
}

// ---- Listener ------------------------------------------------------------------------

TEST_F(ForwardTest, BindPortListenerOutcomes) {
  const int port = ListeningPort();
  EXPECT_TRUE(IsListening(port));
  EXPECT_EQ(BindPortListener(port, Ports()), BindOutcome::kAlreadyListening);

  // Nobody else can bind a port this process serves, with or without the
  // options that share an address (none could join the port's clients).
  for (const bool share : {false, true}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    if (share) {
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << (share ? "sharing" : "plain");
    ::close(fd);
  }

  // A port another program listens on.
  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int held = other.local_endpoint().port();
  EXPECT_EQ(BindPortListener(held, Ports()), BindOutcome::kUnavailable);
  EXPECT_FALSE(IsListening(held));

  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}}) {
    EXPECT_EQ(BindPortListener(bad, Ports()), BindOutcome::kUnavailable) << bad;
    EXPECT_FALSE(IsListening(bad));
  }

  // The listener serves clients with no session yet.
  Client c(port);
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_EQ(c.ReadAll(), Reply403(kNoIp));
}

TEST_F(ForwardTest, StartPortProxyLogsEachStartAndASecondStartEndsQuietly) {
  // A free port: bind it, note it, let it go.
  int port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  StartPortProxy(port, Ports());
  ASSERT_TRUE(IsListening(port));
  StartPortProxy(port, Ports());  // returns at once; the first listener keeps serving
  EXPECT_TRUE(IsListening(port));

  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int held = other.local_endpoint().port();
  StartPortProxy(held, Ports());
  EXPECT_FALSE(IsListening(held));

  Client c(port);
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_EQ(c.ReadAll(), Reply403(kNoIp));

  EXPECT_EQ(CountLog("msg=\"Proxy start " + std::to_string(port) + "\"\n"), 2) << LogText();
  EXPECT_EQ(CountLog("msg=\"Proxy start " + std::to_string(held) + "\"\n"), 1) << LogText();
  EXPECT_EQ(CountLog("Proxy Error"), 0) << LogText();
}

// A fault that escapes a connection's task, or any handler on a worker, is
// told with its text; the worker goes on.
TEST_F(ForwardTest, FaultsThatEscapeATaskAreLogged) {
  asio::io_context& worker = Ports().workers.At(0);
  asio::co_spawn(worker, []() -> asio::awaitable<void> {
    throw std::runtime_error("map::at: no such key");
    co_return;
  }, kLogEscapedFault);
  asio::co_spawn(worker, []() -> asio::awaitable<void> {
    throw 42;
    co_return;
  }, kLogEscapedFault);
  asio::post(worker, [] { throw std::length_error("basic_string::_M_create"); });
  const std::string told = "msg=\"Proxy Error a fault escaped a connection's task: ";
  for (int i = 0; i < 100 && CountLog(told) < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(CountLog(told + "map::at: no such key\"\n"), 1) << LogText();
  EXPECT_EQ(CountLog(told + "a fault that is no std::exception\"\n"), 1) << LogText();
  EXPECT_EQ(CountLog(told + "basic_string::_M_create\"\n"), 1) << LogText();

  // The worker still serves.
  const int port = ListeningPort();
  Client c(port);
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_EQ(c.ReadAll(), Reply403(kNoIp));
}

TEST_F(ForwardTest, PortPausesWithoutSpinningWhenDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime's own type checks need descriptors the first time
  // they meet a type, and report false faults when none are left.
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  const int port = ListeningPort();
  Client c(Client::Unconnected{});
  // The log file must be open before descriptors run out, or the failures
  // could not be written down.
  base::Logger().Info("descriptors about to run out");
  base::Logger().Flush();

  // Leave no descriptor free, then let a connection arrive.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Take every free slot. Another thread of the process may let a descriptor
  // go while this runs, so the table counts as full only once a dup has failed
  // and a moment later still fails.
  std::vector<int> fillers;
  bool exhausted = false;
  for (int settled = 0; settled < 2 && fillers.size() <= low.rlim_cur;) {
    const int fd = ::dup(STDERR_FILENO);
    if (fd >= 0) {
      fillers.push_back(fd);
      settled = 0;
      continue;
    }
    if (errno != EMFILE) break;
    if (++settled == 2) exhausted = true;
    std::this_thread::sleep_for(5ms);
  }
  // The port hands on a client once it has sent something: the whole request
  // goes now, and waits in the socket until descriptors are back.
  const bool connected = c.Connect(port) && c.Send(kGet);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(550ms);
  ::getrusage(RUSAGE_SELF, &after);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  const auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };

  ASSERT_TRUE(exhausted);
  ASSERT_TRUE(connected);
  // The port pauses (for the failed accept, or because descriptors are short)
  // and tells of it once, without spinning.
  const int lines = CountLog("Proxy Error");
  EXPECT_GE(lines, 1) << LogText();
  EXPECT_LE(lines, 2) << LogText();
  EXPECT_LT(cpu(after) - cpu(before), 250ms) << "the accept loop spun";

  // The waiting connection is served once descriptors are back.
  EXPECT_EQ(c.ReadAll(), Reply403(kNoIp));
}

// ---- Real clients ------------------------------------------------------------------------

struct CurlCase {
  const char* name;
  std::string args;  // "{port}" stands for the proxy port
  int atyp;
  std::string host;
  std::string requestLine;  // what the destination gets first
};

void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }

class ForwardCurlTest : public ForwardTest, public ::testing::WithParamInterface<CurlCase> {};

TEST_P(ForwardCurlTest, FetchesThroughThePort) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const CurlCase& cc = GetParam();
  Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", Origin::HeadEnd());
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port(), "7200"));

  const std::string out = (dir_ / "body").string();
  const std::string cmd = "timeout 20 curl -q -sS --max-time 15 -o '" + out + "' " +
                          Replace(cc.args, "{port}", std::to_string(port)) + " 2>'" + (dir_ / "err").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "hello");

  auto rec = node.Record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->version, 6);
  EXPECT_EQ(rec->atyp, cc.atyp);
  EXPECT_EQ(rec->host, cc.host);
  EXPECT_EQ(rec->port, 8080);
  auto got = origin.Finished(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(0, got->find("\r\n")), cc.requestLine);
  EXPECT_EQ(got->find("Proxy-Authorization"), std::string::npos) << *got;
}

// The -p option makes curl use CONNECT even for a plain http URL, so the two HTTP cases cover
// forwarding and tunnelling. With --socks5 curl resolves names itself, hence the literal address
// and type 1; with --socks5-hostname the name is passed on as type 3.
INSTANTIATE_TEST_SUITE_P(
    Clients, ForwardCurlTest,
    ::testing::Values(
        CurlCase{"HttpProxy", "-x http://127.0.0.1:{port} -U u:p http://dest.example:8080/path?q=1", 3, "dest.example",
                 "GET /path?q=1 HTTP/1.1"},
        CurlCase{"ProxyTunnel", "-p -x http://127.0.0.1:{port} -U u:p http://dest.example:8080/path", 3,
                 "dest.example", "GET /path HTTP/1.1"},
        CurlCase{"Socks5", "--socks5 127.0.0.1:{port} http://192.0.2.1:8080/path", 1, "192.0.2.1",
                 "GET /path HTTP/1.1"},
        CurlCase{"Socks5Hostname", "--socks5-hostname 127.0.0.1:{port} http://dest.example:8080/path", 3,
                 "dest.example", "GET /path HTTP/1.1"}),
    [](const ::testing::TestParamInfo<CurlCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vireo::port
