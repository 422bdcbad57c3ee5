// Tests of the control handlers against a fake service.
#include "control/handlers.hpp"
#include "control/state_file.hpp"

#include "base/counters.hpp"
#include "control/server.hpp"
#include "descriptor_room.hpp"
#include "lines/account.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"
#include "port/dispatch.hpp"
#include "port/listeners.hpp"
#include "service/cipher.hpp"
#include "service/service_client.hpp"
#include "settings.hpp"
#include "test_workers.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vireo::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Awaited operations hand their error code back as the first tuple element instead of throwing, so
// a client that hangs up ends its coroutine through a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A reply body that makes the fake service close the connection unanswered.
const std::string kDrop = "<drop>";

// One recorded request. The path is the request target between the two spaces of the request line,
// so a query string would stay part of it; the body is still percent-encoded, and Field decodes
// it.
struct Seen {
  std::string path;
  std::string body;  // the form as sent
};

// A plain-HTTP stand-in for the service on 127.0.0.1: records every request
// and answers it with the body the test set for its path.
class FakeService {
 public:
  // Port 0 lets the kernel choose a free port. The acceptor already listens once its initializer
  // has run, so Base() is valid at once and early connections queue. Accept() is spawned before
  // the thread starts because run() returns immediately when it finds no work.
  FakeService() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The pending accept would keep run() going forever, hence the stop. Joining here, before the
  // members go, keeps the server thread from touching the mutex, the replies or the records while
  // they are destroyed.
  ~FakeService() {
    io_.stop();
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Sets the reply for a path until the next call for the same path replaces it. The test thread
  // writes here while the server thread reads, so both take the lock.
  void Answer(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(body);
  }
  // Returns a copy, so a test can walk the records while the server thread goes on appending.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The last request to `path`, if any.
  std::optional<Seen> Last(const std::string& path) {
    std::lock_guard lock(mu_);
    // Searches from the newest record backwards, because table-driven tests send the same path
    // once per case and want the request of the current case.
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      if (it->path == path) return *it;
    return std::nullopt;
  }

 private:
  // A connection gets its own coroutine, so one that is kept open and idle does not hold up the
  // next accept. They all run on the one server thread.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }

  // Serves requests on one connection until the peer closes it or a reply is kDrop. The buffer
  // lives outside the loop because a read may bring in bytes beyond the current request.
  asio::awaitable<void> Serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      auto [ec, headLength] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 1 << 20), "\r\n\r\n", kTuple);
      if (ec) co_return;
      std::string head = buffer.substr(0, headLength);
      std::string lower = head;
      // Header names are case-insensitive, so the search runs on a lower-case copy; the path is
      // later cut from the untouched head. The unsigned char parameter matters, since tolower is
      // undefined for negative values.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto at = lower.find("\r\ncontent-length:");
      // The searched text, line break and colon included, is 17 characters long, so the number
      // starts at `at + 17`; strtoull skips the space before it and stops at the line end. A
      // request without the header counts as having no body.
      const std::size_t length = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      // The first read stops once the blank line has arrived and may hold part of the body. With a
      // head of 120 bytes, a body of 50 and 150 bytes buffered, 20 more are read.
      if (buffer.size() < headLength + length) {
        auto [ec2, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer, 1 << 20),
                                                  asio::transfer_exactly(headLength + length - buffer.size()), kTuple);
        if (ec2) co_return;
      }
      Seen request;
      // For "POST /api/get_line_list HTTP/1.1" the first space is at 4, so the path starts at 5;
      // the next space is at 23, which gives 18 characters.
      const auto pathStart = head.find(' ') + 1;
      request.path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
      request.body = buffer.substr(headLength, length);
      // Removes just this request, so that bytes of a following one stay at the front of the
      // buffer for the next round.
      buffer.erase(0, headLength + length);

      std::string body;
      {
        // Recording comes before the reply is sent or the connection dropped, so a request is in
        // the list by the time its caller sees the outcome. The lock ends with this block and is
        // not held across a co_await. A path without a set reply yields an empty body, still sent
        // with status 200.
        std::lock_guard lock(mu_);
        seen_.push_back(request);
        body = replies_[request.path];
      }
      // Leaving the coroutine destroys the socket, so the client sees the connection close without
      // a single byte of answer.
      if (body == kDrop) co_return;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [ec3, n] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
      if (ec3) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::vector<Seen> seen_;
};

// The names of a form body, in order.
std::vector<std::string> FormNames(const std::string& body) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // For "a=1&b=2" the first round takes 0 to 3 and moves start to 4; the second finds no '&', so
  // min turns npos into the size 7, and start becomes 8, which ends the loop. With `<=`, an empty
  // body or a trailing '&' yields an empty name, so a stray separator shows up in the comparison.
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    names.push_back(pair.substr(0, pair.find('=')));
    start = end + 1;
  }
  return names;
}

std::string Field(const Seen& request, std::string_view name) {
  // The body is parsed with the same QueryParams the handlers take, and the fallback text tells a
  // field that was not sent from one sent empty.
  return QueryParams::Parse(request.body).GetOr(name, "<absent>");
}

// Enciphers a list field the way the tests expect the handlers to open it. Hide("") stands for a
// field that opens to nothing, which differs from plain text that does not open.
std::string Hide(std::string_view text) { return service::MdEncode(text, settings::kCipherKey13); }

// A loopback port held bound but not listening for the whole run: dials to
// it are refused at once. First-use requests of the tests end there.
std::int64_t RefusingPort() {
  struct Held {
    asio::io_context io;
    tcp::socket socket{io};
    Held() {
      socket.open(tcp::v4());
      socket.bind({asio::ip::make_address("127.0.0.1"), 0});
    }
  };
  // Built on the first call and kept until the process ends, so the number cannot pass to a
  // listener of a later test. Inside Held the context comes before the socket, which is built on
  // it.
  static Held held;
  return held.socket.local_endpoint().port();
}

// Whether a port listener could bind `port` now (it, too, reuses addresses
// left in TIME_WAIT by an earlier run).
bool CanListen(std::int64_t port) {
  // Tries the steps a listener needs and skips the rest after the first error. The acceptor closes
  // on return, which leaves the port free again for the handler under test.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (!ec) acceptor.listen(1, ec);
  return !ec;
}

// The first of `n` consecutive loopback ports that nothing listens on yet.
// Ports handed out once are never handed out again: the handlers' listeners
// stay for the whole run.
// Runs are taken below the kernel's ephemeral range (32768 and up here), where
// the process's own outgoing connections (first-use requests, dials through a
// port) cannot take a port between the check and the bind.
std::int64_t FreeRun(int n) {
  // Starts at a place that depends on the process id, so that test processes running side by side
  // seldom probe the same ports. Process id 1000 gives 1000 % 190 = 50, hence 23000; the highest
  // possible start is 20000 + 189 * 60 = 31340.
  static std::int64_t next = 20000 + (::getpid() % 190) * 60;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::int64_t start = next;
    // Moves on whether or not the run turns out free, leaving one port between runs: a run of 4
    // from 23000 covers 23000 to 23003, and the next starts at 23005.
    next += n + 1;
    // The last possible start is 31900, so the short runs asked for here stay well under 32768.
    // After a wrap, ports from earlier runs come up again, and those with a listener are rejected
    // by the IsListening check below.
    if (next > 31900) next = 20000;
    bool free = true;
    for (int i = 0; i < n && free; ++i) free = !port::IsListening(start + i) && CanListen(start + i);
    if (free) return start;
  }
  // ADD_FAILURE marks the test as failed without returning; the fatal FAIL() cannot be used in a
  // function that returns a value.
  ADD_FAILURE() << "no run of " << n << " free ports";
  return 0;
}

// Every test line's server: a loopback address, so that first-use requests
// through a static line's port are refused at once.
constexpr std::string_view kLineServer = "127.0.0.9";

// The fields of one line as they go into the JSON. The sn, server and serverPort are expected in
// enciphered form, the others in plain text, so a test spoils one of these three to make a line
// unusable.
struct Line {
  std::string ip, sn, server, continent, country, city;
  std::string serverPort = "";
  std::string state = "", isp = "";
};

// An ordinary line whose fields open.
Line Good(std::string sn, std::string continent = "NorthAmerica", std::string country = "US",
          std::string city = "Dallas") {
  // The last part of the address is the length of the sn: "CCC" gets 198.51.100.3. Names of equal
  // length therefore share an address, and tests that want distinct ones use names such as "A",
  // "BB" and "CCC".
  return {"198.51.100." + std::to_string(sn.size()), Hide(sn), Hide(kLineServer), std::move(continent),
          std::move(country), std::move(city), Hide("1080")};
}

// Builds a successful line list reply. The values are pasted in without JSON escaping, so they
// must not contain quotes or backslashes.
std::string LineList(const std::vector<Line>& lines) {
  std::string json = R"({"code":0,"data":[)";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (i) json += ',';
    json += R"({"ip":")" + l.ip + R"(","sn":")" + l.sn + R"(","server":")" + l.server + R"(","continent":")" +
            l.continent + R"(","country":")" + l.country + R"(","city":")" + l.city + R"(","server_port":")" +
            l.serverPort + R"(","state":")" + l.state + R"(","isp":")" + l.isp + R"("})";
  }
  return json + "]}";
}

// Like LineList but in the shape of the static list: no continent, and extra members around and
// inside the entries. StaticFailureTexts searches this text for "code":0, so its spelling matters
// there.
std::string StaticList(const std::vector<Line>& lines) {
  std::string json = R"({"ret":1,"code":0,"msg":"","data":[)";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (i) json += ',';
    json += R"({"ip":")" + l.ip + R"(","sn":")" + l.sn + R"(","server":")" + l.server + R"(","country":")" +
            l.country + R"(","city":")" + l.city + R"(","server_port":")" + l.serverPort + R"(","state":")" +
            l.state + R"(","isp":")" + l.isp + R"(","expire_time":1,"port":2})";
  }
  return json + "]}";
}

// The first count limits lines asked for with ip_time 1, the second those with ip_time 2: with
// Balance(3, 9), a num of 100 is sent as 3 or as 9.
std::string Balance(std::int64_t ipNum, std::int64_t ipDayNum) {
  return R"({"code":0,"ret_data":{"ip_num":)" + std::to_string(ipNum) + R"(,"ip_six_num":0,"ip_day_num":)" +
         std::to_string(ipDayNum) + "}}";
}

constexpr std::string_view kUserIp = "/api/socks/api_ip";
constexpr std::string_view kLineList = "/api/get_line_list";
constexpr std::string_view kStaticList = "/api/user_static_by_user_name";

class ApiHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calls to the fake must go straight to it, whatever the machine's proxy
    // settings say.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      if (const char* value = std::getenv(name)) savedEnv_.emplace_back(name, value);
      unsetenv(name);
    }
    account_.userName = "alice";
    account_.password = "pa ss+word";
    account_.intIp = "10.9.8.7";
    account_.asProxyDomain = "127.0.0.1";
    account_.euProxyDomain = "127.0.0.2";
    account_.naProxyDomain = "127.0.0.3";
    account_.serverPort = RefusingPort();
    table_.ReleaseAll();
    env_ = {service_.Base(), service_.Base(), [this] { return clock_.load(); }};
    service_.Answer(std::string(kUserIp), Balance(3, 9));
    service_.Answer(std::string(kLineList), R"({"code":0,"data":[]})");
    service_.Answer(std::string(kStaticList), R"({"code":0,"data":[]})");
  }
  void TearDown() override {
    table_.ReleaseAll();
    for (const auto& [name, value] : savedEnv_) setenv(name.c_str(), value.c_str(), 1);
  }

  std::string GetIp(const std::string& query) {
    const QueryParams params = QueryParams::Parse(query);
    return RunToEnd(control::GetIp(params, ports_, env_, balances_));
  }
  std::string Static(const std::string& query) {
    const QueryParams params = QueryParams::Parse(query);
    return RunToEnd(control::Static(params, ports_, env_));
  }

  // Runs a handler on an I/O context of its own until it has answered.
  static std::string RunToEnd(asio::awaitable<std::string> handler) {
    asio::io_context io;
    std::optional<std::string> answer;
    std::exception_ptr failure;
    // The completion callback stores both outcomes, so that an exception in the handler is
    // rethrown below in the test's thread instead of being lost. If run() ended before the handler
    // completed, answer.value() would throw.
    asio::co_spawn(io, std::move(handler), [&](std::exception_ptr e, std::string body) {
      failure = e;
      answer = std::move(body);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return answer.value();
  }

  std::string Answer(std::initializer_list<std::int64_t> ports) const {
    std::string text;
    for (auto p : ports) text += account_.intIp + ":" + std::to_string(p) + "\r\n";
    return text;
  }
  static std::string SnAt(std::int64_t port) {
    auto s = table_.Load(port);
    return s ? s->Sn : "<none>";
  }

  FakeService service_;
  ApiEnv env_;
  std::atomic<std::int64_t> clock_{1'700'000'000};
  BalanceCache balances_;
  // The account, the settings, the table and the ports' context every test's
  // lines are bound with; the listeners they start outlive the test, and so
  // does what they serve with.
  static inline lines::Account account_;
  static inline const port::PortSettings settings_;
  static inline lines::PortTable table_{PortTableHooks(account_, settings_.limits.nodeDial)};
  static inline const port::PortContext ports_{account_, table_, settings_, test::Workers()};

 private:
  std::vector<std::pair<std::string, std::string>> savedEnv_;
};

// The line list is empty by default, so each case passes through both service calls, binds nothing
// and ends with [04]; what counts is what the two requests carried.
TEST_F(ApiHandlers, GetIpSendsTheParametersAsTheServiceReadsThem) {
  // The num sent is the smaller of the wish and the balance: 100 against 3 gives 3, -4 stays -4,
  // and 2 against -7 gives -7. Zero, empty or unreadable text counts as 1. An absent country
  // becomes US while an empty one stays empty, and just the lower-case "all" clears a filter, so
  // "ALL" is sent on.
  const struct {
    std::string query;
    std::string balance;  // ip_num 3 and ip_day_num 9 unless given
    std::map<std::string, std::string> expect;
  } cases[] = {
      {"", "", {{"country", "US"}, {"num", "1"}, {"ip_time_type", "1"}, {"city", ""}, {"isp", ""}}},
      {"country=all&city=all&state=all&zip=all&isp=all",
       "",
       {{"country", ""}, {"city", ""}, {"state", ""}, {"postal", ""}, {"isp", ""}}},
      {"country=ALL&city=ALL&state=All", "", {{"country", "ALL"}, {"city", "ALL"}, {"state", "All"}}},
      {"country=gb&city=New+York&zip=10001&state=ny&isp=Big%20Isp",
       "",
       {{"country", "GB"}, {"city", "New York"}, {"postal", "10001"}, {"state", "ny"}, {"isp", "Big Isp"}}},
      // Unicode upper case, one character to one: dotless i becomes I, sharp s
      // has no single upper-case letter and stays; broken UTF-8 stays as is.
      {"country=%C3%A7%C4%B1%C3%9F%FFx", "", {{"country", "\xC3\x87I\xC3\x9F\xFFX"}}},
      {"country=&num=", "", {{"country", ""}, {"num", "1"}}},
      {"country=de&country=fr&num=2&num=3", "", {{"country", "DE"}, {"num", "2"}}},
      {"num=0", "", {{"num", "1"}}},
      {"num=abc", "", {{"num", "1"}}},
      {"num=100", "", {{"num", "3"}}},
      {"num=-4", "", {{"num", "-4"}}},
      {"num=99999999999999999999", "", {{"num", "3"}}},
      {"num=2", Balance(-7, 9), {{"num", "-7"}}},
      {"num=100&ip_time=2", "", {{"num", "9"}, {"ip_time_type", "2"}}},
      {"num=100&ip_time=3", "", {{"num", "3"}, {"ip_time_type", "1"}}},
      {"ip_time=0", "", {{"ip_time_type", "1"}}},
      {"ip_time=two", "", {{"ip_time_type", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    service_.Answer(std::string(kUserIp), c.balance.empty() ? Balance(3, 9) : c.balance);
    EXPECT_EQ(GetIp(c.query), "Failed to get IP, please try again later[04]");

    const auto balance = service_.Last(std::string(kUserIp));
    const auto list = service_.Last(std::string(kLineList));
    ASSERT_TRUE(balance && list);
    EXPECT_EQ(FormNames(balance->body), std::vector<std::string>{"s"});
    // The two calls use different keys: the user name in the balance request opens with
    // kCipherKey16, the credentials in the list request with kCipherKey13.
    EXPECT_EQ(service::MdDecode(Field(*balance, "s"), settings::kCipherKey16), "alice");

    const std::set<std::string> names = {"city", "country", "ip_time_type", "isp", "num",
                                         "postal", "pwd", "state", "user"};
    const auto sent = FormNames(list->body);
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), names);
    // The set comparison ignores order and hides repeats; the equal count shows that no field was
    // sent twice.
    EXPECT_EQ(sent.size(), names.size());
    EXPECT_EQ(service::MdDecode(Field(*list, "user"), settings::kCipherKey13), "alice");
    EXPECT_EQ(service::MdDecode(Field(*list, "pwd"), settings::kCipherKey13), "pa ss+word");
    for (const auto& [name, value] : c.expect) EXPECT_EQ(Field(*list, name), value) << name;
  }
}

TEST_F(ApiHandlers, StartPortRange) {
  // Accepted start ports reach the service, whose refusal then answers.
  service_.Answer(std::string(kUserIp), R"({"code":1})");
  service_.Answer(std::string(kStaticList), R"({"code":1,"data":[]})");
  const std::string range = "Port range error (1026-65534)";
  // Both ends of the range are tested from inside and outside: 1026 and 65534 pass, 1025 and 65535
  // do not. A missing port is fine for GetIp but an error for Static, which also answers 0 and
  // unreadable text with its own message. The plus sign is written %2B because a bare one means a
  // space in a query.
  const struct {
    std::string query, getIp, staticAnswer;
  } cases[] = {
      {"", "Failed to obtain IP list[03]", "Port error"},
      {"port=0", range, "Port error"},
      {"port=", range, "Port error"},
      {"port=abc", range, "Port error"},
      {"port=%2B0", range, "Port error"},
      {"port=1025", range, range},
      {"port=65535", range, range},
      {"port=-30000", range, range},
      {"port=99999999999999999999", range, range},
      {"port=-99999999999999999999", range, range},
      {"port=1026", "Failed to obtain IP list[03]", "No static IP obtained"},
      {"port=65534", "Failed to obtain IP list[03]", "No static IP obtained"},
      {"port=%2B2000", "Failed to obtain IP list[03]", "No static IP obtained"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto before = service_.Requests().size();
    EXPECT_EQ(GetIp(c.query), c.getIp);
    // A bad port must be refused before the service is contacted, so the number of new requests is
    // checked as well. With an accepted port, the refused balance call is the last one, hence one
    // request and not two.
    EXPECT_EQ(service_.Requests().size() - before, c.getIp == range ? 0u : 1u);
    before = service_.Requests().size();
    EXPECT_EQ(Static(c.query), c.staticAnswer);
    EXPECT_EQ(service_.Requests().size() - before, c.staticAnswer == "No static IP obtained" ? 1u : 0u);
  }
}

TEST_F(ApiHandlers, GetIpFailureTexts) {
  const std::string ok = Balance(3, 9);
  const struct {
    std::string balance, list, answer;
  } cases[] = {
      {kDrop, "", "Failed to obtain IP list[01]"},
      {"", "", "Failed to obtain IP list[01]"},
      {"not json", "", "Failed to obtain IP list[02]"},
      {R"({"code":"0"})", "", "Failed to obtain IP list[02]"},
      {R"({"code":0,"ret_data":{"ip_num":1.5}})", "", "Failed to obtain IP list[02]"},
      {R"({"code":2,"ret_data":{"ip_num":5}})", "", "Failed to obtain IP list[03]"},
      {R"({"code":0})", "", "Insufficient ip balance, please buy first"},
      {Balance(0, 9), "", "Insufficient ip balance, please buy first"},
      {ok, kDrop, "Failed to get IP, please try again later[01]"},
      {ok, "", "Failed to get IP, please try again later[01]"},
      {ok, "[1", "Failed to get IP, please try again later[02]"},
      {ok, R"({"code":0,"data":{}})", "Failed to get IP, please try again later[02]"},
      {ok, R"({"code":1,"data":[]})", "Failed to get IP, please try again later[03]"},
      {ok, R"({"code":0,"data":[]})", "Failed to get IP, please try again later[04]"},
      {ok, R"({"code":0})", "Failed to get IP, please try again later[04]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance + " / " + c.list);
    balances_.Clear();
    service_.Answer(std::string(kUserIp), c.balance);
    service_.Answer(std::string(kLineList), c.list);
    EXPECT_EQ(GetIp("port=1026"), c.answer);
  }
  EXPECT_EQ(table_.Size(), 0u);

  // A service that cannot be reached at all.
  balances_.Clear();
  const std::string closed = "http://127.0.0.1:" + std::to_string(RefusingPort());
  env_.accountApi = closed;
  EXPECT_EQ(GetIp(""), "Failed to obtain IP list[01]");
  env_.accountApi = service_.Base();
  env_.resourceApi = closed;
  service_.Answer(std::string(kUserIp), ok);
  EXPECT_EQ(GetIp(""), "Failed to get IP, please try again later[01]");
}

// The calls that spend balance go out once. libcurl sends a request again on
// a new connection when a kept one dies before any answer; here the service
// reads each of them on the connection that carried the balance call before
// and drops it unanswered, as a service that served it and then failed would.
TEST_F(ApiHandlers, CallsThatSpendBalanceAreNeverSentTwice) {
  const auto count = [&](std::string_view path) {
    const auto all = service_.Requests();
    return std::count_if(all.begin(), all.end(), [&](const Seen& seen) { return seen.path == path; });
  };
  service_.Answer(std::string(kLineList), kDrop);
  service_.Answer(std::string(kStaticList), kDrop);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(GetIp("port=1026"), "Failed to get IP, please try again later[01]");
    EXPECT_EQ(Static("port=1026"), "Failed to obtain static IP");
  }
  // Three rounds with one call of each kind. A silent resend would raise the count above 3
  // although the answers would look the same.
  EXPECT_EQ(count(kUserIp), 3);
  EXPECT_EQ(count(kLineList), 3);
  EXPECT_EQ(count(kStaticList), 3);
}

TEST_F(ApiHandlers, ZeroBalanceIsRememberedForFiveSeconds) {
  const std::string none = "Insufficient ip balance, please buy first";
  service_.Answer(std::string(kUserIp), Balance(0, 4));
  auto balanceCalls = [&] {
    const auto all = service_.Requests();
    return std::count_if(all.begin(), all.end(), [](const Seen& s) { return s.path == kUserIp; });
  };

  const std::int64_t t0 = clock_;
  EXPECT_EQ(GetIp("ip_time=1"), none);
  EXPECT_EQ(balanceCalls(), 1);
  EXPECT_EQ(balances_.Load("alice-1"), t0 + 5);

  // Within the window: answered here, without the service.
  clock_ = t0 + 4;
  EXPECT_EQ(GetIp("ip_time=1"), none);
  EXPECT_EQ(GetIp("ip_time=7"), none);  // read as 1
  EXPECT_EQ(balanceCalls(), 1);

  // The other line life has its own entry.
  EXPECT_EQ(GetIp("ip_time=2"), "Failed to get IP, please try again later[04]");
  EXPECT_EQ(balanceCalls(), 2);
  EXPECT_FALSE(balances_.Load("alice-2"));

  // Once the stored second is reached the service is asked again; a balance
  // that came back leaves no entry.
  service_.Answer(std::string(kUserIp), Balance(2, 4));
  clock_ = t0 + 5;
  EXPECT_EQ(GetIp("ip_time=1"), "Failed to get IP, please try again later[04]");
  EXPECT_EQ(balanceCalls(), 3);
  EXPECT_FALSE(balances_.Load("alice-1"));
}

TEST_F(ApiHandlers, GetIpBindsUsableLinesToConsecutivePorts) {
  const std::int64_t p = FreeRun(4);
  Line badSn = Good("x");
  badSn.sn = Hide("");
  Line badServer = Good("y");
  badServer.server = "not enciphered";
  Line europe = Good("L3", "Eur ope", "G B", "Lon don");
  service_.Answer(std::string(kLineList),
                  LineList({Good("L1"), badSn, europe, badServer, Good("L5", "Asia", "CN", "Bei jing")}));

  EXPECT_EQ(GetIp("num=5&port=" + std::to_string(p)), Answer({p, p + 1, p + 2}));
  EXPECT_EQ(SnAt(p), "L1");
  EXPECT_EQ(SnAt(p + 1), "L3");
  EXPECT_EQ(SnAt(p + 2), "L5");
  EXPECT_EQ(SnAt(p + 3), "<none>");
  EXPECT_EQ(table_.Size(), 3u);

  // Spaces are gone from continent, country and city before the bind.
  const auto eu = table_.Load(p + 1);
  ASSERT_TRUE(eu);
  EXPECT_EQ(eu->ForwardIp, account_.euProxyDomain);
  EXPECT_EQ(eu->Country, "GB");
  EXPECT_EQ(eu->City, "London");
  EXPECT_EQ(eu->Server, kLineServer);
  EXPECT_EQ(eu->IpTime, "7200");
  EXPECT_EQ(eu->Ip, europe.ip);
  EXPECT_EQ(table_.Load(p + 2)->ForwardIp, account_.asProxyDomain);
  for (std::int64_t port : {p, p + 1, p + 2}) EXPECT_TRUE(port::IsListening(port)) << port;
  EXPECT_FALSE(port::IsListening(p + 3));

  // One-day lines; a list where nothing opens answers an empty body.
  const std::int64_t q = FreeRun(1);
  service_.Answer(std::string(kLineList), LineList({Good("D1")}));
  EXPECT_EQ(GetIp("ip_time=2&port=" + std::to_string(q)), Answer({q}));
  EXPECT_EQ(table_.Load(q)->IpTime, "86400");
  service_.Answer(std::string(kLineList), LineList({badSn, badServer}));
  EXPECT_EQ(GetIp("port=" + std::to_string(q)), "");
  EXPECT_EQ(SnAt(q), "D1");
}

TEST_F(ApiHandlers, PortsHeldElsewhereArePassedOverAndOwnPortsReused) {
  const std::int64_t p = FreeRun(4);
  asio::io_context io;
  // Takes the second port of the run for the length of the test, so the handler's bind there
  // fails. The run has four ports because three lines then need p, p + 2 and p + 3.
  tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p + 1)});

  service_.Answer(std::string(kLineList), LineList({Good("A"), Good("BB"), Good("CCC")}));
  EXPECT_EQ(GetIp("num=3&port=" + std::to_string(p)), Answer({p, p + 2, p + 3}));
  EXPECT_EQ(SnAt(p + 1), "<none>");
  EXPECT_EQ(SnAt(p + 2), "BB");
  EXPECT_FALSE(port::IsListening(p + 1));

  // This process's own port is used again: the entry is replaced and the
  // running listener serves the new line.
  service_.Answer(std::string(kLineList), LineList({Good("DDDD"), Good("EEEEE")}));
  EXPECT_EQ(GetIp("num=2&port=" + std::to_string(p)), Answer({p, p + 2}));
  EXPECT_EQ(SnAt(p), "DDDD");
  EXPECT_EQ(SnAt(p + 2), "EEEEE");
  // Two new lines replace the entries on the first two usable ports; the third port was not
  // reached and keeps its line.
  EXPECT_EQ(SnAt(p + 3), "CCC");
}

TEST_F(ApiHandlers, NoPortAbove65535) {
  for (std::int64_t port : {65534, 65535})
    if (!port::IsListening(port) && !CanListen(port)) GTEST_SKIP() << "port " << port << " is in use here";

  service_.Answer(std::string(kLineList), LineList({Good("A"), Good("BB"), Good("CCC")}));
  EXPECT_EQ(GetIp("num=3&port=65534"), Answer({65534, 65535}));
  EXPECT_EQ(table_.Size(), 2u);

  table_.ReleaseAll();
  Line a = Good("SA"), b = Good("SBB"), c = Good("SCCC");
  service_.Answer(std::string(kStaticList), StaticList({a, b, c}));
  EXPECT_EQ(Static("port=65534"), Answer({65534, 65535}));
  for (const auto& [port, session] : table_.Entries()) EXPECT_LE(port, 65535);
  EXPECT_EQ(table_.Size(), 2u);
}

using test::ScopedDescriptorRoom;

// Only as many lines are asked for as the descriptors left can hold ports for
// (other threads of the test may open a descriptor or two meanwhile, so the
// count is a range), and with none left nothing is asked at all.
TEST_F(ApiHandlers, NoLineIsAskedForThatNoDescriptorCouldListenFor) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const std::int64_t p = FreeRun(8);
  service_.Answer(std::string(kUserIp), Balance(1000, 1000));
  std::vector<Line> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back(Good(std::string(i, 'C')));
  service_.Answer(std::string(kLineList), LineList({eight[0], eight[1]}));
  {
    const ScopedDescriptorRoom room(5);
    ASSERT_TRUE(room.Set());
    EXPECT_EQ(GetIp("num=300&port=" + std::to_string(p)), Answer({p, p + 1}));
  }
  const auto asked = service_.Last(std::string(kLineList));
  ASSERT_TRUE(asked);
  const std::int64_t num = std::stoll(Field(*asked, "num"));
  EXPECT_GE(num, 1);
  EXPECT_LE(num, 5);

  // Static lines are all sent at once: those beyond the room stay unbound, and
  // the ports bound are the first of the run.
  table_.ReleaseAll();
  for (Line& l : eight) l.serverPort = Hide("1080");
  service_.Answer(std::string(kStaticList), StaticList(eight));
  std::string answer;
  {
    const ScopedDescriptorRoom room(5);
    ASSERT_TRUE(room.Set());
    answer = Static("port=" + std::to_string(p + 2));
  }
  const auto bound = static_cast<std::int64_t>(table_.Size());
  EXPECT_GE(bound, 1);
  EXPECT_LE(bound, 5);
  std::string expected;
  for (std::int64_t k = 0; k < bound; ++k) expected += Answer({p + 2 + k});
  EXPECT_EQ(answer, expected);
  EXPECT_FALSE(port::IsListening(p + 2 + bound));

  // No room: no call that could spend balance, and no port.
  const std::size_t calls = service_.Requests().size();
  {
    const ScopedDescriptorRoom room(-10);
    ASSERT_TRUE(room.Set());
    EXPECT_EQ(GetIp("num=3&port=" + std::to_string(p)), "");
    EXPECT_EQ(Static("port=" + std::to_string(p)), "");
  }
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), calls + 1);  // the balance alone
  EXPECT_EQ(requests.back().path, kUserIp);
}

TEST_F(ApiHandlers, StaticSendsItsFilters) {
  // Unlike GetIp, Static passes the country on as given: "all" is not cleared and the case is
  // kept. Without one it sends "us". The user name goes out in plain text.
  const struct {
    std::string query;
    std::string country, ip;
  } cases[] = {
      {"port=2000", "us", ""},
      {"port=2000&country=all&ip=203.0.113.5", "all", "203.0.113.5"},
      {"port=2000&country=De&ip=", "De", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Static(c.query), "No static IP obtained");
    const auto seen = service_.Last(std::string(kStaticList));
    ASSERT_TRUE(seen);
    const auto names = FormNames(seen->body);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"country", "ip", "user_name"}));
    EXPECT_EQ(Field(*seen, "user_name"), "alice");
    EXPECT_EQ(Field(*seen, "country"), c.country);
    EXPECT_EQ(Field(*seen, "ip"), c.ip);
  }
}

TEST_F(ApiHandlers, StaticFailureTexts) {
  const std::string failed = "Failed to obtain static IP", none = "No static IP obtained";
  std::string refused = StaticList({Good("S")});
  refused.replace(refused.find(R"("code":0)"), 8, R"("code":7)");
  const struct {
    std::string reply, answer;
  } cases[] = {
      {kDrop, failed},
      {"", failed},
      {"{", failed},
      {R"({"code":0,"data":"x"})", failed},
      {refused, none},
      {R"({"code":0,"data":[]})", none},
      {R"({"ret":0,"code":0})", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    service_.Answer(std::string(kStaticList), c.reply);
    EXPECT_EQ(Static("port=2000"), c.answer);
  }
  EXPECT_EQ(table_.Size(), 0u);
}

TEST_F(ApiHandlers, StaticBindsUsableLinesWithTheirOwnNode) {
  const std::int64_t p = FreeRun(3);
  Line noPort = Good("N");
  noPort.serverPort = Hide("");
  Line noSn = Good("O");
  noSn.sn = "";
  Line noServer = Good("P");
  noServer.server = Hide("");
  Line first = Good("S1", "", "D E", "Ber lin");
  first.serverPort = Hide("8080");
  Line second = Good("S2");
  second.serverPort = Hide("80x");  // bound and listed, its port refuses clients
  service_.Answer(std::string(kStaticList), StaticList({noPort, noSn, first, noServer, second}));

  EXPECT_EQ(Static("port=" + std::to_string(p)), Answer({p, p + 1}));
  const auto s1 = table_.Load(p);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Sn, "S1");
  EXPECT_EQ(s1->ForwardIp, kLineServer);
  EXPECT_EQ(s1->ForwardPort, 8080);
  EXPECT_EQ(s1->IpTime, "86400");
  EXPECT_EQ(s1->Country, "DE");
  EXPECT_EQ(s1->City, "Berlin");
  EXPECT_EQ(table_.Load(p + 1)->ForwardPort, 0);
  EXPECT_EQ(table_.Size(), 2u);
  EXPECT_TRUE(port::IsListening(p) && port::IsListening(p + 1));
  EXPECT_FALSE(port::IsListening(p + 2));  // the unusable lines took no port
}

TEST_F(ApiHandlers, BoundLinesKeepWhatTheListingShows) {
  const std::int64_t p = FreeRun(2);
  Line line = Good("L1", "NorthAmerica", "US", "San Antonio");
  line.state = "Texas State";  // shown as sent, spaces and all
  line.isp = "Big Isp";
  service_.Answer(std::string(kLineList), LineList({line}));
  ASSERT_EQ(GetIp("port=" + std::to_string(p)), Answer({p}));
  Line fixed = Good("S1");
  fixed.serverPort = Hide("8080");
  fixed.state = "Ohio";
  fixed.isp = "Small Isp";
  service_.Answer(std::string(kStaticList), StaticList({fixed}));
  clock_ += 60;
  ASSERT_EQ(Static("port=" + std::to_string(p + 1)), Answer({p + 1}));

  const struct {
    std::int64_t port;
    std::string state, isp;
    bool isStatic;
    std::int64_t boundAt;
  } cases[] = {
      {p, "Texas State", "Big Isp", false, 1'700'000'000},
      {p + 1, "Ohio", "Small Isp", true, 1'700'000'060},
  };
  for (const auto& c : cases) {
    const auto s = table_.Load(c.port);
    ASSERT_TRUE(s) << c.port;
    EXPECT_EQ(s->State, c.state);
    EXPECT_EQ(s->Isp, c.isp);
    EXPECT_EQ(s->Static, c.isStatic);
    EXPECT_EQ(s->BoundAt, c.boundAt);
  }
  EXPECT_EQ(table_.Load(p)->City, "SanAntonio");  // the city still loses its spaces
}

// A call counts as answered when its answer arrived and was read, whatever
// the service said in it.
TEST_F(ApiHandlers, ServiceCallsAreCountedByHowTheyEnded) {
  const std::string ok = Balance(3, 9);
  struct Counts {
    int balanceOk = 0, balanceError = 0, listOk = 0, listError = 0, staticOk = 0, staticError = 0;
    bool operator==(const Counts&) const = default;
  };
  const struct {
    std::string balance, list, staticList;
    Counts want;
  } cases[] = {
      {kDrop, "", kDrop, {0, 1, 0, 0, 0, 1}},
      {"", "", "", {0, 1, 0, 0, 0, 1}},
      {"not json", "", "{", {0, 1, 0, 0, 0, 1}},
      {R"({"code":2})", "", R"({"code":7,"data":[]})", {1, 0, 0, 0, 1, 0}},
      {Balance(0, 9), "", R"({"code":0,"data":[]})", {1, 0, 0, 0, 1, 0}},
      {ok, kDrop, "", {1, 0, 0, 1, 0, 1}},
      {ok, R"({"code":0,"data":{}})", "", {1, 0, 0, 1, 0, 1}},
      {ok, R"({"code":1,"data":[]})", "", {1, 0, 1, 0, 0, 1}},
  };
  auto now = [] {
    const auto b = base::ServiceCallCount(base::ServiceCall::kBalance), l = base::ServiceCallCount(base::ServiceCall::kLineList),
               s = base::ServiceCallCount(base::ServiceCall::kStatic);
    return std::array<std::uint64_t, 6>{b.answered, b.failed, l.answered, l.failed, s.answered, s.failed};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance + " / " + c.list + " / " + c.staticList);
    balances_.Clear();
    service_.Answer(std::string(kUserIp), c.balance);
    service_.Answer(std::string(kLineList), c.list);
    service_.Answer(std::string(kStaticList), c.staticList);
    const auto before = now();
    GetIp("port=1026");
    Static("port=2000");
    const auto after = now();
    const Counts got{static_cast<int>(after[0] - before[0]), static_cast<int>(after[1] - before[1]),
                     static_cast<int>(after[2] - before[2]), static_cast<int>(after[3] - before[3]),
                     static_cast<int>(after[4] - before[4]), static_cast<int>(after[5] - before[5])};
    EXPECT_TRUE(got == c.want) << got.balanceOk << got.balanceError << got.listOk << got.listError << got.staticOk
                               << got.staticError;
  }
  // A request that never reaches the service is no call at all.
  const auto before = now();
  GetIp("port=80");
  EXPECT_EQ(now(), before);
}

TEST_F(ApiHandlers, PortFreeReleasesOneOrAll) {
  const struct {
    std::string query;
    std::vector<std::int64_t> left;
  } cases[] = {
      {"port=30001", {30000, 30002}},
      {"port=%2B30001", {30000, 30002}},
      {"port=30001&port=30002", {30000, 30002}},
      {"port=-5", {30000, 30001, 30002}},
      {"port=99999999999999999999", {30000, 30001, 30002}},
      {"", {}},
      {"port=0", {}},
      {"port=", {}},
      {"port=abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    table_.ReleaseAll();
    for (std::int64_t port : {30000, 30001, 30002}) {
      lines::Session s = lines::kSessionTemplate;
      s.Sn = "sn" + std::to_string(port);
      table_.Bind(port, s);
    }
    EXPECT_EQ(PortFree(ports_, QueryParams::Parse(c.query)), "Success");
    std::vector<std::int64_t> left;
    for (const auto& [port, session] : table_.Entries()) left.push_back(port);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace vireo::control
