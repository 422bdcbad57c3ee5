// Tests of the control API's HTTP server and its guards.
#include "control/server.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>

namespace vireo::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using Reply = http::response<http::string_body>;

// A raw HTTP client on loopback: sends bytes as given, reads one response at a
// time. Every operation is bounded by a deadline, so no test can hang.
class Client {
 public:
  // Connects before returning, so a server that refuses the connection fails the test here with an
  // exception. The coroutine receives its data as parameters, which are kept in its own frame, and
  // so relies on nothing held by the lambda object.
  explicit Client(std::uint16_t port) {
    Run([](Client* self, std::uint16_t p) -> asio::awaitable<void> {
      // The deadline of a tcp_stream stays in force for later operations until it is set again, so
      // every method that touches the stream sets a fresh one first. Otherwise a pause between two
      // requests would eat into the time of the second.
      self->stream_.expires_after(5s);
      co_await self->stream_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), p),
                                           asio::use_awaitable);
    }(this, port));
  }

  // Copies the view into a string owned by the coroutine, because the buffer given to async_write
  // must stay valid until the last byte is written.
  void Send(std::string_view raw) {
    Run([](Client* self, std::string bytes) -> asio::awaitable<void> {
      self->stream_.expires_after(5s);
      co_await asio::async_write(self->stream_, asio::buffer(bytes), asio::use_awaitable);
    }(this, std::string(raw)));
  }

  // The next response; `head` when it answers a HEAD request (no body).
  Reply Read(bool head = false) {
    return Run([](Client* self, bool noBody) -> asio::awaitable<Reply> {
      http::response_parser<http::string_body> parser;
      // Without the skip, the parser would take the announced Content-Length of a HEAD answer at
      // its word and wait for body bytes that never come, until the deadline fails the read.
      parser.skip(noBody);
      self->stream_.expires_after(5s);
      // Bytes that arrive beyond this response stay in buffer_ and are the start of what the next
      // Read parses.
      co_await http::async_read(self->stream_, self->buffer_, parser, asio::use_awaitable);
      co_return parser.release();
    }(this, head));
  }

  Reply Fetch(std::string_view raw) {
    Send(raw);
    return Read();
  }

  // True when the server ends the connection within `limit` without sending
  // anything more.
  bool ClosedByServer(std::chrono::milliseconds limit) {
    return Run([](Client* self, std::chrono::milliseconds wait) -> asio::awaitable<bool> {
      char byte;
      self->stream_.expires_after(wait);
      // as_tuple delivers the error as a value instead of throwing it, since the end of the stream
      // is the expected outcome here.
      auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(&byte, 1),
                                                            asio::as_tuple(asio::use_awaitable));
      // Three outcomes: a byte arrived, so ec is clear and the result is false; the wait ran out,
      // which is an error but not a close, so again false; end of stream or a reset gives true.
      co_return ec && ec != beast::error::timeout;
    }(this, limit));
  }

 private:
  // Drives one coroutine to its end on the calling thread, which makes the asynchronous stream
  // look blocking to the tests. The context has no thread of its own, so nothing progresses
  // between calls.
  template <class T>
  T Run(asio::awaitable<T> work) {
    // run_for leaves the context stopped once it runs out of work. Without the restart, the second
    // operation of a client would return at once with nothing done.
    ioc_.restart();
    auto result = asio::co_spawn(ioc_, std::move(work), asio::use_future);
    // Returns as soon as the work is finished. The 10 s are a second net above the stream
    // deadlines, which are 5 s or less in these tests.
    ioc_.run_for(10s);
    if (result.wait_for(0s) != std::future_status::ready) throw std::runtime_error("client stuck");
    // Rethrows whatever ended the coroutine, so a failed connect, write or read surfaces as an
    // exception in the test that made the call.
    return result.get();
  }

  // Must stay declared ahead of stream_, which is built on it and has to be destroyed before it.
  asio::io_context ioc_;
  beast::tcp_stream stream_{ioc_};
  beast::flat_buffer buffer_;
};

// An absent field reads as an empty string, so an expected "" in the tables below means that the
// reply does not carry the field.
std::string Header(const Reply& reply, http::field field) { return std::string(reply[field]); }

// Holds a server that is built but not yet listening when the test body starts. A test may add
// routes or replace the server with MakeServer, then calls Launch, which runs it on a thread of
// its own.
class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeServer({}); }

  // The thread is not joinable if the test never launched or has already joined it, and then there
  // is nothing to stop. Otherwise Stop must come before join, since ListenAndServe holds the
  // thread while it serves, and destroying a joinable std::thread would end the whole process.
  void TearDown() override {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }

  // Replaces any earlier server together with its routes, so it has to be called before Launch and
  // before a test adds routes of its own.
  void MakeServer(ApiServerOptions options) {
    server_ = std::make_unique<ApiServer>(options);
    server_->Get("/api/get_ip", [this](const QueryParams& q) -> asio::awaitable<std::string> {
      // Runs on the server's thread while the test thread reads the count, hence the atomic. The
      // tests use it to prove that a refused request never got as far as the handler.
      ++calls_;
      co_return "get_ip port=" + q.GetOr("port", "-");
    });
  }

  void Launch() {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The real
    // number comes back through WaitListening.
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(0); });
    port_ = server_->WaitListening(5s);
    // WaitListening gives 0 when there is no listening port to report, and the text of the
    // server's error then explains the failure.
    ASSERT_NE(port_, 0) << result_.Text();
  }

  std::unique_ptr<ApiServer> server_;
  std::thread thread_;
  // Written by the server thread when ListenAndServe returns, so its final value is there once
  // thread_ has been joined.
  base::Error result_;
  std::uint16_t port_ = 0;
  std::atomic<int> calls_{0};
};

TEST_F(ApiServerTest, RoutesOnlyExactGetAndRedirectsTrailingSlash) {
  Launch();
  struct Case {
    std::string requestLine;
    unsigned status;
    std::string body;
    std::string contentType;
    std::string location;
  };
  const std::string found = "text/plain; charset=utf-8";
  const std::string missing = "404 page not found";
  // The path is decoded before it is matched, so get%5Fip finds get_ip, but letter case counts.
  // Just one trailing slash is redirected, and only for GET: two slashes or a POST get the plain
  // 404. The redirect repeats the query byte for byte, so new%20york+x must come back in Location
  // neither decoded nor encoded again.
  const Case cases[] = {
      {"GET /api/get_ip?port=30000", 200, "get_ip port=30000", found, ""},
      {"GET /api/get%5Fip", 200, "get_ip port=-", found, ""},
      {"POST /api/get_ip", 404, missing, "text/plain", ""},
      {"DELETE /api/get_ip?port=1", 404, missing, "text/plain", ""},
      {"GET /api/nope", 404, missing, "text/plain", ""},
      {"GET /API/GET_IP", 404, missing, "text/plain", ""},
      {"GET /", 404, missing, "text/plain", ""},
      {"GET /api/get_ip//", 404, missing, "text/plain", ""},
      {"POST /api/get_ip/", 404, missing, "text/plain", ""},
      {"GET /api/get_ip/", 301, "", "", "/api/get_ip"},
      {"GET /api/get_ip/?port=30000&num=2&city=new%20york+x", 301, "", "",
       "/api/get_ip?port=30000&num=2&city=new%20york+x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requestLine);
    // A fresh connection for each row keeps one row's outcome from affecting the next.
    Client client(port_);
    const Reply reply = client.Fetch(c.requestLine + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.result_int(), c.status);
    EXPECT_EQ(reply.body(), c.body);
    EXPECT_EQ(Header(reply, http::field::content_type), c.contentType);
    EXPECT_EQ(Header(reply, http::field::location), c.location);
  }
  EXPECT_EQ(calls_, 2);  // only the two answered by the handler reached it
}

TEST_F(ApiServerTest, ReplyRoutesNameTheirTypeAndFieldsBehindTheSameGuard) {
  // The handler names its own content type and extra fields. In the table below, the policy is
  // expected only on the 200 reply, because redirects, refusals and 404s are not made by the
  // handler.
  server_->GetReply("/page", [](const QueryParams& q) -> asio::awaitable<RouteReply> {
    co_return RouteReply{"<p>" + q.GetOr("x", "-") + "</p>", "text/html; charset=utf-8",
                         {{"Content-Security-Policy", "default-src 'none'"}, {"X-Extra", "1"}}};
  });
  Launch();
  struct Case {
    std::string request;
    unsigned status;
    std::string body, contentType, policy, location;
  } const cases[] = {
      {"GET /page?x=1 HTTP/1.1\r\nHost: localhost\r\n", 200, "<p>1</p>", "text/html; charset=utf-8",
       "default-src 'none'", ""},
      {"GET /page/?x=2 HTTP/1.1\r\nHost: localhost\r\n", 301, "", "", "", "/page?x=2"},
      {"GET /page HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n", 403, "Forbidden",
       "text/plain; charset=utf-8", "", ""},
      {"GET /page HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\n", 403, "Forbidden",
       "text/plain; charset=utf-8", "", ""},
      {"GET /page HTTP/1.1\r\nHost: evil.example\r\n", 403, "Forbidden", "text/plain; charset=utf-8", "", ""},
      {"POST /page HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n", 404, "404 page not found",
       "text/plain", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The rows end after their last field, and the blank line added here closes the header. The
    // temporary client lives until the reply has been returned by value.
    const Reply reply = Client(port_).Fetch(c.request + "\r\n");
    EXPECT_EQ(reply.result_int(), c.status);
    EXPECT_EQ(reply.body(), c.body);
    EXPECT_EQ(Header(reply, http::field::content_type), c.contentType);
    EXPECT_EQ(std::string(reply["Content-Security-Policy"]), c.policy);
    EXPECT_EQ(Header(reply, http::field::location), c.location);
  }
  // The fields come once each, beside the server's own.
  const Reply reply = Client(port_).Fetch("GET /page HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Repeated fields are counted separately, so a field sent twice would raise the number even
  // though looking it up by name would still succeed.
  EXPECT_EQ(std::distance(reply.begin(), reply.end()), 4);  // Content-Type, Content-Length and the two
  EXPECT_EQ(reply["X-Extra"], "1");
}

TEST_F(ApiServerTest, KeepsConnectionAliveAndIgnoresBodies) {
  Launch();
  Client client(port_);
  // The body of a refused request is consumed, so the next request on the
  // connection is read from the right place.
  Reply reply = client.Fetch("POST /api/get_ip HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nport=4444");
  EXPECT_EQ(reply.result_int(), 404u);
  // The body says port=6 but the query says port=5, and the query must win: a body is read off the
  // connection and never mixed into the parameters.
  reply = client.Fetch(
      "GET /api/get_ip?port=5 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nport=6");
  EXPECT_EQ(reply.body(), "get_ip port=5");
  // The same with a chunked body: one chunk of 6 bytes, port=8, then the zero chunk that ends it.
  // If any of this were left unread, it would be taken for the start of the next request line.
  reply = client.Fetch(
      "GET /api/get_ip?port=7 HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\nport=8\r\n0\r\n\r\n");
  EXPECT_EQ(reply.body(), "get_ip port=7");
  // A HEAD answer carries no body even though its length is announced.
  client.Send("HEAD /api/get_ip HTTP/1.1\r\nHost: localhost\r\n\r\n");
  reply = client.Read(/*head=*/true);
  // HEAD is not treated as a GET without a body: the route exists, and the answer is still 404.
  EXPECT_EQ(reply.result_int(), 404u);
  // The length of "404 page not found", the body that a GET would have received.
  EXPECT_EQ(Header(reply, http::field::content_length), "18");
  // This also checks the HEAD answer before it: had its 18 body bytes been sent after all, they
  // would be parsed here as the start of this response and the read would fail.
  reply = client.Fetch("GET /api/get_ip?port=9 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.body(), "get_ip port=9");
  EXPECT_FALSE(reply.keep_alive());
  EXPECT_TRUE(client.ClosedByServer(2s));
}

TEST(QueryParams, DecodesAndPicksFirstValue) {
  struct Case {
    std::string query;
    std::string name;
    // nullopt means that no usable pair has the name, while an empty string means that the name is
    // there without a value.
    std::optional<std::string> value;
  };
  // Pairs are split before they are decoded, and at the first equals sign: a%20b=c%3Dd=e gives the
  // name "a b" and the value "c=d=e". A plus becomes a space, whereas %2B stays a literal plus.
  // The first pair that decodes wins, so num=%zz&num=4 yields 4. The expected value with the zero
  // byte needs its explicit length, or the string would end before it begins.
  const Case cases[] = {
      {"num=1&num=2", "num", "1"},
      {"num=&num=2", "num", ""},
      {"num&port=1", "num", ""},
      {"port=1", "num", std::nullopt},
      {"", "num", std::nullopt},
      {"city=new+york%2B%41%c3%a9", "city", "new york+A\xc3\xa9"},
      {"a%20b=c%3Dd=e", "a b", "c=d=e"},
      {"&&num=3&", "num", "3"},
      {"num=%zz&num=%4&num=%2", "num", std::nullopt},  // broken escapes drop the pair
      {"num=%zz&num=4", "num", "4"},
      {"num=%&num=5%&num=%%41", "num", std::nullopt},  // a percent sign at or near the end
      {"Num=1", "num", std::nullopt},
      {"x=%00y", "x", std::string("\0y", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryParams::Parse(c.query).Get(c.name), c.value);
  }
  // The fallback stands in for an absent name only: a parameter that is present but empty keeps
  // its empty value.
  const QueryParams q = QueryParams::Parse("present=&port=30000");
  EXPECT_EQ(q.GetOr("present", "fallback"), "");
  EXPECT_EQ(q.GetOr("absent", "fallback"), "fallback");
  EXPECT_EQ(q.GetOr("port", "8008"), "30000");
}

// Handlers run on the I/O thread and suspend while they wait: slow ones run
// side by side, and a quick route answers at once meanwhile.
TEST_F(ApiServerTest, SlowHandlersHoldUpNoOtherRequest) {
  std::vector<std::thread::id> handlerThreads;  // touched on the I/O thread only
  server_->Get("/slow", [&](const QueryParams&) -> asio::awaitable<std::string> {
    handlerThreads.push_back(std::this_thread::get_id());
    // The timer runs on the coroutine's own executor, so waiting suspends the handler and frees
    // the I/O thread. A blocking sleep here would hold up the other requests too.
    asio::steady_timer wait(co_await asio::this_coro::executor, 800ms);
    co_await wait.async_wait(asio::use_awaitable);
    co_return std::string("done");
  });
  Launch();
  const auto start = std::chrono::steady_clock::now();
  // Sized before the threads start and never resized, so each caller can write its own element
  // without a lock.
  std::vector<std::string> bodies(12);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    callers.emplace_back([this, &bodies, i] {
      Client client(port_);
      bodies[i] = client.Fetch("GET /slow HTTP/1.1\r\n\r\n").body();
    });
  }
  std::this_thread::sleep_for(200ms);  // every slow call is waiting now
  const auto quickStart = std::chrono::steady_clock::now();
  EXPECT_EQ(Client(port_).Fetch("GET /api/get_ip?port=7 HTTP/1.1\r\n\r\n").body(), "get_ip port=7");
  const auto quick = std::chrono::steady_clock::now() - quickStart;
  for (std::thread& t : callers) t.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(bodies, std::vector<std::string>(bodies.size(), "done"));
  // The slow calls started about 200 ms earlier and last 800 ms, so some 600 ms of them remain. An
  // answer that had to wait for them could not arrive within 400 ms.
  EXPECT_LT(quick, 400ms);
  EXPECT_LT(elapsed, 2000ms);  // one after the other would take 9.6 s
  ASSERT_EQ(handlerThreads.size(), bodies.size());
  // thread_ is the thread that runs ListenAndServe, so equality shows that no handler was moved to
  // another thread.
  for (const std::thread::id& id : handlerThreads) EXPECT_EQ(id, thread_.get_id());
}

// At its limit of connections the server closes the one that has waited
// longest for a request to make room for a newcomer; only when every
// connection is busy does the newcomer get 503 and the close.
TEST_F(ApiServerTest, FullServerMakesRoomOrAnswers503) {
  // Discards the server from SetUp, so the /slow route has to be added after this line.
  MakeServer({.maxConnections = 2});
  server_->Get("/slow", [](const QueryParams&) -> asio::awaitable<std::string> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
    co_await wait.async_wait(asio::use_awaitable);
    co_return std::string("done");
  });
  Launch();
  {
    Client silent(port_);
    // Gives the server time to accept the silent connection first, so that it is certainly the one
    // that has waited longest.
    std::this_thread::sleep_for(50ms);
    Client kept(port_);
    EXPECT_EQ(kept.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
    // The third connection at a limit of two. The silent one has to make way for it, while the
    // kept one, idle as well but for a shorter time, must still be served afterwards.
    Client newcomer(port_);
    EXPECT_EQ(newcomer.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
    EXPECT_TRUE(silent.ClosedByServer(3s));
    EXPECT_EQ(kept.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
  }
  std::this_thread::sleep_for(100ms);  // both places free again
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([this] { EXPECT_EQ(Client(port_).Fetch("GET /slow HTTP/1.1\r\n\r\n").body(), "done"); });
  }
  std::this_thread::sleep_for(300ms);  // both in their handlers
  // The slow handlers take 1 s and are about 300 ms in, which leaves some 700 ms in which both
  // places are busy and neither connection can be closed to make room.
  Client third(port_);
  const Reply refused = third.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused.body(), "Too many control connections; try again later");
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_TRUE(third.ClosedByServer(3s));
  // Each caller still expects "done", so refusing the third connection must not disturb the two
  // requests in progress.
  for (std::thread& t : busy) t.join();
}

// While more than half the places are taken, a kept-alive connection idle
// between requests is let go early.
TEST_F(ApiServerTest, CrowdedServerLetsIdleKeptConnectionsGo) {
  // With two places, one open connection is exactly half and does not count as crowded, whereas
  // two do. That is why the test opens both before it expects a close.
  MakeServer({.maxConnections = 2, .busyIdleTimeout = 200ms});
  Launch();
  Client first(port_);
  EXPECT_EQ(first.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
  Client second(port_);
  EXPECT_EQ(second.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
  // The second connection starts its idle wait with both places taken, so the 200 ms limit applies
  // to it. The 3 s are slack for a loaded machine.
  EXPECT_TRUE(second.ClosedByServer(3s));
}

TEST_F(ApiServerTest, FailingHandlerGets500AndServingGoesOn) {
  server_->Get("/boom", [](const QueryParams&) -> asio::awaitable<std::string> {
    // The co_return below is never reached, but it makes the lambda a coroutine. The exception
    // therefore comes out when the handler is awaited, not from the call that creates it.
    throw std::runtime_error("disk on fire");
    co_return std::string();
  });
  server_->Get("/odd", [](const QueryParams&) -> asio::awaitable<std::string> {
    // An int has no what() text, so this reaches the server as something other than a
    // std::exception and must be reported as "unknown exception".
    throw 42;
    co_return std::string();
  });
  Launch();
  Client client(port_);
  for (const std::string path : {"/boom", "/odd"}) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStderr();
    // The report has to be written before the answer is sent, because the capture of stderr ends
    // as soon as the reply has been read.
    const Reply reply = client.Fetch("GET " + path + "?port=1 HTTP/1.1\r\n\r\n");
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.result_int(), 500u);
    EXPECT_EQ(reply.body(), "");
    // A failing handler costs its request but not the connection, and both paths are fetched over
    // the same client to show it.
    EXPECT_TRUE(reply.keep_alive());
    EXPECT_THAT(report, HasSubstr(path));
    EXPECT_THAT(report, HasSubstr(path == "/boom" ? "disk on fire" : "unknown exception"));
    EXPECT_THAT(report, ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
    EXPECT_THAT(report, HasSubstr(" 1# "));  // at least two frames of the trace
  }
  // The same connection and a new one are both served afterwards.
  EXPECT_EQ(client.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
  EXPECT_EQ(Client(port_).Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
}

TEST_F(ApiServerTest, RefusesRequestsFromWebPages) {
  Launch();
  struct Case {
    // These are all the fields the request carries besides its first line, so most rows without a
    // Host show that an HTTP/1.1 request is not refused for lacking one.
    std::string fields;
    unsigned status;
  };
  const Case cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Host: 127.0.0.1:8008\r\nOrigin: http://127.0.0.1:8008\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"Sec-Fetch-Site: same-origin\r\n", 200},
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:8008\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"Host: localhost.evil.example\r\n", 403},
      {"Host: 128.0.0.1:8008\r\n", 403},
      {"Host: 127.0.0.256\r\n", 403},
      {"Host: 127.1\r\n", 403},
      {"Host: [::2]:8008\r\n", 403},
      {"Host: 127.0.0.1:8008x\r\n", 403},
      {"Host: \r\n", 403},
      {"Host: 127.0.0.1:8008\r\n", 200},
      {"Host: 127.9.8.7\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: LocalHost:8008\r\n", 200},
      {"Host: [::1]:8008\r\n", 200},
      {"Host: [::1]\r\n", 200},
      {"Referer: http://evil.example/page\r\n", 403},
      {"Referer: https://127.0.0.1.evil.example/\r\n", 403},
      {"Referer: http://user@evil.example/\r\n", 403},
      {"Referer: http://evil.example@/x\r\n", 403},
      {"Referer: /relative\r\n", 403},
      {"Referer: file:///tmp/page.html\r\n", 403},
      {"Referer: http://127.0.0.1:8008/ui\r\n", 200},
      {"Referer: http://localhost/ui?x#y\r\n", 200},
      {"Referer: https://[::1]:8008\r\n", 200},
  };
  int expectedCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Client client(port_);
    const Reply reply = client.Fetch("GET /api/get_ip HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(reply.result_int(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.body(), "Forbidden");
    }
    if (c.status == 200) ++expectedCalls;
    // Compared after every row, so a refused request that ran the handler anyway is pinned to the
    // row that caused it.
    EXPECT_EQ(calls_, expectedCalls);
  }
  // HTTP/1.0 without any Host field passes; a refusal precedes routing too.
  EXPECT_EQ(Client(port_).Fetch("GET /api/get_ip HTTP/1.0\r\n\r\n").result_int(), 200u);
  EXPECT_EQ(Client(port_).Fetch("GET /nope HTTP/1.1\r\nOrigin: x\r\n\r\n").result_int(), 403u);
}

TEST_F(ApiServerTest, DropsSilentAndSlowClients) {
  MakeServer({.requestTimeout = 200ms});
  Launch();
  // The first client sends nothing and the second stops in the middle of its header. Having sent
  // some bytes must not exempt a client from the limit.
  for (const std::string partial : {"", "GET /api/get_ip HTTP/1.1\r\nHost: loc"}) {
    SCOPED_TRACE(partial);
    Client client(port_);
    if (!partial.empty()) client.Send(partial);
    // This also demands silence: any byte of an error answer would make ClosedByServer return
    // false.
    EXPECT_TRUE(client.ClosedByServer(3s));
  }
  // An idle keep-alive connection ends the same way.
  Client client(port_);
  EXPECT_EQ(client.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
  EXPECT_TRUE(client.ClosedByServer(3s));
}

TEST_F(ApiServerTest, AnswersThenClosesWhatItWillNotRead) {
  Launch();
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
  };
  // The large body is refused for its announced length alone, as none of its 2000000 bytes is
  // sent, and 413 takes precedence over the 404 that a POST would get otherwise. The padding is 70
  // * 1024 = 71680 bytes long.
  const Case cases[] = {
      {"header too large", "GET /api/get_ip HTTP/1.1\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"body too large", "POST /api/get_ip HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad length", "GET /api/get_ip HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      // Answered at once, without waiting for a body that only comes on "100 Continue".
      {"expects continue", "POST /api/get_ip HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // The answer must survive the close that follows. Closing a socket with unread input can reset
    // the connection, and the client could then lose the reply.
    const Reply reply = client.Fetch(c.raw);
    EXPECT_EQ(reply.result_int(), c.status);
    // With input left unread, the server cannot tell where a next request would begin, so the
    // connection must not be reused.
    EXPECT_FALSE(reply.keep_alive());
    EXPECT_TRUE(client.ClosedByServer(2s));
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ApiServerTest, StopClosesConnectionsAndEndsServing) {
  Launch();
  Client client(port_);
  EXPECT_EQ(client.Fetch("GET /api/get_ip HTTP/1.1\r\n\r\n").result_int(), 200u);
  server_->Stop();
  // After the join, result_ can be read, and TearDown finds no joinable thread and does not stop
  // the server a second time.
  thread_.join();
  EXPECT_EQ(result_.Text(), "server stopped");
  EXPECT_TRUE(client.ClosedByServer(2s));
}

TEST(ApiServer, ListenFailuresAreReported) {
  asio::io_context ioc;
  // Holds a loopback port for the whole test, so that listening on the same port is bound to fail.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::int64_t busy = taken.local_endpoint().port();
  // Taken from the system instead of being spelled out, because the wording differs between
  // platforms.
  const std::string inUse = boost::system::error_code(EADDRINUSE, boost::system::system_category()).message();
  struct Case {
    std::int64_t port;
    std::string text;
  };
  // The numbers are 64 bits wide so that bad ports arrive intact. Cut to 16 bits, 65536 would
  // become 0, which asks for any free port, and 70000 would become 4464, so the range has to be
  // checked before the conversion.
  const Case cases[] = {
      {busy, "listen tcp 127.0.0.1:" + std::to_string(busy) + ": " + inUse},
      {70000, "listen tcp 127.0.0.1:70000: invalid port"},
      {65536, "listen tcp 127.0.0.1:65536: invalid port"},
      {-1, "listen tcp 127.0.0.1:-1: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    ApiServer server;
    // Called directly on the test thread, since a failure returns at once. If listening succeeded,
    // this call would go on serving.
    const base::Error error = server.ListenAndServe(c.port);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.Text(), c.text);
    EXPECT_EQ(server.WaitListening(0ms), 0);
  }
}

}  // namespace
}  // namespace vireo::control
