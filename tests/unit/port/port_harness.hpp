// The loopback harness of the port proxy's component tests: real listeners
// bound with BindPortListener, a scripted upstream SOCKS node (version 5 or 6),
// a destination that records every byte it receives, a bounded blocking
// client and the fixture that gives each test a log folder of its own.
#pragma once

#include "base/limited_lines.hpp"
#include "base/logger.hpp"
#include "control/handlers.hpp"
#include "lines/account.hpp"
#include "lines/session.hpp"
#include "port/dispatch.hpp"
#include "port/listeners.hpp"
#include "port/node_credentials.hpp"
#include "service/service_client.hpp"
#include "test_workers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace vireo::port {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The error reply as a client sees it.
inline std::string Reply403(std::string_view msg) {
  return "HTTP/1.1 403 Forbidden \nContent-Type: text/plain; charset=utf-8\n"
         "Proxy-Authenticate: Basic realm=\"\"\n\nerrorMsg: " +
         std::string(msg);
}

// The reply for an answer that failed at the gateway.
inline std::string ReplyGateway(int status, std::string_view reason, std::string_view msg) {
  const std::string body = "errorMsg: " + std::string(msg);
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string kSocksNoAuth = B({5, 0});
const std::string kSocksGranted = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
// Lower-case MD5 of the account password "secret".
constexpr std::string_view kPwdMd5 = "5ebe2294ecd0e0f08eab7690d2a6ee69";

inline std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- Loopback peers ----------------------------------------------------------

// A server on its own thread and io_context; each accepted connection is
// served by its own coroutine.
class LoopbackServer {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket)>;

  explicit LoopbackServer(Serve serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), serve_(std::move(serve)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve_(std::move(s)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Serve serve_;
  std::thread thread_;
};

// What a test destination received on each of its connections, in order of
// arrival, and whether each has ended. Any thread may use it.
class ConnectionLog {
 public:
  // A new connection; returns its index.
  std::size_t Open() {
    std::lock_guard lock(mu_);
    conns_.emplace_back();
    return conns_.size() - 1;
  }
  // Appends bytes to connection i; `then` runs on its bytes so far, under the lock.
  template <class Then = bool (*)(const std::string&)>
  bool Record(std::size_t i, std::string_view bytes, Then then = [](const std::string&) { return false; }) {
    bool result;
    {
      std::lock_guard lock(mu_);
      conns_[i].data.append(bytes);
      result = then(conns_[i].data);
    }
    cv_.notify_all();
    return result;
  }
  void End(std::size_t i) {
    {
      std::lock_guard lock(mu_);
      conns_[i].ended = true;
    }
    cv_.notify_all();
  }

  // Waits until connection i has received at least n bytes.
  bool WaitReceived(std::size_t i, std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return conns_.size() > i && conns_[i].data.size() >= n; });
  }
  // Everything connection i received, once it has ended.
  std::optional<std::string> Finished(std::size_t i, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return conns_.size() > i && conns_[i].ended; })) return std::nullopt;
    return conns_[i].data;
  }
  std::size_t Connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  struct Conn {
    std::string data;
    bool ended = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> conns_;
};

// The destination. Records every byte of each connection; either echoes them,
// or answers `answer` once `ready` holds for what has arrived and then stops
// sending (half-close), still recording until the other side ends.
class Origin {
 public:
  using Ready = std::function<bool(const std::string&)>;

  static Ready AtLeast(std::size_t n) {
    return [n](const std::string& got) { return got.size() >= n; };
  }
  static Ready HeadEnd() {
    return [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; };
  }

  // An echoing destination.
  Origin() : echo_(true) {}
  Origin(std::string answer, Ready ready) : answer_(std::move(answer)), ready_(std::move(ready)) {}

  int Port() const { return server_.Port(); }

  bool WaitReceived(std::size_t i, std::size_t n, std::chrono::milliseconds limit = 10s) {
    return log_.WaitReceived(i, n, limit);
  }
  std::optional<std::string> Finished(std::size_t i, std::chrono::milliseconds limit = 10s) {
    return log_.Finished(i, limit);
  }

 private:
  asio::awaitable<void> Serve(tcp::socket s) {
    const std::size_t i = log_.Open();
    std::vector<char> buf(64 * 1024);
    bool answered = false;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      const bool answer_now = log_.Record(i, std::string_view(buf.data(), n), [&](const std::string& got) {
        return !echo_ && !answered && ready_(got) && (answered = true);
      });
      if (ec) break;
      if (echo_) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
        if (wec) break;
      } else if (answer_now) {
        co_await asio::async_write(s, asio::buffer(answer_), kTuple);
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
      }
    }
    log_.End(i);
  }

  const bool echo_ = false;
  const std::string answer_;
  const Ready ready_;
  ConnectionLog log_;
  LoopbackServer server_{[this](tcp::socket s) { return Serve(std::move(s)); }};  // last: stops first
};

// What the node saw of one upstream dial.
struct NodeRecord {
  std::string greeting;  // version, method count and methods, as received
  std::string user;
  std::string password;
  int version = 0;  // of the request
  int cmd = 0;
  int atyp = 0;
  std::string host;  // dotted or compressed IP text, or the name
  int port = 0;
  std::chrono::milliseconds waited{0};  // from the sign-in's answer to the request
};

// The upstream SOCKS node. It answers in the version it is greeted with (5 or
// 6), always picks username/password, records the exchange, and connects every
// request to the origin, whatever destination it names. A silent node accepts
// and never answers; a refusing one refuses the request with reply code 5.
// Nodes that are hard on idle connections: kCloseIdle closes a signed-in
// connection whose request has not come within kIdleLimit, kHangUpLate reads a
// request that came later than that and then closes without a reply;
// kStallRequest reads the request and never answers it.
class Node {
 public:
  enum class Mode { kAccept, kRefuseAuth, kRefuseRequest, kSilent, kCloseIdle, kHangUpLate, kStallRequest };
  static constexpr auto kIdleLimit = 100ms;

  explicit Node(int originPort, Mode mode = Mode::kAccept) : origin_port_(originPort), mode_(mode) {}

  int Port() const { return server_.Port(); }
  // Connections accepted so far, and open now.
  int Accepted() const { return accepted_.load(); }
  int Open() const { return open_.load(); }
  // Connections accepted from now on are served in `mode`.
  void SetMode(Mode mode) { mode_.store(mode); }
  // Every sign-in is answered this much later (a distant node).
  void SetSignInDelay(std::chrono::milliseconds d) { signInDelay_.store(d.count()); }
  std::size_t Records() {
    std::lock_guard lock(mu_);
    return records_.size();
  }

  std::optional<NodeRecord> Record(std::size_t i, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return records_.size() > i; })) return std::nullopt;
    return records_[i];
  }

 private:
  void Commit(NodeRecord r) {
    {
      std::lock_guard lock(mu_);
      records_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  static asio::awaitable<std::optional<std::string>> ReadN(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kTuple);
    if (ec) co_return std::nullopt;
    co_return out;
  }

  static asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec) co_return;
      }
      if (ec) co_return;
    }
  }

  asio::awaitable<void> Serve(tcp::socket c) {
    ++accepted_;
    ++open_;
    struct Closed {
      std::atomic<int>& open;
      ~Closed() { --open; }
    } closed{open_};
    const Mode mode_ = this->mode_.load();
    NodeRecord r;
    auto head = co_await ReadN(c, 2);
    if (!head) co_return;
    auto methods = co_await ReadN(c, static_cast<unsigned char>((*head)[1]));
    if (!methods) co_return;
    r.greeting = *head + *methods;
    if (mode_ == Mode::kSilent) {
      Commit(r);
      co_await ReadN(c, 1);  // until the dialler gives up
      co_return;
    }
    const char v = (*head)[0];
    if (const auto delay = std::chrono::milliseconds(signInDelay_.load()); delay > 0ms) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(kTuple);
    }
    const std::string choice{v, 2};
    co_await asio::async_write(c, asio::buffer(choice), kTuple);

    auto ulen = co_await ReadN(c, 2);
    if (!ulen) co_return;
    auto user = co_await ReadN(c, static_cast<unsigned char>((*ulen)[1]));
    auto plen = co_await ReadN(c, 1);
    if (!user || !plen) co_return;
    auto pass = co_await ReadN(c, static_cast<unsigned char>((*plen)[0]));
    if (!pass) co_return;
    r.user = *user;
    r.password = *pass;
    const bool ok = mode_ != Mode::kRefuseAuth;
    const std::string status{1, static_cast<char>(ok ? 0 : 1)};
    co_await asio::async_write(c, asio::buffer(status), kTuple);
    if (!ok) {
      Commit(r);
      co_return;
    }

    const auto signedIn = Clock::now();
    if (mode_ == Mode::kCloseIdle) {
      asio::steady_timer idle(co_await asio::this_coro::executor, kIdleLimit);
      auto first = co_await (c.async_wait(tcp::socket::wait_read, kTuple) || idle.async_wait(kTuple));
      if (first.index() == 1) co_return;
    }
    auto req = co_await ReadN(c, 4);
    if (!req) co_return;
    r.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signedIn);
    r.version = static_cast<unsigned char>((*req)[0]);
    r.cmd = static_cast<unsigned char>((*req)[1]);
    r.atyp = static_cast<unsigned char>((*req)[3]);
    std::optional<std::string> addr;
    if (r.atyp == 1 || r.atyp == 4) {
      addr = co_await ReadN(c, r.atyp == 1 ? 4 : 16);
      if (!addr) co_return;
      if (r.atyp == 1) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(addr->data(), b.size(), b.data());
        r.host = asio::ip::address_v4(b).to_string();
      } else {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(addr->data(), b.size(), b.data());
        r.host = asio::ip::address_v6(b).to_string();
      }
    } else if (r.atyp == 3) {
      auto len = co_await ReadN(c, 1);
      if (!len) co_return;
      addr = co_await ReadN(c, static_cast<unsigned char>((*len)[0]));
      if (!addr) co_return;
      r.host = *addr;
    }
    auto port = co_await ReadN(c, 2);
    if (!port) co_return;
    r.port = (static_cast<unsigned char>((*port)[0]) << 8) | static_cast<unsigned char>((*port)[1]);
    Commit(r);
    if (mode_ == Mode::kHangUpLate && r.waited >= kIdleLimit) co_return;
    if (mode_ == Mode::kStallRequest) {
      co_await ReadN(c, 1);  // until the dialler gives up
      co_return;
    }
    if (mode_ == Mode::kRefuseRequest) {
      const std::string refused{v, 5, 0, 1, 0, 0, 0, 0, 0, 0};
      co_await asio::async_write(c, asio::buffer(refused), kTuple);
      co_return;
    }

    tcp::socket up(co_await asio::this_coro::executor);
    auto [cec] = co_await up.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(origin_port_)), kTuple);
    const std::string reply{v, static_cast<char>(cec ? 5 : 0), 0, 1, 127, 0, 0, 1, 0, 80};
    co_await asio::async_write(c, asio::buffer(reply), kTuple);
    if (cec) co_return;
    co_await (Pump(c, up) || Pump(up, c));
  }

  const int origin_port_;
  std::atomic<Mode> mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NodeRecord> records_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<std::chrono::milliseconds::rep> signInDelay_{0};
  LoopbackServer server_{[this](tcp::socket s) { return Serve(std::move(s)); }};  // last: stops first
};

// A blocking loopback client whose every receive and send is bounded.
class Client {
 public:
  explicit Client(int port, std::chrono::seconds limit = 10s) : limit_(limit) {
    Open();
    Connect(port);
  }
  // Only the socket: Connect comes later.
  struct Unconnected {};
  explicit Client(Unconnected, std::chrono::seconds limit = 10s) : limit_(limit) { Open(); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Leaves with a reset, as a client that is killed or times out may.
  void Reset() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd_);
    fd_ = -1;
  }

  // Reads until n bytes have arrived, the peer has closed, or time is up.
  std::string Read(std::size_t n) {
    std::string out;
    const auto end = Clock::now() + limit_;
    char buf[65536];
    while (out.size() < n && Clock::now() < end) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got == 0) eof_ = true;
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Reads until the peer closes (or time is up).
  std::string ReadAll() { return Read(std::string::npos); }
  bool SawEof() const { return eof_; }
  // The peer closed or reset the connection (as opposed to time running out).
  bool Ended() const { return ended_; }

 private:
  void Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(limit_.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  std::chrono::seconds limit_;
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool ended_ = false;
};

// Runs the local SOCKS5 greeting and CONNECT request; true when both got the
// success answers.
inline bool SocksConnect(Client& c, const std::string& request) {
  return c.Send(B({5, 1, 0})) && c.Read(2) == kSocksNoAuth && c.Send(request) && c.Read(10) == kSocksGranted;
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen());
  return out;
}

// The highest descriptor now open, and how many are open.
struct OpenFds {
  int highest = 2;
  int count = 0;
};
inline OpenFds ListOpenFds() {
  OpenFds fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      fds.highest = std::max(fds.highest, std::atoi(e->d_name));
      ++fds.count;
    }
    ::closedir(d);
  }
  return fds;
}
inline int HighestOpenFd() { return ListOpenFds().highest; }

// ---- Fixture -------------------------------------------------------------------

class ForwardTest : public ::testing::Test {
 protected:
  // The account every test line is dialled under, the table the test ports
  // read their lines from (it tells no one of a change), and what the test
  // ports serve their connections with: the listeners outlive each test.
  static const lines::Account& TestAccount() {
    static const lines::Account account = [] {
      lines::Account a;
      a.userName = "acct";
      a.password = "secret";
      return a;
    }();
    return account;
  }
  static lines::PortTable& Table() {
    static lines::PortTable table;
    return table;
  }
  static const PortContext& Ports() {
    static const PortSettings settings;
    static const PortContext ports{TestAccount(), Table(), settings, test::Workers()};
    return ports;
  }
  // A context like Ports() with time limits of its own, for a test that
  // cannot wait the product's: like the listeners bound with it, it is kept
  // for the rest of the process.
  static const PortContext& PortsWith(TimeLimits limits) {
    PortSettings settings;
    settings.limits = limits;
    return PortsWith(std::move(settings));
  }
  // The same with settings of its own throughout.
  static const PortContext& PortsWith(PortSettings settings) {
    struct Kept {
      PortSettings settings;
      PortContext context{TestAccount(), Table(), settings, test::Workers()};
    };
    static std::list<Kept> kept;
    kept.emplace_back().settings = std::move(settings);
    return kept.back().context;
  }
  // The node login of a test line, as a port's connections sign in with it.
  static NodeLogin LoginFor(const lines::Session& line, std::chrono::milliseconds dialLimit = TimeLimits{}.nodeDial) {
    return LoginOf(line, TestAccount(), dialLimit);
  }

  // The shared logger writes into the working directory: each test runs in a
  // folder of its own, and a date of its own makes the logger open a fresh
  // file there.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "vireo-forward-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    base::Logger().SetClockForTesting(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1893499200)); });
    base::Logger().Flush();
  }
  void TearDown() override {
    // What the test's refusals and failures left only counted is told here,
    // not in the next test's log. Then back to today's file, opened here
    // too, so that lines logged after the test stay out of the caller's
    // folder.
    base::TellLeftOutNow();
    base::Logger().SetClockForTesting({});
    base::Logger().Flush();
    fs::current_path(old_cwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // What the shared logger has written so far: its queue is flushed first.
  std::string LogText() const {
    base::Logger().Flush();
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / base::kLogFolder, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  int CountLog(std::string_view needle) const {
    const std::string text = LogText();
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // A port above the ephemeral range that this process now listens on,
  // serving its connections with `context`.
  static int ListeningPort(const PortContext& context = Ports()) {
    static std::mt19937 gen(static_cast<unsigned>(::getpid()));
    for (int tries = 0; tries < 200; ++tries) {
      const int port = 61000 + static_cast<int>(gen() % 4000);
      if (IsListening(port)) continue;
      if (BindPortListener(port, context) == BindOutcome::kListening) return port;
    }
    ADD_FAILURE() << "no free port";
    return 0;
  }

  // A session as the control API stores it for a line on `nodePort`.
  static lines::Session LineOn(int nodePort, std::string ipTime = "86400", std::int64_t useType = 0) {
    lines::Session s = lines::kSessionTemplate;
    s.Sn = "sn123";
    s.Server = "srv1";
    s.Country = "US";
    s.City = "NewYork";
    s.SessionId = "sid456";
    s.IpTime = std::move(ipTime);
    s.ForwardIp = "127.0.0.1";
    s.ForwardPort = nodePort;
    s.Deduction = "1";
    s.Ip = "203.0.113.5";
    s.UseType = useType;
    return s;
  }

  fs::path old_cwd_;
  fs::path dir_;
};

}  // namespace
}  // namespace vireo::port
