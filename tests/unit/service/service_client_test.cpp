// Tests of the service client and the sign-in.
#include "service/service_client.hpp"

#include "app/sign_in.hpp"
#include "lines/account.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vireo::service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Tests form encoding, HTTP posting and sign-in against throwaway servers on 127.0.0.1. HttpPost
// and GetProxyDomainAt run on the test thread, or on several in the concurrency test, while the
// fake's own thread reads the request, records it, asks the handler for a reply and writes it.
// Tests then inspect the result, the recorded requests and the connection count. Environment and
// account state are process-wide, so guards or explicit resets restore them. With this token,
// awaited operations return an error code instead of throwing, which lets the server coroutines
// simply end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// With both flags false the server goes on to read the next request on the same connection. If
// both were set, close would win, as it is tested first.
struct Reply {
  std::string bytes;   // written as they stand
  bool stall = false;  // then keep the connection open without a word
  bool close = false;  // then close the connection
};

// The length is taken from the body, so the client can tell where the answer ends and keep the
// connection for its next call.
Reply Http(std::string_view status, std::string_view body) {
  return {"HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + std::string(body)};
}

// A plain-HTTP/1.1 server on 127.0.0.1 that records each request (head and
// body) and answers it with whatever the test's handler returns. It serves
// several requests per connection and counts the connections it accepted.
class FakeService {
 public:
  using Handler = std::function<Reply(const std::string& request)>;

  // Handlers run on the server thread, so whatever they capture by reference must outlive this
  // object. The accept loop is spawned before the thread starts, since run() returns at once
  // without work.
  explicit FakeService(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeService() {
    // Makes run() return although stalled connections still have timers pending; without it the
    // join could last minutes.
    io_.stop();
    thread_.join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  // The path is appended as given, so it must start with "/".
  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }
  int Connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::vector<std::string> Requests() {
    // Returns a copy made under the lock, because the server thread may append at any moment.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Takes a copy so that it can be lower-cased: header names are case-insensitive. A request
  // without the header counts as having no body.
  static std::size_t ContentLength(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = head.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:". strtoull skips the space after the colon and
    // stops at the line end.
    return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        // Counted on accept, before any byte arrives, so a connection that never sends a full
        // request is counted as well.
        ++connections_;
      }
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      // May read past the blank line, so the buffer can already hold part or all of the body.
      auto [ec, headLength] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
      if (ec) co_return;
      // A head of 120 bytes announcing 18 gives 138. If 130 are already buffered, the read below
      // fetches exactly the missing 8.
      const std::size_t total = headLength + ContentLength(buffer.substr(0, headLength));
      if (buffer.size() < total) {
        auto [ec2, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                  asio::transfer_exactly(total - buffer.size()), kTuple);
        if (ec2) co_return;
      }
      const std::string request = buffer.substr(0, total);
      // Only this request is removed; bytes of a following one stay for the next round.
      buffer.erase(0, total);
      {
        std::lock_guard lock(mutex_);
        // Stored before the reply is written, so a client that has its answer can rely on finding
        // its request in Requests().
        requests_.push_back(request);
      }
      // Runs on the thread that serves all connections, so a handler that blocks would hold up the
      // others too.
      const Reply reply = handler_(request);
      auto [ec3, n] = co_await asio::async_write(socket, asio::buffer(reply.bytes), kTuple);
      if (ec3 || reply.close) co_return;
      if (reply.stall) {
        // Far longer than the time limits the tests pass, so the client gives up first. Destroying
        // the server does not wait for it.
        asio::steady_timer wait(io_, std::chrono::minutes(5));
        co_await wait.async_wait(kTuple);
        co_return;
      }
    }
  }

  // Declaration order matters: acceptor_ is built from io_, and the thread starts only in the
  // constructor body, when all members exist.
  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Guards connections_ and requests_, which the server thread writes and the test thread reads.
  std::mutex mutex_;
  int connections_ = 0;
  std::vector<std::string> requests_;
};

// Needs the blank line to be present, which holds for recorded requests, as they are stored only
// after it was found.
std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// A loopback port with nothing listening on it.
unsigned short ClosedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The port is read first; the acceptor closes on return, and later connections are refused.
  return acceptor.local_endpoint().port();
}

// Sets (or, with nullopt, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // Copied before Set changes the variable, as the pointer from getenv may not survive that. A
      // variable that was unset is saved as nullopt and unset again later.
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    // Reverse order, so a name listed twice gets back its original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Set(it->first, it->second);
  }

 private:
  static void Set(const char* name, const std::optional<std::string>& value) {
    // An empty string is still set, as an empty variable; only nullopt removes it.
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Calls to the local fakes must go straight to them, whatever the machine's
// proxy settings say.
class CenterHttp : public ::testing::Test {
 protected:
  // A fixture member, so it is in force before the test body starts and is undone after it. A
  // ScopedEnv inside a test nests within it.
  ScopedEnv noProxy_{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                     {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                     {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                     {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

TEST(FormEncode, OrdersNamesAndEscapesBytes) {
  struct Case {
    std::map<std::string, std::string> param;
    std::string body;
  };
  // The map sorts names by unsigned byte value, which puts C3 A9 last even where char is signed. A
  // space becomes "+", so a real plus must be escaped as %2B. Letters, digits and -_.~ pass
  // unchanged; other bytes, zero included, become % and two upper-case hex digits.
  const Case cases[] = {
      {{}, ""},
      {{{"pwd", "x"}, {"email", "e"}}, "email=e&pwd=x"},
      {{{"country", "US"}, {"city", ""}}, "city=&country=US"},
      {{{"v", " +/=@"}}, "v=+%2B%2F%3D%40"},
      {{{"k", "-_.~AZaz09"}}, "k=-_.~AZaz09"},
      {{{"n", "\xc3\xa9\x01\x7f\xff"}}, "n=%C3%A9%01%7F%FF"},
      {{{std::string("a\0b", 3), std::string("\0", 1)}}, "a%00b=%00"},
      {{{"a b", "1&2"}, {"%", "?#"}}, "%25=%3F%23&a+b=1%262"},
      // Byte order: upper case before lower case, bytes above 0x7f last.
      {{{"b", ""}, {"\xc3\xa9", ""}, {"B", ""}, {"a", ""}}, "B=&a=&b=&%C3%A9="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(FormEncode(c.param), c.body);
  }
}

TEST_F(CenterHttp, PostsTheFormAndReturnsAnyBody) {
  FakeService service([](const std::string& request) {
    // The search covers the whole request text, so test data containing "/fail" or "/empty" would
    // take these branches too.
    if (request.find("/fail") != std::string::npos) return Http("500 Internal Server Error", R"({"code":1})");
    if (request.find("/empty") != std::string::npos) return Http("200 OK", "");
    return Http("200 OK", "echo:" + BodyOf(request));
  });

  PostResult ok = HttpPost(service.Url("/api/x"), {{"pwd", "p w"}, {"email", "a@b"}});
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.content, "echo:email=a%40b&pwd=p+w");

  PostResult fail = HttpPost(service.Url("/fail"), {});
  ASSERT_FALSE(fail.err) << fail.err.Text();  // the status code is not examined
  EXPECT_EQ(fail.content, R"({"code":1})");

  PostResult empty = HttpPost(service.Url("/empty"), {{"s", ""}});
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.content, "");

  const std::vector<std::string> requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(requests[0].rfind("POST /api/x HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(requests[2]), "s=");
  // Sequential calls to one host share one connection.
  EXPECT_EQ(service.Connections(), 1);
}

TEST_F(CenterHttp, LargeBodyIsReadWhole) {
  // 3145735 bytes; the odd 7 keep the size from being a round multiple of a read buffer. Declared
  // before the service because the handler refers to it.
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  FakeService service([&](const std::string&) { return Http("200 OK", big); });
  PostResult res = HttpPost(service.Url("/"), {});
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.content, big);
}

TEST_F(CenterHttp, FailuresGiveAnErrorAndNoContent) {
  FakeService silent([](const std::string&) { return Reply{"", true}; });
  // Sends 9 of the 100 announced bytes and then goes quiet, so the head arrives in time but the
  // body never completes.
  FakeService halfBody([](const std::string&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":0", true};
  });
  FakeService cutBody([](const std::string&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":0", false, true};
  });
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"no answer within the limit", silent.Url("/")},
      {"body stalls within the limit", halfBody.Url("/")},
      {"connection refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"},
      {"not a URL", "no scheme here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // The 400 ms limit has to cover the whole exchange, body included, or the stalled body would
    // hang.
    PostResult res = HttpPost(c.url, {{"a", "b"}}, std::chrono::milliseconds(400));
    EXPECT_TRUE(res.err);
    EXPECT_FALSE(res.err.Text().empty());
    // The 9 bytes received from the stalled body must not be passed on as content.
    EXPECT_EQ(res.content, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // A body cut short by the server closing the connection.
  PostResult cut = HttpPost(cutBody.Url("/"), {}, std::chrono::seconds(5));
  EXPECT_TRUE(cut.err);
  EXPECT_EQ(cut.content, "");
}

// The form carries the password: a redirect must not lead it to plain HTTP.
TEST_F(CenterHttp, RedirectToPlainHttpIsRefused) {
  FakeService service([](const std::string& request) {
    // The space after the path makes it an exact match. Status 307 keeps method and body, so
    // following it would post the form again to /next.
    if (request.rfind("POST /start ", 0) == 0)
      return Reply{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"};
    return Http("200 OK", "followed");
  });
  PostResult res = HttpPost(service.Url("/start"), {{"pwd", "secret"}}, std::chrono::seconds(5));
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.content, "");
  // One request means /next was never asked, which the error alone would not prove.
  EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(CenterHttp, ConcurrentCallersGetTheirOwnAnswers) {
  FakeService service([](const std::string& request) { return Http("200 OK", BodyOf(request)); });
  constexpr int kThreads = 8, kCalls = 5;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> failures;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Values such as "3-2" are unique across threads and calls, so an answer delivered to the
        // wrong caller shows up as a mismatch.
        const std::string value = std::to_string(t) + "-" + std::to_string(i);
        PostResult res = HttpPost(service.Url("/"), {{"v", value}}, std::chrono::seconds(10));
        if (res.err || res.content != "v=" + value) {
          std::lock_guard lock(mutex);
          failures.push_back(value + ": " + res.err.Text() + " / " + res.content);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The message is evaluated only on failure, when the list has an entry, so front() is not called
  // on an empty one.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(service.Requests().size(), static_cast<std::size_t>(kThreads * kCalls));
  // Connections are reused: far fewer than one per call.
  EXPECT_LE(service.Connections(), kThreads * 2);
}

TEST_F(CenterHttp, HonoursProxyVariables) {
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    // Refusing the CONNECT ends the call early: no TLS handshake is needed, and the host name need
    // not resolve.
    FakeService proxy([](const std::string&) { return Http("403 Forbidden", ""); });
    // Lives for one round, so each spelling is tried alone; the fixture has unset the others.
    ScopedEnv env{{variable, proxy.Url()}};
    PostResult res = HttpPost("https://account.vireo-test.invalid/api/x", {}, std::chrono::seconds(5));
    EXPECT_TRUE(res.err);
    const std::vector<std::string> requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The URL names no port, so the tunnel is requested for 443, the https default.
    EXPECT_EQ(requests[0].rfind("CONNECT account.vireo-test.invalid:443 HTTP/1.1\r\n", 0), 0u) << requests[0];
  }

  // NO_PROXY sends a listed host straight to it.
  FakeService proxy([](const std::string&) { return Http("403 Forbidden", ""); });
  FakeService direct([](const std::string&) { return Reply{"", true}; });
  ScopedEnv env{{"HTTPS_PROXY", proxy.Url()}, {"NO_PROXY", "127.0.0.1"}};
  // The plain server never completes a TLS handshake, so the call fails either way. The connection
  // counts below tell which route it took.
  PostResult res = HttpPost("https://127.0.0.1:" + std::to_string(direct.Port()) + "/", {},
                            std::chrono::milliseconds(400));
  EXPECT_TRUE(res.err);
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_EQ(direct.Connections(), 1);
}

TEST_F(CenterHttp, TrustStoreComesFromSslCertFile) {
  FakeService direct([](const std::string&) { return Reply{"", true}; });
  ScopedEnv env{{"SSL_CERT_FILE", "/nonexistent/vireo-test-ca.pem"}};
  PostResult res = HttpPost("https://127.0.0.1:" + std::to_string(direct.Port()) + "/", {},
                            std::chrono::seconds(5));
  ASSERT_TRUE(res.err);
  // Finding the path in the error shows that the variable was read and that the failure comes from
  // loading that file, not from the silent server.
  EXPECT_NE(res.err.Text().find("/nonexistent/vireo-test-ca.pem"), std::string::npos) << res.err.Text();
}

// The account before each sign-in case, to see what a case changed.
lines::Account AccountTagged(std::string_view tag) {
  lines::Account account;
  account.email = "a@b.example";
  account.password = "p w+/=";
  account.userName = std::string(tag) + "user";
  account.asProxyDomain = std::string(tag) + "as";
  account.euProxyDomain = std::string(tag) + "eu";
  account.naProxyDomain = std::string(tag) + "na";
  account.serverPort = 0;
  return account;
}

TEST_F(CenterHttp, GetProxyDomainOutcomes) {
  const std::string full =
      R"({"code":0,"msg":"ok","ret_data":{"user_name":"u1","as_proxy_domain":"127.0.0.11",)"
      R"("eu_proxy_domain":"127.0.0.12","na_proxy_domain":"127.0.0.13"}})";
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {"success", Http("200 OK", full), true, "success"},
      {"status 500 with a success body", Http("500 Internal Server Error", full), true, "success"},
      {"no code", Http("200 OK", R"({"ret_data":{"user_name":"u1","as_proxy_domain":"127.0.0.11",)"
                                 R"("eu_proxy_domain":"127.0.0.12","na_proxy_domain":"127.0.0.13"}})"),
       true, "success"},
      {"code as text", Http("200 OK", R"({"code":"0","ret_data":{}})"), false,
       std::string(app::kSignInJsonFailed) + R"(field "code": expected an integer, got a string)"},
      {"service refuses", Http("200 OK", R"({"code":2,"msg":"Account or password error"})"), false,
       "Account or password error"},
      {"service refuses without a message", Http("200 OK", R"({"code":1})"), false, ""},
      {"empty eu domain", Http("200 OK", R"({"code":0,"ret_data":{"user_name":"u1","as_proxy_domain":"a",)"
                                         R"("eu_proxy_domain":"","na_proxy_domain":"n"}})"),
       false, std::string(app::kSignInFailed)},
      {"no user name", Http("200 OK", R"({"code":0,"ret_data":{"as_proxy_domain":"a",)"
                                      R"("eu_proxy_domain":"e","na_proxy_domain":"n"}})"),
       false, std::string(app::kSignInFailed)},
      {"empty body", Http("200 OK", ""), false, std::string(app::kSignInFailed)},
      {"not JSON", Http("502 Bad Gateway", "<html>bad gateway</html>"), false,
       std::string(app::kSignInJsonFailed) + "invalid JSON: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service([&](const std::string&) { return c.reply; });
    lines::Account account = AccountTagged("old-");
    const auto [ok, message] = app::GetProxyDomainAt(service.Url(), account);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(message, c.message);
    if (c.ok) {
      EXPECT_EQ(account.userName, "u1");
      EXPECT_EQ(account.asProxyDomain, "127.0.0.11");
      EXPECT_EQ(account.euProxyDomain, "127.0.0.12");
      EXPECT_EQ(account.naProxyDomain, "127.0.0.13");
      EXPECT_EQ(account.serverPort, 80);
    } else {
      EXPECT_EQ(account.userName, "old-user");
      EXPECT_EQ(account.asProxyDomain, "old-as");
      EXPECT_EQ(account.euProxyDomain, "old-eu");
      EXPECT_EQ(account.naProxyDomain, "old-na");
      EXPECT_EQ(account.serverPort, 0);
    }
    const std::vector<std::string> requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /api/get_user_proxy_domain_by_linux HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(BodyOf(requests[0]), "email=a%40b.example&pwd=p+w%2B%2F%3D");
  }

  lines::Account account = AccountTagged("old-");
  const auto [ok, message] = app::GetProxyDomainAt("http://127.0.0.1:" + std::to_string(ClosedPort()), account);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, app::kSignInFailed);
  EXPECT_EQ(account.userName, "old-user");
}

}  // namespace
}  // namespace vireo::service
