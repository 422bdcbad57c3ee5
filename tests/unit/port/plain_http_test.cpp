// Component tests of plain HTTP on a kept-alive client connection: each request
// routed to its own destination, framed both ways, and passed on byte for
// byte minus the proxy's own credentials.
#include "http/framing.hpp"
#include "lines/port_table.hpp"
#include "port/plain_http.hpp"
#include "port/port_harness.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vireo::port {
namespace {

namespace bhttp = boost::beast::http;

// One scripted answer of the destination.
struct OriginAnswer {
  std::string bytes;
  bool thenClose = false;  // the destination closes after writing it
  std::string later;       // written 300 ms after the answer, when not empty
};

// A keep-alive destination that frames what it receives: each request, once
// whole, is recorded and answered with the next scripted answer (the script is
// shared by all connections, in order of arrival). A request that expects
// 100-continue gets "100 Continue" as soon as its head is in. After a 101
// answer the connection echoes raw bytes.
class HttpOrigin {
 public:
  explicit HttpOrigin(std::vector<OriginAnswer> answers) : answers_(std::move(answers)) {}

  int Port() const { return server_.Port(); }

  std::optional<std::string> Finished(std::size_t i, std::chrono::milliseconds limit = 10s) {
    return log_.Finished(i, limit);
  }
  std::size_t Connections() { return log_.Connections(); }

 private:
  asio::awaitable<void> Serve(tcp::socket s) {
    const std::size_t i = log_.Open();
    std::string pending;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    bool continued = false;
    bool echo = false;
    std::vector<char> buf(64 * 1024);
    for (bool open = true; open;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      log_.Record(i, std::string_view(buf.data(), n));
      if (ec) break;
      if (echo) {
        co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
        continue;
      }
      pending.append(buf.data(), n);
      while (!pending.empty() && open && !echo) {
        if (!parser) {
          parser.emplace();
          parser->eager(true);
          parser->body_limit(boost::none);
          parser->header_limit(1 << 20);
          continued = false;
        }
        boost::system::error_code pec;
        const std::size_t used = parser->put(asio::buffer(pending), pec);
        pending.erase(0, used);
        if (parser->is_header_done() && !continued &&
            parser->get()[bhttp::field::expect] == "100-continue") {
          continued = true;
          co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kTuple);
        }
        if (pec == bhttp::error::need_more) break;
        if (pec) {
          open = false;
          break;
        }
        if (!parser->is_done()) break;
        parser.reset();
        OriginAnswer answer;
        {
          std::lock_guard lock(mu_);
          if (next_ < answers_.size()) answer = answers_[next_++];
        }
        co_await asio::async_write(s, asio::buffer(answer.bytes), kTuple);
        if (!answer.later.empty()) {
          asio::steady_timer pause(s.get_executor(), 300ms);
          co_await pause.async_wait(kTuple);
          co_await asio::async_write(s, asio::buffer(answer.later), kTuple);
        }
        if (answer.thenClose) open = false;
        if (answer.bytes.starts_with("HTTP/1.1 101")) {
          echo = true;
          if (!pending.empty()) co_await asio::async_write(s, asio::buffer(pending), kTuple);
          pending.clear();
        }
      }
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    // Recorded until the other side ends.
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      log_.Record(i, std::string_view(buf.data(), n));
      if (ec) break;
    }
    log_.End(i);
  }

  const std::vector<OriginAnswer> answers_;
  std::size_t next_ = 0;  // under mu_
  std::mutex mu_;
  ConnectionLog log_;
  LoopbackServer server_{[this](tcp::socket s) { return Serve(std::move(s)); }};  // last: stops first
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kRequestError = "http.NewHTTPRequest:";
const std::string kOkClose = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::string Get(std::string_view host, std::string_view path, std::string_view extra = "") {
  return "GET http://" + std::string(host) + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\n" + std::string(extra) + "\r\n";
}
std::string OriginGet(std::string_view host, std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(extra) +
         "\r\n";
}

struct KeepAliveCase {
  const char* name;
  std::vector<std::string> sends;     // the client's sends, each a receive of its own
  std::vector<OriginAnswer> answers;  // the destination's answers, in order
  std::string received;               // everything the client gets before the proxy closes
  std::vector<std::string> atOrigin;  // what each destination connection got, in order of dialling
  std::vector<std::string> dialled;   // the destinations the node was asked for, "host:port"
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

// The harness's fixture under a name of this file's own.
class PlainHttpTest : public ForwardTest {};

class KeepAliveTest : public ForwardTest, public ::testing::WithParamInterface<KeepAliveCase> {};

// The client sends, then ends its side: the proxy answers every request it
// sent, in order, and then closes.
TEST_P(KeepAliveTest, EachRequestReachesItsDestinationFramedAndFiltered) {
  const KeepAliveCase& kc = GetParam();
  HttpOrigin origin(kc.answers);
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  for (std::size_t i = 0; i < kc.sends.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send(kc.sends[i]));
  }
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), kc.received);
  EXPECT_TRUE(c.SawEof());
  for (std::size_t i = 0; i < kc.atOrigin.size(); ++i) EXPECT_EQ(origin.Finished(i), kc.atOrigin[i]) << i;
  EXPECT_EQ(origin.Connections(), kc.atOrigin.size());
  for (std::size_t i = 0; i < kc.dialled.size(); ++i) {
    auto rec = node.Record(i);
    ASSERT_TRUE(rec) << i;
    EXPECT_EQ(rec->host + ":" + std::to_string(rec->port), kc.dialled[i]);
  }
  EXPECT_FALSE(node.Record(kc.dialled.size(), 0ms));
}

const std::string kChunkedAnswer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nT: x\r\n\r\n";
const std::string kPost5 = "POST http://a.test/1 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\nhello";
const std::string kChunkedPost =
    "POST http://a.test/up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3;x=y\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Exchanges, KeepAliveTest,
    ::testing::Values(
        KeepAliveCase{"ContentLengthBodies",
                      {kPost5, "POST http://a.test/2 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nbye"},
                      {{kOk}, {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}},
                      kOk + "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
                      {"POST /1 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\nhello"
                       "POST /2 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nbye"},
                      {"a.test:80"}},
        KeepAliveCase{"ChunkedBodyThenGet",
                      {kChunkedPost, Get("a.test", "/after")},
                      {{kOk}, {kOk}},
                      kOk + kOk,
                      {"POST /up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3;x=y\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n" +
                       OriginGet("a.test", "/after")},
                      {"a.test:80"}},
        KeepAliveCase{"HeadAnswerHasNoBody",
                      {"HEAD http://a.test/h HTTP/1.1\r\nHost: a.test\r\n\r\n" + Get("a.test", "/g")},
                      {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, {kOk}},
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + kOk,
                      {"HEAD /h HTTP/1.1\r\nHost: a.test\r\n\r\n" + OriginGet("a.test", "/g")},
                      {"a.test:80"}},
        KeepAliveCase{"NoContentNotModifiedAndChunkedAnswers",
                      {Get("a.test", "/1") + Get("a.test", "/2") + Get("a.test", "/3") + Get("a.test", "/4")},
                      {{"HTTP/1.1 204 No Content\r\n\r\n"},
                       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n"},
                       {kChunkedAnswer},
                       {kOk}},
                      "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n" +
                          kChunkedAnswer + kOk,
                      {OriginGet("a.test", "/1") + OriginGet("a.test", "/2") + OriginGet("a.test", "/3") +
                       OriginGet("a.test", "/4")},
                      {"a.test:80"}},
        KeepAliveCase{"PipelinedAcrossTwoDestinations",
                      {Get("a.test", "/1", "Proxy-Authorization: Basic eA==\r\n") + Get("b.test:8080", "/2") +
                       Get("a.test", "/3")},
                      {{kOk}, {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"}, {kOk}},
                      kOk + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo" + kOk,
                      {OriginGet("a.test", "/1"), OriginGet("b.test:8080", "/2"), OriginGet("a.test", "/3")},
                      {"a.test:80", "b.test:8080", "a.test:80"}},
        // The proxy speaks for itself on each connection: the client's wish
        // to close goes on to the origin and comes back in the answer, in a
        // Connection field of the proxy's own.
        KeepAliveCase{"ConnectionCloseEndsAfterItsAnswer",
                      {Get("a.test", "/1", "Connection: close\r\n") + Get("a.test", "/never")},
                      {{kOk}, {kOk}},
                      kOkClose,
                      {OriginGet("a.test", "/1", "Connection: close\r\n")},
                      {"a.test:80"}},
        // HTTP/1.0 may leave Host out: the origin still hears the target's.
        KeepAliveCase{"Http10WithoutKeepAliveEndsAfterItsAnswer",
                      {"GET http://a.test/ HTTP/1.0\r\n\r\n" + Get("a.test", "/never")},
                      {{kOk}},
                      kOkClose,
                      {"GET / HTTP/1.0\r\nHost: a.test\r\nConnection: close\r\n\r\n"},
                      {"a.test:80"}},
        KeepAliveCase{"Http10KeepAliveSaysSoBothWays",
                      {"GET http://a.test/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + Get("a.test", "/2")},
                      {{"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
                        "Content-Length: 2\r\n\r\nok"},
                       {kOk}},
                      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok" + kOk,
                      {"GET / HTTP/1.0\r\nHost: a.test\r\nConnection: keep-alive\r\n\r\n" + OriginGet("a.test", "/2")},
                      {"a.test:80"}},
        KeepAliveCase{"AnswerSayingCloseEndsTheClientConnection",
                      {Get("a.test", "/1") + Get("a.test", "/never")},
                      {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true}},
                      kOkClose,
                      {OriginGet("a.test", "/1")},
                      {"a.test:80"}},
        KeepAliveCase{"AnswerDelimitedByTheEndOfTheStream",
                      {Get("a.test", "/1")},
                      {{"HTTP/1.1 200 OK\r\n\r\nuntil the end", true}},
                      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
                      {OriginGet("a.test", "/1")},
                      {"a.test:80"}},
        // Hop-by-hop fields stay on their own side, both ways.
        KeepAliveCase{"HopByHopFieldsStayBehind",
                      {Get("a.test", "/1",
                           "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nProxy-Connection: keep-alive\r\n"
                           "Keep-Alive: 300\r\nTE: trailers\r\nX-End: 1\r\n")},
                      {{"HTTP/1.1 200 OK\r\nConnection: X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
                        "Content-Length: 2\r\n\r\nok"}},
                      kOk,
                      {OriginGet("a.test", "/1", "X-End: 1\r\n")},
                      {"a.test:80"}},
        KeepAliveCase{"CredentialsInASecondPacket",
                      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n",
                       "Proxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n"},
                      {{kOk}},
                      kOk,
                      {"GET / HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\n\r\n"},
                      {"a.test:80"}},
        // A browser that uses the port as its proxy sends fetch metadata too.
        KeepAliveCase{"ProxiedBrowserRequestsKeepTheirFetchMetadata",
                      {Get("a.test", "/api", "Origin: http://a.test\r\nSec-Fetch-Site: same-origin\r\n")},
                      {{kOk}},
                      kOk,
                      {OriginGet("a.test", "/api", "Origin: http://a.test\r\nSec-Fetch-Site: same-origin\r\n")},
                      {"a.test:80"}},
        KeepAliveCase{"RawCharactersInTheTarget",
                      {"GET http://a.test/p|^{}[]\"`?q=<>| HTTP/1.1\r\nHost: a.test\r\n\r\n"},
                      {{kOk}},
                      kOk,
                      {"GET /p|^{}[]\"`?q=<>| HTTP/1.1\r\nHost: a.test\r\n\r\n"},
                      {"a.test:80"}},
        KeepAliveCase{"LongQueryString",
                      {Get("a.test", "/s?q=" + std::string(6000, 'q'))},
                      {{kOk}},
                      kOk,
                      {OriginGet("a.test", "/s?q=" + std::string(6000, 'q'))},
                      {"a.test:80"}},
        KeepAliveCase{"BlankLinesBetweenRequestsAreSkipped",
                      {kPost5 + "\r\n" + Get("a.test", "/2")},
                      {{kOk}, {kOk}},
                      kOk + kOk,
                      {"POST /1 HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\nhello" +
                       OriginGet("a.test", "/2")},
                      {"a.test:80"}}),
    [](const ::testing::TestParamInfo<KeepAliveCase>& info) { return std::string(info.param.name); });

struct AnswerFailedCase {
  const char* name;
  std::string sent;                   // all at once
  std::vector<OriginAnswer> answers;  // shared by the origin's connections
  std::string received;               // everything the client gets before the end of the stream
  std::vector<std::string> atOrigin;  // what each origin connection received
};

void PrintTo(const AnswerFailedCase& c, std::ostream* os) { *os << c.name; }

class AnswerFailedTest : public ForwardTest, public ::testing::WithParamInterface<AnswerFailedCase> {};

const std::string kNoAnswer = "the destination ended the connection before its answer: ";

// An answer that the client could not frame as the answer to its own request,
// or none at all, ends both connections: with the 502 reply when nothing of
// the answer has reached the client, and never with the origin's bytes. A
// request pipelined behind it reaches no one.
TEST_P(AnswerFailedTest, ClientGetsTheGatewayReplyAndNothingElse) {
  const AnswerFailedCase& ac = GetParam();
  HttpOrigin origin(ac.answers);
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send(ac.sent));
  EXPECT_EQ(c.ReadAll(), ac.received);
  EXPECT_TRUE(c.SawEof());
  for (std::size_t i = 0; i < ac.atOrigin.size(); ++i) EXPECT_EQ(origin.Finished(i), ac.atOrigin[i]) << i;
  EXPECT_EQ(origin.Connections(), ac.atOrigin.size());
  EXPECT_FALSE(node.Record(ac.atOrigin.size(), 200ms));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerFailedTest,
    ::testing::Values(
        AnswerFailedCase{"ContentLengthWithTransferEncoding",
                         Get("evil.test", "/a") + Get("victim.test", "/b"),
                         {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"}},
                         ReplyGateway(502, "Bad Gateway",
                                      "answer framing: Content-Length together with Transfer-Encoding, or a bad "
                                      "Content-Length"),
                         {OriginGet("evil.test", "/a")}},
        AnswerFailedCase{"TransferEncodingNotEndingInChunked",
                         Get("evil.test", "/a") + Get("victim.test", "/b"),
                         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\nforged"}},
                         ReplyGateway(502, "Bad Gateway", "answer framing: Transfer-Encoding does not end in chunked"),
                         {OriginGet("evil.test", "/a")}},
        AnswerFailedCase{"NotHttp",
                         Get("evil.test", "/a") + Get("victim.test", "/b"),
                         {{"SSH-2.0-not http\r\n\x01\x02\r\n\r\n", true}},
                         ReplyGateway(502, "Bad Gateway", "malformed answer: bad version"),
                         {OriginGet("evil.test", "/a")}},
        AnswerFailedCase{"HeadOverTheLimit",
                         Get("evil.test", "/a") + Get("victim.test", "/b"),
                         {{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 * 1024, 'p') + "\r\n\r\n"}},
                         ReplyGateway(502, "Bad Gateway", "answer head larger than 65536 bytes"),
                         {OriginGet("evil.test", "/a")}},
        AnswerFailedCase{"SwitchingProtocolsUnasked",
                         Get("evil.test", "/a") + Get("bank.test", "/account", "Cookie: session=SECRET\r\n"),
                         {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"}},
                         ReplyGateway(502, "Bad Gateway",
                                      "answer: 101 Switching Protocols to a request that asked for no upgrade"),
                         {OriginGet("evil.test", "/a")}},
        AnswerFailedCase{"ClosedWithoutAnAnswer",
                         Get("a.test", "/a"),
                         {{"", true}},
                         ReplyGateway(502, "Bad Gateway", kNoAnswer + "EOF"),
                         {OriginGet("a.test", "/a")}},
        // RFC 9110 9.2.2: a request that is not idempotent is never sent again
        // on the proxy's own account.
        AnswerFailedCase{"PostOnAKeptConnectionIsNotSentTwice",
                         Get("a.test", "/warm") + "POST http://a.test/charge HTTP/1.1\r\nHost: a.test\r\n"
                                                  "Content-Length: 0\r\n\r\n",
                         {{kOk}, {"", true}, {kOk}},
                         kOk + ReplyGateway(502, "Bad Gateway", kNoAnswer + "EOF"),
                         {OriginGet("a.test", "/warm") +
                          "POST /charge HTTP/1.1\r\nHost: a.test\r\nContent-Length: 0\r\n\r\n"}},
        // A GET with a body is not sent twice either.
        AnswerFailedCase{"GetWithABodyOnAKeptConnectionIsNotSentTwice",
                         Get("a.test", "/warm") + "GET http://a.test/q HTTP/1.1\r\nHost: a.test\r\n"
                                                  "Content-Length: 2\r\n\r\nhi",
                         {{kOk}, {"", true}, {kOk}},
                         kOk + ReplyGateway(502, "Bad Gateway", kNoAnswer + "EOF"),
                         {OriginGet("a.test", "/warm") +
                          "GET /q HTTP/1.1\r\nHost: a.test\r\nContent-Length: 2\r\n\r\nhi"}}),
    [](const ::testing::TestParamInfo<AnswerFailedCase>& info) { return std::string(info.param.name); });

// A destination that does not answer in time gets the client the 504 reply;
// one whose answer stalls after its head ends both connections, and the
// client keeps what it got.
TEST_F(PlainHttpTest, SilentOrStalledDestinationsRunOutOfTime) {
  HttpOrigin origin({{""}, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}});
  Node node(origin.Port());
  const int port = ListeningPort(PortsWith({.answer = {300ms, 300ms}}));
  Table().Bind(port, LineOn(node.Port()));

  Client silent(port);
  ASSERT_TRUE(silent.Send(Get("a.test", "/silent") + Get("b.test", "/never")));
  EXPECT_EQ(silent.ReadAll(), ReplyGateway(504, "Gateway Timeout", "the destination sent no answer in time"));
  EXPECT_TRUE(silent.SawEof());
  EXPECT_EQ(origin.Finished(0), OriginGet("a.test", "/silent"));

  Client stalled(port);
  ASSERT_TRUE(stalled.Send(Get("a.test", "/stalled")));
  EXPECT_EQ(stalled.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
  EXPECT_TRUE(stalled.Ended());
  EXPECT_EQ(origin.Finished(1), OriginGet("a.test", "/stalled"));
  EXPECT_FALSE(node.Record(2, 0ms));  // b.test was never dialled
}

// While an answer is awaited the client is watched: one that resets its
// connection ends the upstream one at once; one that only ends its sending
// side still gets its answer, and then the connection ends.
TEST_F(PlainHttpTest, ClientThatLeavesWhileAnAnswerIsAwaited) {
  HttpOrigin origin({{""}, {""}, {"", false, kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  // Without a body, and after one: the watch begins once the request is up.
  const std::vector<std::string> requests = {Get("a.test", "/slow"), kPost5};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Client reset(port);
    ASSERT_TRUE(reset.Send(requests[i]));
    ASSERT_TRUE(node.Record(i));
    std::this_thread::sleep_for(100ms);
    reset.Reset();
    EXPECT_TRUE(origin.Finished(i, 1s)) << i;
  }

  Client halfClosed(port);
  ASSERT_TRUE(halfClosed.Send(Get("a.test", "/later")));
  halfClosed.ShutdownWrite();
  EXPECT_EQ(halfClosed.ReadAll(), kOk);
  EXPECT_TRUE(halfClosed.SawEof());
  EXPECT_EQ(origin.Finished(2), OriginGet("a.test", "/later"));
}

// The destination answers at once, more than the client reads, and then
// breaks the upload with a reset: the answer's bytes still on their way to
// the client are those bytes, whole, and nothing else follows them.
TEST_F(PlainHttpTest, UploadBrokenWhileTheAnswerWaitsForASlowClient) {
  const std::size_t kSent = 4 * 1024 * 1024;  // more than the sockets between hold
  const auto pattern = [](std::size_t i) { return static_cast<char>('a' + i % 26); };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(4 * kSent) + "\r\n\r\n";

  // The destination reads the request head only, writes what it can of its
  // answer within a moment, and resets.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  std::atomic<std::size_t> written{0};
  std::atomic<bool> reset{false};
  std::thread origin([&] {
    const int s = ::accept(listener, nullptr, nullptr);
    std::string seen;
    char buf[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = head;
    for (std::size_t i = 0; i < kSent; ++i) answer += pattern(i);
    const timeval brief{0, 300'000};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
    std::size_t at = 0;
    for (;;) {
      const ssize_t n = ::send(s, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    written = at;
    const linger now{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(s);
    reset = true;
  });
  Node node(ntohs(a.sin_port));
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client client(Client::Unconnected{}, 20s);
  const int small = 32 * 1024;  // so that the answer soon waits for the client
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("POST http://a.test/upload HTTP/1.1\r\nHost: a.test\r\nContent-Length: 67108864\r\n\r\n"));
  // The body goes on until the reset breaks it; the client reads nothing meanwhile.
  const std::string chunk(64 * 1024, 'u');
  const timeval brief{0, 100'000};
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
  for (int i = 0; i < 200 && !reset; ++i) ::send(client.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
  origin.join();
  ::close(listener);
  std::this_thread::sleep_for(300ms);

  const std::string got = client.ReadAll();
  ASSERT_GE(got.size(), head.size());
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_LE(got.size(), written.load());
  std::size_t wrong = 0;
  for (std::size_t i = head.size(); i < got.size(); ++i) wrong += got[i] != pattern(i - head.size());
  EXPECT_EQ(wrong, 0u) << "of " << got.size() - head.size() << " answer bytes";
  EXPECT_TRUE(client.Ended());
}

// A kept connection that drops a request unanswered, when the destination
// then refuses the fresh connection: the client gets the refusal while its
// connection is watched, and the port goes on serving.
TEST_F(PlainHttpTest, RefusedRedialWhileTheClientIsWatched) {
  // One connection: the first request is answered, the second makes the
  // destination close that connection and stop listening.
  asio::io_context io;  // blocking calls only
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int originPort = acceptor.local_endpoint().port();
  std::thread origin([&] {
    boost::system::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    std::string got;
    std::array<char, 4096> buf;
    for (int heads = 0; heads < 2 && !ec;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      got.append(buf.data(), n);
      if (got.find("\r\n\r\n") != std::string::npos) {
        got.erase(0, got.find("\r\n\r\n") + 4);
        if (++heads == 1) asio::write(s, asio::buffer(kOk), ec);
      }
    }
    acceptor.close(ec);
    s.close(ec);
  });
  Node node(originPort);
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send(Get("a.test", "/1")));
  ASSERT_EQ(c.Read(kOk.size()), kOk);
  ASSERT_TRUE(c.Send(Get("a.test", "/2")));
  const std::string refused = c.ReadAll();
  origin.join();
  EXPECT_EQ(refused.substr(0, 23), "HTTP/1.1 403 Forbidden ") << refused;
  EXPECT_NE(refused.find("a.test:80"), std::string::npos) << refused;
  // The port still serves.
  HttpOrigin next({{kOk}});
  Node nextNode(next.Port());
  Table().Bind(port, LineOn(nextNode.Port()));
  Client again(port);
  ASSERT_TRUE(again.Send(Get("a.test", "/3")));
  EXPECT_EQ(again.Read(kOk.size()), kOk);
}

// A chunked request body whose framing breaks after the head went on ends
// both connections, and the client hears why.
TEST_F(PlainHttpTest, BrokenChunkAfterTheHeadGetsTheErrorReply) {
  HttpOrigin origin({{""}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  const std::string head = "POST http://a.test/up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(c.Send(head + "5\r\nhello\r\n"));
  ASSERT_TRUE(node.Record(0));
  ASSERT_TRUE(c.Send("zz\r\n"));
  EXPECT_EQ(c.ReadAll(), Reply403(kRequestError + "malformed request: bad chunk"));
  EXPECT_EQ(origin.Finished(0), "POST /up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("5\r\nhello"));
}

// A safe request without a body that a kept connection dropped unanswered is
// sent once more on a fresh connection, unseen by the client.
TEST_F(PlainHttpTest, SafeRequestOnADroppedKeptConnectionIsSentAgain) {
  HttpOrigin origin({{kOk}, {"", true}, {kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send(Get("a.test", "/warm") + Get("a.test", "/again")));
  EXPECT_EQ(c.Read(2 * kOk.size()), kOk + kOk);
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(origin.Finished(0), OriginGet("a.test", "/warm") + OriginGet("a.test", "/again"));
  EXPECT_EQ(origin.Finished(1), OriginGet("a.test", "/again"));
}

// Bytes a destination sends after a complete answer belong to no request: the
// connection is not used again, and the next request goes on a fresh one.
TEST_F(PlainHttpTest, StrayBytesAfterAnAnswerNeverReachTheNextRequest) {
  HttpOrigin origin({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, "HTTP/1.1 200 OK\r\n\r\nSTALE!"}, {kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send("HEAD http://a.test/h HTTP/1.1\r\nHost: a.test\r\n\r\n"));
  EXPECT_EQ(c.Read(38), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.Send(Get("a.test", "/next")));
  EXPECT_EQ(c.Read(kOk.size()), kOk);
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(origin.Connections(), 2u);
  EXPECT_EQ(origin.Finished(1), OriginGet("a.test", "/next"));
}

// Methods are case-sensitive: "head" is not HEAD, and its answer's body is
// passed on.
TEST_F(PlainHttpTest, LowerCaseHeadIsNotHead) {
  HttpOrigin origin({{kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send("head http://a.test/h HTTP/1.1\r\nHost: a.test\r\n\r\n"));
  EXPECT_EQ(c.Read(kOk.size()), kOk);
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
}

// A client that waits for 100 Continue before it sends its body gets it
// through the proxy, then the answer.
TEST_F(PlainHttpTest, ExpectContinueReachesTheClientBeforeItsBody) {
  HttpOrigin origin({{kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send("PUT http://a.test/f HTTP/1.1\r\nHost: a.test\r\nExpect: 100-continue\r\n"
                     "Content-Length: 4\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(c.Read(interim.size()), interim);
  ASSERT_TRUE(c.Send("data"));
  EXPECT_EQ(c.Read(kOk.size()), kOk);
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(origin.Finished(0), "PUT /f HTTP/1.1\r\nHost: a.test\r\nExpect: 100-continue\r\n"
                                "Content-Length: 4\r\n\r\ndata");
}

// After 101 Switching Protocols both directions are a raw tunnel, bytes sent
// behind the request included.
TEST_F(PlainHttpTest, UpgradeTurnsTheConnectionIntoATunnel) {
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  HttpOrigin origin({{switching}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  const std::string upgrade = Get("a.test", "/ws", "Connection: Upgrade\r\nUpgrade: echo\r\n");
  ASSERT_TRUE(c.Send(upgrade));
  // Both sides hear the proxy's own Connection field, and the Upgrade field
  // passes because the connection becomes a tunnel.
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: upgrade\r\n\r\n";
  ASSERT_EQ(c.Read(switched.size()), switched);
  const std::string raw = "GET http://not-a-request/ HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(c.Send(raw));
  EXPECT_EQ(c.Read(raw.size()), raw);
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(origin.Finished(0), OriginGet("a.test", "/ws", "Upgrade: echo\r\nConnection: upgrade\r\n") + raw);
  EXPECT_FALSE(node.Record(1, 0ms));  // one destination only
}

// A kept connection that the destination closed while the client was idle is
// replaced for a request that was sent whole, unseen by the client.
TEST_F(PlainHttpTest, KeptConnectionClosedByTheDestinationIsReplaced) {
  HttpOrigin origin({{kOk, true}, {kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  // The first answer keeps the connection alive in its head, and then the
  // destination closes anyway.
  ASSERT_TRUE(c.Send(Get("a.test", "/1")));
  ASSERT_EQ(c.Read(kOk.size()), kOk);
  ASSERT_TRUE(origin.Finished(0));
  ASSERT_TRUE(c.Send(Get("a.test", "/2")));
  EXPECT_EQ(c.Read(kOk.size()), kOk);
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(origin.Finished(1), OriginGet("a.test", "/2"));
}

// Heads of up to 64 KiB are taken whole; a larger one is refused and nothing
// is dialled.
TEST_F(PlainHttpTest, HeadSizeLimit) {
  HttpOrigin origin({{kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  const std::string start = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Pad: ";
  const std::size_t pad = http::kMaxHeadSize - start.size() - 4;  // "\r\n\r\n" ends the head
  {
    Client c(port);
    ASSERT_TRUE(c.Send(start + std::string(pad, 'p') + "\r\n\r\n"));
    EXPECT_EQ(c.Read(kOk.size()), kOk);
  }
  Client c(port);
  ASSERT_TRUE(c.Send(start + std::string(pad + 1, 'p') + "\r\n\r\n"));
  EXPECT_EQ(c.ReadAll(), Reply403("http.NewHTTPRequest:request head larger than 65536 bytes"));
  EXPECT_FALSE(node.Record(1, 0ms));
}

struct RefusedCase {
  const char* name;
  std::string sent;
  std::string reply;  // "{node}" stands for the node's port
  std::size_t dials = 0;  // requests before the refused one that were served
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedRequestTest : public ForwardTest, public ::testing::WithParamInterface<RefusedCase> {};

// Requests whose framing or destination cannot be trusted get the error reply
// and reach no node.
TEST_P(RefusedRequestTest, ErrorReplyAndNothingDialled) {
  const RefusedCase& rc = GetParam();
  HttpOrigin origin({{kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send(Replace(rc.sent, "{port}", std::to_string(port))));
  EXPECT_EQ(c.ReadAll(), Replace(rc.reply, "{node}", std::to_string(node.Port())));
  if (rc.dials > 0) {
    EXPECT_TRUE(node.Record(rc.dials - 1));
  }
  EXPECT_FALSE(node.Record(rc.dials, 200ms));
}

const std::string kWebPageRefused =
    "Refused a web page's request (Origin or Sec-Fetch- header) that names no destination: "
    "this port is a proxy, not a web server";
const std::string kSchemeRefused =
    "Refused a request whose target is not http: this port does not originate TLS or any other scheme; "
    "use CONNECT for https";
const std::string kReboundRefused =
    "Refused a request that names this port itself as its destination (a web page on a rebound name): "
    "this port is a proxy, not a web server";

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedRequestTest,
    ::testing::Values(
        RefusedCase{"DifferingContentLengths",
                    "POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                    Reply403(kRequestError + "request body framing: differing Content-Length values")},
        RefusedCase{"ContentLengthAndChunked",
                    "POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    Reply403(kRequestError +
                             "request body framing: Transfer-Encoding together with Content-Length, or given twice")},
        RefusedCase{"ChunkedAndContentLength",
                    "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
                    Reply403(kRequestError +
                             "request body framing: bad Content-Length, or Content-Length together with "
                             "Transfer-Encoding")},
        RefusedCase{"TransferEncodingNotEndingInChunked",
                    "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
                    Reply403(kRequestError + "request body framing: Transfer-Encoding does not end in chunked")},
        RefusedCase{"SpaceBeforeTheColon", "GET http://a.test/ HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc",
                    Reply403(kRequestError + "malformed request: bad field")},
        RefusedCase{"BareLineFeeds", "GET http://a.test/ HTTP/1.1\nHost: a.test\n\n",
                    Reply403(kRequestError + "malformed request: bad version")},
        RefusedCase{"WebPageRequestWithOrigin",
                    "POST /steal HTTP/1.1\r\nHost: rebind.example:8000\r\nOrigin: http://rebind.example:8000\r\n"
                    "Content-Length: 0\r\n\r\n",
                    Reply403(kWebPageRefused)},
        RefusedCase{"WebPageNavigation",
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nsec-fetch-mode: navigate\r\n\r\n",
                    Reply403(kWebPageRefused)},
        RefusedCase{"WebPageRequestAfterAProxiedOne",
                    Get("a.test", "/") + "GET /steal HTTP/1.1\r\nHost: a.test\r\nSec-Fetch-Site: same-origin\r\n\r\n",
                    kOk + Reply403(kWebPageRefused), 1},
        // RFC 9112 5.2, 3.2 and 6.1.
        RefusedCase{"ChunkSizeBeyond64Bits",
                    "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "00010000000000000000\r\n",
                    Reply403(kRequestError + "request body framing: a chunk size beyond 64 bits")},
        RefusedCase{"ObsoleteLineFolding",
                    "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
                    Reply403(kRequestError +
                             "request head: a field line continued on the next (obsolete line folding)")},
        RefusedCase{"TwoHosts", "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n",
                    Reply403(kRequestError + "request head: more than one Host field")},
        RefusedCase{"NoHostInHttp11", "GET http://a.test/ HTTP/1.1\r\nAccept: */*\r\n\r\n",
                    Reply403(kRequestError + "request head: an HTTP/1.1 request without a Host field")},
        RefusedCase{"TransferEncodingInHttp10",
                    "POST http://a.test/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    Reply403(kRequestError + "request body framing: Transfer-Encoding in an HTTP/1.0 request")},
        RefusedCase{"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\nHost: a.test\r\n\r\n",
                    Reply403(kRequestError + "request names no destination (an empty host, as in OPTIONS *)")},
        RefusedCase{"EmptyHost", "GET /x HTTP/1.1\r\nHost: \r\n\r\n",
                    Reply403(kRequestError + "request names no destination (an empty host, as in OPTIONS *)")},
        RefusedCase{"HttpsTarget", "GET https://a.test/secret HTTP/1.1\r\nHost: a.test\r\nAuthorization: x\r\n\r\n",
                    Reply403(kSchemeRefused)},
        RefusedCase{"FtpTarget", "GET ftp://a.test/f HTTP/1.1\r\nHost: a.test\r\n\r\n", Reply403(kSchemeRefused)},
        // "{port}" stands for the listener's own port.
        RefusedCase{"ReboundPageWithoutFetchMetadata", "GET /steal HTTP/1.1\r\nHost: attacker.test:{port}\r\n\r\n",
                    Reply403(kReboundRefused)},
        RefusedCase{"ZeroPort", "GET http://a.test:0/ HTTP/1.1\r\nHost: a.test:0\r\n\r\n",
                    Reply403("NET:ERROR:socks connect tcp: port number out of range 0")},
        RefusedCase{"PortAbove65535", "GET http://a.test:65536/ HTTP/1.1\r\nHost: a.test:65536\r\n\r\n",
                    Reply403("NET:ERROR:socks connect tcp: port number out of range 65536")},
        RefusedCase{"WrappingPortInConnect", "CONNECT 127.0.0.1:18446744073709551696 HTTP/1.1\r\n\r\n",
                    Reply403("NET:ERROR:socks connect tcp: parsing port \"18446744073709551696\": "
                                            "value out of range")}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Descriptors this process has open now.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct MalformedCase {
  const char* name;
  std::string sent;  // then the client ends its side
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedInputTest : public ForwardTest, public ::testing::WithParamInterface<MalformedCase> {};

// Malformed heads and bodies end in an error reply or a close, never in a hang,
// and leave no descriptor behind.
TEST_P(MalformedInputTest, ErrorReplyOrCloseAndNothingLeft) {
  const MalformedCase& mc = GetParam();
  HttpOrigin origin({{kOk}, {kOk}});
  Node node(origin.Port());
  const int port = ListeningPort();
  Table().Bind(port, LineOn(node.Port()));
  const int before = OpenDescriptors();
  {
    Client c(port);
    ASSERT_TRUE(c.Send(mc.sent));
    c.ShutdownWrite();
    const std::string got = c.ReadAll();
    EXPECT_TRUE(c.Ended()) << "no close within the time limit";
    // Whatever was answered before the fault, the fault itself gets the error reply or nothing.
    std::string rest = got;
    while (rest.starts_with(kOk)) rest.erase(0, kOk.size());
    EXPECT_TRUE(rest.empty() || rest.starts_with("HTTP/1.1 403 Forbidden \n")) << got;
  }
  int now = OpenDescriptors();
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(20ms);
    now = OpenDescriptors();
  }
  EXPECT_LE(now, before);
}

const std::string kChunkedHead = "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Inputs, MalformedInputTest,
    ::testing::Values(
        MalformedCase{"TruncatedChunk", kChunkedHead + "5\r\nab"},
        MalformedCase{"TruncatedChunkSize", kChunkedHead + "5"},
        MalformedCase{"ChunkSizeNotHex", kChunkedHead + "zz\r\nab\r\n0\r\n\r\n"},
        MalformedCase{"ChunkSizeBeyond64Bits", kChunkedHead + "1ffffffffffffffff\r\nab\r\n"},
        MalformedCase{"ChunkWithoutItsLineEnd", kChunkedHead + "2\r\nabXY0\r\n\r\n"},
        MalformedCase{"ContentLengthBeyond64Bits",
                      "POST http://a.test/ HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nab"},
        MalformedCase{"NegativeContentLength", "POST http://a.test/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        MalformedCase{"LargestContentLengthThenTheEnd",
                      "POST http://a.test/ HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc"},
        MalformedCase{"NulInTheTarget", std::string("GET http://a.test/\0x HTTP/1.1\r\n\r\n", 33)},
        MalformedCase{"NulInAFieldValue", std::string("GET http://a.test/ HTTP/1.1\r\nX: a\0b\r\n\r\n", 39)},
        MalformedCase{"NulBytesOnly", std::string(64, '\0')},
        MalformedCase{"HeadCutShort", "GET http://a.test/ HTTP/1.1\r\nHost: a.te"},
        MalformedCase{"GarbageAfterAGoodRequest", Get("a.test", "/") + "\x01\x02\x03garbage\r\n\r\n"},
        MalformedCase{"VersionMissing", "GET http://a.test/\r\n\r\n"},
        MalformedCase{"ControlCharacterInTheMethod", "GE\x7fT http://a.test/ HTTP/1.1\r\n\r\n"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vireo::port
