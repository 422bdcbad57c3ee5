// Tests of the libcurl engine.
#include "service/curl_engine.hpp"

#include "base/errors.hpp"
#include "wait_until.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vireo::service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Exercises the libcurl engine over real loopback sockets rather than mocks. A proxy on its own
// thread logs request lines and serves canned answers while the test thread calls ProxyGet,
// ProxyGetDetached or a client from BuildHttpClient, then compares bodies, errors and the proxy's
// counters. Those counters change on the proxy thread, so tests poll with WaitUntil where a count
// may lag behind the call. Answers have to be registered before the request that needs them. The
// thread count comes from /proc/self/task, which has one entry per thread, so this builds for
// Linux only.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A loopback HTTP proxy that records each request line and answers from a
// table of URLs. It keeps connections open between requests (so a client that
// reused a connection would show up as fewer connections than requests) and,
// while held, accepts and reads requests but answers none.
class RecordingProxy {
 public:
  // Port 0 lets the system pick a free port, which Address() reads back. The accept loop is
  // spawned before the thread starts, because io_.run() returns at once when it has no work.
  RecordingProxy() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even with connections still open or held. The join must come before
  // the members go, since the thread uses them.
  ~RecordingProxy() {
    held_ = false;
    io_.stop();
    thread_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // The answer for an absolute-form target; anything else gets 404.
  void Answer(const std::string& target, std::string response) {
    std::lock_guard lock(mu_);
    // Entries are searched in insertion order, so a second answer for the same target is never
    // reached.
    answers_.emplace_back(target, std::move(response));
  }
  void Hold(bool held) { held_ = held; }

  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t Requests() const { return RequestLines().size(); }
  std::size_t Connections() const { return connections_; }
  std::size_t ClosedByClient() const { return closed_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    try {
      for (;;) {
        // The returned length includes the blank line. The read may also pull in bytes beyond it,
        // so only that length is erased below and the rest stays for the next round.
        std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 65536), "\r\n\r\n",
                                                           asio::use_awaitable);
        std::string line = buffer.substr(0, buffer.find("\r\n"));
        buffer.erase(0, head);
        {
          // Logged before the hold loop, so Requests() also counts requests that are still waiting
          // for an answer.
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }
        asio::steady_timer timer(socket.get_executor());
        // Waiting on a timer instead of sleeping leaves the single proxy thread free to accept and
        // read other connections. The hold is bounded: after 2000 waits of 5 ms, about 10 s, the
        // request is answered anyway.
        for (int i = 0; held_ && i < 2000; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        // The temporary response lives until the whole co_await expression ends, so the buffer
        // stays valid during the write.
        co_await asio::async_write(socket, asio::buffer(responseFor(line)), asio::use_awaitable);
      }
    } catch (const boost::system::system_error& e) {
      // Only an orderly close by the peer counts. Resets, failed writes and heads over 65536 bytes
      // end the connection without touching the counter.
      if (e.code() == asio::error::eof) ++closed_;
    }
  }

  std::string responseFor(const std::string& line) {
    std::lock_guard lock(mu_);
    for (const auto& [target, response] : answers_) {
      // The whole line is compared, so method, target and version must match exactly. An
      // origin-form "GET /x HTTP/1.1" falls through to the 404.
      if (line == "GET " + target + " HTTP/1.1") return response;
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::vector<std::string> lines_;
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> closed_{0};
};

// GETs `url` through the HTTP proxy at `proxy` ("host:port"; empty: directly)
// and waits for the body and the failure.
std::pair<std::string, base::Error> fetch(std::string_view url, std::string_view proxy) {
  ProxySettings settings;
  if (!proxy.empty()) settings.url = "http://" + std::string(proxy);
  auto answer = std::make_shared<std::promise<std::pair<std::string, base::Error>>>();
  auto result = answer->get_future();
  ThroughProxy(std::move(settings)).GetDetached(url, [answer](std::string body, base::Error err) {
    answer->set_value({std::move(body), std::move(err)});
  });
  if (result.wait_for(30s) != std::future_status::ready) return {std::string(), base::Error("no answer in 30 s")};
  return result.get();
}

// The length header tells the client where the body ends, which it could not learn from a
// connection that stays open.
std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Sets environment variables for its lifetime and restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value, 1);
  }
  ~EnvGuard() {
    // Undone in reverse, so a name set twice ends with the value it had before the first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GetDetached, FetchesThroughTheProxyOnAFreshConnectionEachTime) {
  RecordingProxy proxy;
  proxy.Answer("http://first-use.test/", ok("203.0.113.7"));
  for (int i = 0; i < 3; ++i) {
    auto [body, err] = fetch("http://first-use.test", proxy.Address());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(body, "203.0.113.7");
  }
  // Absolute-form requests, one connection each, each closed by the client
  // although the proxy would have kept it open.
  EXPECT_EQ(proxy.RequestLines(), std::vector<std::string>(3, "GET http://first-use.test/ HTTP/1.1"));
  EXPECT_EQ(proxy.Connections(), 3u);
  EXPECT_TRUE(test::WaitUntil([&] { return proxy.ClosedByClient() == 3; }));
}

TEST(GetDetached, ProxyEnvironmentPlaysNoPart) {
  RecordingProxy proxy;
  proxy.Answer("http://first-use.test/", ok("here"));
  EnvGuard env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.Set(name, "http://127.0.0.1:9");
  }
  env.Set("no_proxy", "*");
  env.Set("NO_PROXY", "*");
  auto [body, err] = fetch("http://first-use.test", proxy.Address());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, "here");
  EXPECT_EQ(proxy.Requests(), 1u);
}

TEST(GetDetached, FollowsRedirectsAndIgnoresTheStatus) {
  RecordingProxy proxy;
  proxy.Answer("http://a.test/", "HTTP/1.1 302 Found\r\nLocation: http://b.test/next\r\nContent-Length: 0\r\n\r\n");
  proxy.Answer("http://b.test/next", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nlate");
  auto [body, err] = fetch("http://a.test/", proxy.Address());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, "late");
  EXPECT_EQ(proxy.RequestLines(),
            (std::vector<std::string>{"GET http://a.test/ HTTP/1.1", "GET http://b.test/next HTTP/1.1"}));
}

TEST(GetDetached, KeepsOnlyTheFirstPartOfALargeBody) {
  RecordingProxy proxy;
  const std::string large(3 * HttpClient::kMaxKeptBody, 'a');
  proxy.Answer("http://first-use.test/", ok(std::string(HttpClient::kMaxKeptBody, 'k') + large));
  auto [body, err] = fetch("http://first-use.test/", proxy.Address());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, std::string(HttpClient::kMaxKeptBody, 'k'));
}

TEST(GetDetached, ReportsFailures) {
  // A port that was just free: nothing listens there.
  std::string refused;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  RecordingProxy proxy;
  const struct {
    std::string url, proxy;
  } cases[] = {
      {"http://first-use.test/", refused},
      {"not a url at all", proxy.Address()},
      {"ftp://first-use.test/", proxy.Address()},
      {std::string("http://first-use.test/\0x", 24), proxy.Address()},
      {"http://first-use.test/", std::string("127.0.0.1\0:1", 12)},
  };
  for (const auto& c : cases) {
    auto [body, err] = fetch(c.url, c.proxy);
    EXPECT_TRUE(err) << c.url << " via " << c.proxy;
    EXPECT_FALSE(err.Text().empty());
    EXPECT_EQ(body, "");
  }
  EXPECT_EQ(proxy.Requests(), 0u);

}

TEST(GetDetached, DirectClientUsesNoProxyAtAll) {
  EnvGuard env;
  env.Set("http_proxy", "http://127.0.0.1:9");
  RecordingProxy server;  // answers origin-form requests with 404, which is enough here
  auto [body, err] = fetch("http://" + server.Address() + "/x", "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(server.RequestLines(), std::vector<std::string>{"GET /x HTTP/1.1"});
}

TEST(GetDetached, ManyRequestsShareOneThread) {
  RecordingProxy proxy;
  proxy.Answer("http://first-use.test/", ok("x"));
  ASSERT_FALSE(fetch("http://first-use.test/", proxy.Address()).second);  // request thread now running
  const std::size_t baseline = threadCount();

  constexpr std::size_t kRequests = 200;
  ProxySettings through;
  through.url = "http://" + proxy.Address();
  proxy.Hold(true);
  std::atomic<std::size_t> finished{0}, failed{0};
  for (std::size_t i = 0; i < kRequests; ++i) {
    ThroughProxy(through).GetDetached("http://first-use.test/", [&](std::string, base::Error err) {
      if (err) ++failed;
      ++finished;
    });
  }
  // All of them in flight at once, none answered yet.
  ASSERT_TRUE(test::WaitUntil([&] { return proxy.Requests() == kRequests + 1; }, 20s)) << proxy.Requests();
  EXPECT_LE(threadCount(), baseline + 1);
  EXPECT_EQ(finished, 0u);

  proxy.Hold(false);
  ASSERT_TRUE(test::WaitUntil([&] { return finished == kRequests; }, 20s)) << finished;
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(proxy.Connections(), kRequests + 1);
}

}  // namespace
}  // namespace vireo::service
