// Component tests of the port proxy on loopback: real listeners bound with
// BindPortListener, a scripted upstream SOCKS node (version 5 or 6) and a
// destination that records every byte it receives.
#include "Proxy/Forward.hpp"

#include "Proxy/Api.hpp"
#include "Proxy/Center.hpp"
#include "lib/logger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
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
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vireo::Proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Completion token for the coroutines here: an awaited call hands back its error code as the first
// tuple element instead of throwing. The coroutines run detached, so they test that code and end
// quietly when a peer closes.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Turns a list of byte values into a string. Zero bytes survive because each is pushed singly,
// where a C string literal would end at the first one, and a value above 127 such as 0xbb keeps
// its bit pattern in the char.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The error reply as a client sees it.
std::string Reply403(std::string_view msg) {
  // The lines end in a bare \n and a blank follows "Forbidden"; tests compare the reply byte for
  // byte, so both matter. It carries no length, so a client knows the end only by the close.
  return "HTTP/1.1 403 Forbidden \nContent-Type: text/plain; charset=utf-8\n"
         "Proxy-Authenticate: Basic realm=\"\"\n\nerrorMsg: " +
         std::string(msg);
}

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string kSocksNoAuth = B({5, 0});
// Ten bytes: version 5, status 0, a reserved 0, address type 1, then four address bytes and two
// port bytes, all zero. SocksConnect reads exactly this many.
const std::string kSocksGranted = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
// Lower-case MD5 of the account password "secret".
constexpr std::string_view kPwdMd5 = "5ebe2294ecd0e0f08eab7690d2a6ee69";

// Replaces each occurrence of from. `from` must not be empty, since an empty needle matches at
// every position and the loop would not end.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` itself is
  // not replaced again.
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

  // Port 0 lets the kernel pick a free port. The acceptor listens as soon as it is constructed, so
  // Port() is valid and peers can connect even before the thread gets to run.
  explicit LoopbackServer(Serve serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), serve_(std::move(serve)) {
    // Queued before the thread starts: run() returns at once on a context without work, and then
    // nothing would be accepted.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    // Stopping does not wait for open connections; run() returns after the handler in progress.
    // Once the join is done no coroutine can run any more, so the members can be destroyed without
    // a race.
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine so that a long-lived one does not hold up the next
      // accept. All of them share the one thread, so they interleave only at their co_await
      // points.
      asio::co_spawn(io_, serve_(std::move(s)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Serve serve_;
  std::thread thread_;
};

// The destination. Records every byte of each connection; either echoes them,
// or answers `answer` once `ready` holds for what has arrived and then stops
// sending (half-close), still recording until the other side ends.
class Origin {
 public:
  using Ready = std::function<bool(const std::string&)>;

  // Conditions for the scripted answer. Origin evaluates them on all bytes received so far, not on
  // the latest piece, so a boundary split over two receives is still found. They run with Origin's
  // mutex held and must not call back into it.
  static Ready AtLeast(std::size_t n) {
    return [n](const std::string& got) { return got.size() >= n; };
  }
  static Ready HeadEnd() {
    return [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; };
  }

  // An echoing destination.
  Origin() : echo_(true) {}
  // echo_ keeps its default of false here, which makes Serve consult ready_ and send answer_.
  Origin(std::string answer, Ready ready) : answer_(std::move(answer)), ready_(std::move(ready)) {}

  int Port() const { return server_.Port(); }

  // Waits until connection i has received at least n bytes.
  bool WaitReceived(std::size_t i, std::size_t n, std::chrono::milliseconds limit = 10s) {
    // Connections are numbered from 0 in the order they are served. False means that the time ran
    // out first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return conns_.size() > i && conns_[i].data.size() >= n; });
  }
  // Everything connection i received, once it has ended.
  std::optional<std::string> Finished(std::size_t i, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // A connection counts as ended only after its last bytes were appended, so the copy is
    // complete. An empty optional means it was still open at the limit, or was never made.
    if (!cv_.wait_for(lock, limit, [&] { return conns_.size() > i && conns_[i].ended; })) return std::nullopt;
    return conns_[i].data;
  }

 private:
  struct Conn {
    std::string data;
    bool ended = false;
  };

  asio::awaitable<void> Serve(tcp::socket s) {
    // The connection is remembered by index, not by reference: another connection may grow conns_
    // while this one waits, which can move the elements.
    std::size_t i;
    {
      std::lock_guard lock(mu_);
      conns_.emplace_back();
      i = conns_.size() - 1;
    }
    std::vector<char> buf(64 * 1024);
    bool answered = false;
    for (;;) {
      // At the end of the stream n is 0, so the code below appends nothing, and the loop leaves
      // only after waiters have been notified.
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      bool answer_now = false;
      {
        std::lock_guard lock(mu_);
        conns_[i].data.append(buf.data(), n);
        // The flag lets the answer go out once, however many receives still follow. Only the
        // decision is taken under the lock; the write comes after it is released, because a
        // coroutine must not suspend while holding the mutex.
        if (!echo_ && !answered && ready_(conns_[i].data)) answer_now = answered = true;
      }
      cv_.notify_all();
      if (ec) break;
      if (echo_) {
        // The write completes before the next read, since both use the same buffer.
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
        if (wec) break;
      } else if (answer_now) {
        co_await asio::async_write(s, asio::buffer(answer_), kTuple);
        boost::system::error_code ignored;
        // Closing only the sending side tells the other end that the answer is complete while this
        // loop goes on recording. A full close could lose bytes still on their way and spoil the
        // comparison in Finished.
        s.shutdown(tcp::socket::shutdown_send, ignored);
      }
    }
    {
      std::lock_guard lock(mu_);
      // Reached after a read error, an end of stream and a failed echo write alike, so a waiter in
      // Finished is released in each case.
      conns_[i].ended = true;
    }
    cv_.notify_all();
  }

  const bool echo_ = false;
  const std::string answer_;
  const Ready ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  // Being last also means it is built last: its thread may call Serve at once, and by then the
  // mutex, the condition variable and the list exist.
  LoopbackServer server_{[this](tcp::socket s) { return Serve(std::move(s)); }};  // last: stops first
};

// What the node saw of one upstream dial.
struct NodeRecord {
  std::string greeting;  // version, method count and methods, as received
  std::string user;
  std::string password;
  // Taken from the request, separately from the greeting's version byte, so a test can check that
  // both agree. It stays 0, like the fields below, when the dial ended before a request came.
  int version = 0;  // of the request
  int cmd = 0;
  int atyp = 0;
  std::string host;  // dotted or compressed IP text, or the name
  int port = 0;
};

// The upstream SOCKS node. It answers in the version it is greeted with (5 or
// 6), always picks username/password, records the exchange, and connects every
// request to the origin, whatever destination it names. A silent node accepts
// and never answers.
class Node {
 public:
  // kRefuseAuth goes through the whole password exchange and then answers with failure; kSilent
  // reads the greeting and sends nothing.
  enum class Mode { kAccept, kRefuseAuth, kSilent };

  explicit Node(int originPort, Mode mode = Mode::kAccept) : origin_port_(originPort), mode_(mode) {}

  int Port() const { return server_.Port(); }

  // Dials are numbered in the order they were committed. One that broke off before reaching a
  // Commit leaves no record, so waiting for it ends in an empty optional.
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

  // Returns exactly n bytes or nothing: a stream that ends early gives an empty optional, so
  // callers never parse a partial field. With n = 0 it completes at once with an empty string,
  // which covers zero-length names and method lists.
  static asio::awaitable<std::optional<std::string>> ReadN(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kTuple);
    if (ec) co_return std::nullopt;
    co_return out;
  }

  // Copies one direction until reading or writing fails. It neither closes nor half-closes the
  // target; Serve does that by letting both sockets go.
  static asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      // Bytes are passed on before the error is looked at, so data delivered along with an error
      // would not be dropped.
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec) co_return;
      }
      if (ec) co_return;
    }
  }

  // Plays one dial in protocol order: greeting, method choice, user and password, request,
  // connection to the origin, relay. An early return closes the connection, because the socket
  // belongs to this coroutine.
  asio::awaitable<void> Serve(tcp::socket c) {
    NodeRecord r;
    auto head = co_await ReadN(c, 2);
    if (!head) co_return;
    // The cast matters for a length byte above 127: as a signed char it would turn negative and
    // then into a huge size.
    auto methods = co_await ReadN(c, static_cast<unsigned char>((*head)[1]));
    if (!methods) co_return;
    r.greeting = *head + *methods;
    if (mode_ == Mode::kSilent) {
      // Committed before the wait, so that a test can see the greeting while the dial is still
      // hanging.
      Commit(r);
      co_await ReadN(c, 1);  // until the dialler gives up
      co_return;
    }
    // The node echoes the greeted version in its answers, which lets the same code serve both 5
    // and 6.
    const char v = (*head)[0];
    // Braces build a two-byte string: the version, then method 2, username/password. With
    // parentheses the same arguments would mean v copies of the byte 2.
    const std::string choice{v, 2};
    co_await asio::async_write(c, asio::buffer(choice), kTuple);

    // The first byte is the version of the password exchange and is not checked; the second is the
    // length of the user name.
    auto ulen = co_await ReadN(c, 2);
    if (!ulen) co_return;
    auto user = co_await ReadN(c, static_cast<unsigned char>((*ulen)[1]));
    auto plen = co_await ReadN(c, 1);
    if (!user || !plen) co_return;
    auto pass = co_await ReadN(c, static_cast<unsigned char>((*plen)[0]));
    if (!pass) co_return;
    r.user = *user;
    r.password = *pass;
    const bool ok = mode_ == Mode::kAccept;
    // Byte 1 is the version of the password exchange, not the SOCKS version; the second byte is 0
    // for accepted and non-zero for refused.
    const std::string status{1, static_cast<char>(ok ? 0 : 1)};
    co_await asio::async_write(c, asio::buffer(status), kTuple);
    if (!ok) {
      Commit(r);
      co_return;
    }

    // Version, command, a reserved byte and the address type. The type decides how many bytes
    // follow, so the address cannot be read in the same step.
    auto req = co_await ReadN(c, 4);
    if (!req) co_return;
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
        // to_string gives the compressed form, so the expected hosts must be written that way too,
        // such as 2001:db8::1.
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
    // The high byte comes first: 0x1f, 0x90 gives 31 * 256 + 144 = 8080. Without the casts a byte
    // above 127 would be sign-extended and spoil the sum.
    r.port = (static_cast<unsigned char>((*port)[0]) << 8) | static_cast<unsigned char>((*port)[1]);
    // The request is recorded before the origin is dialled, so it is there even if that connection
    // fails.
    Commit(r);

    tcp::socket up(co_await asio::this_coro::executor);
    auto [cec] = co_await up.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(origin_port_)), kTuple);
    const std::string reply{v, static_cast<char>(cec ? 5 : 0), 0, 1, 127, 0, 0, 1, 0, 80};
    co_await asio::async_write(c, asio::buffer(reply), kTuple);
    if (cec) co_return;
    // The first pump to finish cancels the other, and both sockets close as the coroutine ends. A
    // half-close from either side therefore ends the whole connection, so a test must have its
    // echo back before it shuts down its own side.
    co_await (Pump(c, up) || Pump(up, c));
  }

  const int origin_port_;
  const Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NodeRecord> records_;
  LoopbackServer server_{[this](tcp::socket s) { return Serve(std::move(s)); }};  // last: stops first
};

// A blocking loopback client whose every receive and send is bounded.
class Client {
 public:
  // The limit serves as timeout for each socket call and as the deadline of a whole Read. A failed
  // connect does not throw; it is kept in connected_, and later sends fail.
  explicit Client(int port, std::chrono::seconds limit = 10s) : limit_(limit) {
    Open();
    Connect(port);
  }
  // Only the socket: Connect comes later.
  struct Unconnected {};
  // Lets a test own the descriptor in advance, for a connect at a moment when no new one can be
  // opened.
  explicit Client(Unconnected, std::chrono::seconds limit = 10s) : limit_(limit) { Open(); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor; a copy would close it twice.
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

  bool Send(std::string_view b) {
    while (!b.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the test process.
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // send may take only part of the data, so the rest goes round again. False means an error or
      // a send timeout, possibly after some bytes went out.
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until n bytes have arrived, the peer has closed, or time is up.
  std::string Read(std::size_t n) {
    std::string out;
    // The deadline is checked between receives, and each receive may itself wait up to the limit.
    // A call can thus last almost twice the limit when data trickles in.
    const auto end = Clock::now() + limit_;
    char buf[65536];
    while (out.size() < n && Clock::now() < end) {
      // Asking for no more than is still missing leaves later bytes in the socket for the next
      // Read. Reading the CONNECT answer by its exact length thus keeps tunnel bytes that arrive
      // right behind it.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got == 0) eof_ = true;
      // An orderly close sets both flags, a reset sets only ended_, and a receive timeout (EAGAIN)
      // sets neither. Tests can so tell a closed connection from a silent one.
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
    // Only whole seconds are passed on, in line with the type of limit_.
    timeval tv{static_cast<time_t>(limit_.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Without TCP_NODELAY the kernel may hold back a small send until earlier data is acknowledged
    // and merge it with the next, which would blur the separate receives some cases depend on.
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
bool SocksConnect(Client& c, const std::string& request) {
  // The short-circuit order is part of the protocol: the request goes out only after the greeting
  // is answered. Sent in one piece, the two are rejected, as the case
  // SocksGreetingAndRequestTogether shows.
  return c.Send(B({5, 1, 0})) && c.Read(2) == kSocksNoAuth && c.Send(request) && c.Read(10) == kSocksGranted;
}

// The same seed gives the same bytes on every run, so a failure can be repeated; different seeds
// give each client its own data.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen());
  return out;
}

// ---- Fixture -------------------------------------------------------------------

class ForwardTest : public ::testing::Test {
 protected:
  // These globals feed the upstream login: the credential cases expect user names that start with
  // "acct" and the MD5 of "secret" as password.
  static void SetUpTestSuite() {
    UserName = "acct";
    Pwd = "secret";
  }

  // The shared logger writes into the working directory: each test runs in a
  // folder of its own, and a date of its own makes the logger open a fresh
  // file there.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "vireo-forward-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    // The folder must already have been changed here, because the fresh log file is opened
    // relative to the current one.
    lib::Logger().SetClockForTesting(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1893499200)); });
    lib::Logger();
  }
  void TearDown() override {
    // Back to today's file, opened here too, so that lines logged after the
    // test stay out of the caller's folder.
    lib::Logger().SetClockForTesting({});
    lib::Logger();
    // The process leaves the folder before it is removed, so the next test does not start in a
    // directory that no longer exists.
    fs::current_path(old_cwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string LogText() const {
    std::string all;
    std::error_code ec;
    // With the error code a missing log folder gives an empty loop instead of an exception, and
    // the text is then empty. Files come in no particular order, which does not matter for
    // counting.
    for (const auto& entry : fs::directory_iterator(dir_ / lib::kLogFolder, ec)) {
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
    // The search moves on by one character, so overlapping matches count too.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // A port above the ephemeral range that this process now listens on.
  static int ListeningPort() {
    // Seeding with the process id makes test processes that run side by side try different ports.
    // Being static, the generator carries on from test to test instead of repeating its sequence.
    static std::mt19937 gen(static_cast<unsigned>(::getpid()));
    for (int tries = 0; tries < 200; ++tries) {
      // Gives 61000 to 64999. The default ephemeral range on Linux ends at 60999, so the ports
      // that loopback servers get from the kernel do not collide with these.
      const int port = 61000 + static_cast<int>(gen() % 4000);
      // A port still listening from an earlier test may also still have that test's session in
      // SessionPortMap, which would break cases that expect none. Such ports are passed over.
      if (IsListening(port)) continue;
      if (BindPortListener(port) == BindOutcome::kListening) return port;
    }
    // ASSERT macros need a void function, so the failure is recorded this way and 0 is returned,
    // which is no usable port.
    ADD_FAILURE() << "no free port";
    return 0;
  }

  // A session as the control API stores it for a line on `nodePort`.
  static Session LineOn(int nodePort, std::string ipTime = "86400", std::int64_t useType = 0) {
    // Starts from a copy of the template, so fields not set below keep its values.
    Session s = kSessionTemplate;
    s.Sn = "sn123";
    s.Server = "srv1";
    s.Country = "US";
    s.City = "NewYork";
    s.SessionId = "sid456";
    s.IpTime = std::move(ipTime);
    // The address the proxy dials is the scripted node, on loopback.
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

// ---- Plain HTTP ----------------------------------------------------------------

TEST_F(ForwardTest, PlainHttpArrivesInOriginFormWithoutCredentialsAndLaterBytesUntouched) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string head =
      "POST http://192.0.2.1:8080/submit?x=1 HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n"
      "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nContent-Length: 52\r\n\r\nfield=1&";
  const std::string sent_head =
      "POST /submit?x=1 HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nContent-Length: 52\r\n\r\nfield=1&";
  // A later receive passes untouched, header-like lines included.
  const std::string later = "rest\r\nProxy-Authorization: stays\r\n\r\nGET http://x/ HTTP/1.1";
  // The origin answers only once both parts have arrived. An earlier answer would end the upstream
  // connection, and the later bytes could be lost.
  Origin origin(answer, Origin::AtLeast(sent_head.size() + later.size()));
  Node node(origin.Port());
  const int port = ListeningPort();
  SessionPortMap.Store(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send(head));
  // Waiting until the first part has reached the destination ensures that the proxy has consumed
  // it, so the next send is a receive of its own and not part of the head.
  ASSERT_TRUE(origin.WaitReceived(0, sent_head.size()));
  ASSERT_TRUE(c.Send(later));
  EXPECT_EQ(c.ReadAll(), answer);
  EXPECT_TRUE(c.SawEof());
  EXPECT_EQ(origin.Finished(0), sent_head + later);

  auto rec = node.Record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cmd, 1);
  EXPECT_EQ(rec->atyp, 1);
  EXPECT_EQ(rec->host, "192.0.2.1");
  EXPECT_EQ(rec->port, 8080);
}

struct HttpCase {
  const char* name;
  std::string sent;      // the client's first receive
  std::string expected;  // what the destination gets
  int atyp;
  std::string host;
  int port;
};

// googletest picks this up when it prints a parameter; the case name keeps long or binary contents
// out of the output.
void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.name; }

class ForwardHttpTest : public ForwardTest, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(ForwardHttpTest, DestinationGetsExactBytes) {
  const HttpCase& hc = GetParam();
  const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  // Waiting for the full expected size makes both errors visible: with too few bytes no answer
  // comes and the read times out, and extra or altered bytes show up in the comparison with
  // Finished.
  Origin origin(answer, Origin::AtLeast(hc.expected.size()));
  Node node(origin.Port());
  const int port = ListeningPort();
  SessionPortMap.Store(port, LineOn(node.Port()));

  Client c(port);
  ASSERT_TRUE(c.Send(hc.sent));
  EXPECT_EQ(c.ReadAll(), answer);
  EXPECT_EQ(origin.Finished(0), hc.expected);
  auto rec = node.Record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->atyp, hc.atyp);
  EXPECT_EQ(rec->host, hc.host);
  EXPECT_EQ(rec->port, hc.port);
}

// A first receive past the 2048-byte head: credentials inside the head go,
// the line cut by the limit and everything after it pass as sent.
HttpCase LongFirstReceive() {
  const std::string pad = "X-Pad: " + std::string(2100, 'p') + "\r\n";
  const std::string rest = pad + "Proxy-Authorization: late\r\n\r\n";
  return {"FirstReceiveBeyondHead",
          "GET http://192.0.2.1/big HTTP/1.1\r\nProxy-Authorization: Basic a\r\n" + rest,
          "GET /big HTTP/1.1\r\n" + rest,
          1,
          "192.0.2.1",
          80};
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ForwardHttpTest,
    ::testing::Values(
        HttpCase{"NoPathGetsSlash", "GET http://192.0.2.1:8080 HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n\r\n",
                 "GET / HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n\r\n", 1, "192.0.2.1", 8080},
        HttpCase{"QueryWithoutPath", "GET http://h?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET /?q HTTP/1.1\r\nHost: h\r\n\r\n",
                 3, "h", 80},
        HttpCase{"LowerCaseOptions", "options http://192.0.2.9/* HTTP/1.1\r\n\r\n", "options /* HTTP/1.1\r\n\r\n", 1,
                 "192.0.2.9", 80},
        HttpCase{"PutKeepsRequestLineLosesCredentials",
                 "PUT http://example.com/x HTTP/1.1\r\nProxy-Authorization: Basic x\r\nHost: example.com\r\n\r\n",
                 "PUT http://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n", 3, "example.com", 80},
        HttpCase{"OriginFormFromHostHeader",
                 "GET /r?u=http://a/b HTTP/1.1\r\nhost:  [2001:db8::1]:8080 \r\nproxy-authorization : x\r\n\r\n",
                 "GET /r?u=http://a/b HTTP/1.1\r\nhost:  [2001:db8::1]:8080 \r\n\r\n", 4, "2001:db8::1", 8080},
        LongFirstReceive(),
        HttpCase{"BodyBeyondReadAhead",
                 "POST http://192.0.2.1/up HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b'),
                 "POST /up HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b'), 1, "192.0.2.1",
                 80}),
    [](const ::testing::TestParamInfo<HttpCase>& info) { return std::string(info.param.name); });

// ---- Tunnels -------------------------------------------------------------------

struct TunnelCase {
  // Also becomes part of the test name, so it must be unique within the list and made of letters,
  // digits or underscores.
  const char* name;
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
  SessionPortMap.Store(port, LineOn(node.Port()));

  Client c(port);
  if (tc.socks) {
    ASSERT_TRUE(SocksConnect(c, tc.request));
  } else {
    ASSERT_TRUE(c.Send(tc.request));
    // Read by exact length, so that anything the destination sends stays in the socket for the
    // echo check.
    ASSERT_EQ(c.Read(kEstablished.size()), kEstablished);  // before any byte of the destination
  }
  const std::string ping = std::string("ping ") + tc.name;
  ASSERT_TRUE(c.Send(ping));
  EXPECT_EQ(c.Read(ping.size()), ping);
  // Only after the echo has arrived, because ending one direction takes the whole tunnel down.
  c.ShutdownWrite();
  // Nothing may follow the echo: no error text and no leftover of the exchange with the node.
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

// A client that sends its first tunnel bytes together with the CONNECT head
// (in one receive) must not lose them: they reach the destination first.
TEST_F(ForwardTest, ConnectBytesSentWithTheHeadReachTheDestination) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  SessionPortMap.Store(port, LineOn(node.Port()));

  Client c(port);
  // Head and first bytes go out in a single send, so that they can arrive in a single receive.
  ASSERT_TRUE(c.Send("CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\nEARLY"));
  ASSERT_EQ(c.Read(kEstablished.size()), kEstablished);
  EXPECT_EQ(c.Read(5), "EARLY");
  ASSERT_TRUE(c.Send("LATE"));
  EXPECT_EQ(c.Read(4), "LATE");
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadAll(), "");
  // Compared as one string, which shows both that nothing was lost and that the early bytes came
  // first.
  EXPECT_EQ(origin.Finished(0), "EARLYLATE");
}

TEST_F(ForwardTest, SocksGreetingOfferingOnlyPasswordIsStillAnsweredNoAuth) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  SessionPortMap.Store(port, LineOn(node.Port()));
  Client c(port);
  // One method is offered, number 2, username/password. The answer still names method 0, although
  // the client did not offer it.
  ASSERT_TRUE(c.Send(B({5, 1, 2})));
  EXPECT_EQ(c.Read(2), kSocksNoAuth);
}

TEST_F(ForwardTest, TunnelCarriesMegabytesIntactBothWays) {
  Origin origin;
  Node node(origin.Port());
  const int port = ListeningPort();
  SessionPortMap.Store(port, LineOn(node.Port()));

  Client c(port, 30s);
  ASSERT_TRUE(SocksConnect(c, B({5, 1, 0, 1, 192, 0, 2, 1, 1, 0xbb})));
  const std::string data = RandomBytes(8 << 20, 7);
  // Writing needs its own thread. The echo comes back while data is still going out; if nobody
  // read it, the buffers along the way would fill up and the send would stall until its timeout.
  std::thread writer([&] { c.Send(data); });
  const std::string back = c.Read(data.size());
  // Joined before the shutdown below, which would otherwise cut off a send still in progress.
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  // Compared as a bool so that a failure does not print megabytes of random bytes.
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
  SessionPortMap.Store(port, LineOn(node.Port()));

  constexpr int kClients = 32;
  std::vector<std::thread> clients;
  // Ints, not bools: vector<bool> packs several flags into one byte, and the threads would race
  // when each sets its own.
  std::vector<int> ok(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value, since the loop changes it while the threads run; the other
    // names outlive the threads because of the join below.
    clients.emplace_back([&, i] {
      Client c(port, 30s);
      // Each client sends 256 KiB from its own seed, so bytes delivered to the wrong tunnel cannot
      // match. The echo is checked instead of the origin's records, because the order in which
      // connections get there is not fixed.
      const std::string data = RandomBytes(256 << 10, static_cast<unsigned>(i));
      bool opened = i % 2 == 0 ? SocksConnect(c, B({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}))
                               : c.Send("CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n") &&
                                     c.Read(kEstablished.size()) == kEstablished;
      if (!opened) return;
      // As in the single large transfer, sending and receiving have to overlap.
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
  // The name labels the test. The next three fields go into the session, and the last two are what
  // the node should then see.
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
  Session s = LineOn(node.Port(), cc.ipTime, cc.useType);
  s.Deduction = cc.deduction;
  // Set in every case, but expected in the user name only when the deduction is "2"; the other
  // cases thus also check that it stays out.
  s.MacAdd = "aa-bb";
  s.MacTime = 1700000000;
  SessionPortMap.Store(port, s);

  Client c(port);
  ASSERT_TRUE(c.Send("CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(c.Read(kEstablished.size()), kEstablished);
  ASSERT_TRUE(c.Send("hi"));
  EXPECT_EQ(c.Read(2), "hi");  // the whole exchange worked in that version

  auto rec = node.Record(0);
  ASSERT_TRUE(rec);
  // The version, a count of two methods, then 0 for no authentication and 2 for username/password.
  EXPECT_EQ(rec->greeting, B({cc.version, 2, 0, 2}));
  EXPECT_EQ(rec->version, cc.version);
  EXPECT_EQ(rec->user, cc.user);
  // The node gets the MD5 text, not the password itself.
  EXPECT_EQ(rec->password, kPwdMd5);
}

// Version 6 is expected when the time reads as the number 7200 and the use type is 0. "+7200"
// counts as 7200, "7200s" is no number and gives 5, and so does use type 1. The user name carries
// the text unchanged, plus sign included. An empty deduction leaves its place empty, hence the two
// hyphens in "7200--203", and the final digit is the use type.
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

enum class Setup { kNoSession, kNoSn, kNoForwardIp, kNoForwardPort, kRefusingNode, kLine };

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
  Node node(origin.Port(), ec.setup == Setup::kRefusingNode ? Node::Mode::kRefuseAuth : Node::Mode::kAccept);
  const int port = ListeningPort();
  Session s = LineOn(node.Port());
  switch (ec.setup) {
    // Nothing is stored for this case, and ListeningPort gave a port that was not in use before,
    // so the lookup finds no session.
    case Setup::kNoSession: break;
    case Setup::kNoSn: s.Sn.clear(); break;
    case Setup::kNoForwardIp: s.ForwardIp.clear(); break;
    case Setup::kNoForwardPort: s.ForwardPort = 0; break;
    case Setup::kRefusingNode:
    case Setup::kLine: break;
  }
  if (ec.setup != Setup::kNoSession) SessionPortMap.Store(port, s);

  Client c(port);
  for (std::size_t i = 0; i < ec.sends.size(); ++i) {
    // A pause makes the next send a receive of its own.
    if (i > 0) std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.Send(ec.sends[i]));
  }
  // For cases whose input is incomplete: the end of the stream tells the proxy that no more is
  // coming.
  if (ec.shutdown) c.ShutdownWrite();
  const std::string node_port = std::to_string(node.Port());
  // ReadAll covers the whole conversation, so the expected text includes the handshake answers
  // that came before the error. The node's port is known only at run time and is filled in here.
  EXPECT_EQ(c.ReadAll(), Replace(ec.expected, "{node}", node_port));
  // A client with unread upload bytes sees a reset after the reply.
  EXPECT_TRUE(c.Ended());
  // Exactly one line per failed connection. The log is read as soon as the client sees the end, so
  // the proxy has to write the line before it closes the connection.
  EXPECT_EQ(CountLog("HttpTagError " + Replace(ec.logged, "{node}", node_port)), 1) << LogText();
}

const std::string kGet = "GET http://192.0.2.1/ HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n";
const std::string kSocksHello = B({5, 1, 0});
const std::string kSocksRequest = B({5, 1, 0, 1, 192, 0, 2, 1, 0, 80});
const std::string kNoIp = "No IP selected for this port";

ErrorCase Err(const char* name, Setup setup, std::vector<std::string> sends, std::string before, std::string msg,
              bool shutdown = false) {
  // The message appears both in the reply and in the log line, so it is given once. `before` holds
  // the bytes the client already got from the handshake.
  return {name, setup, std::move(sends), shutdown, before + Reply403(msg), msg};
}

// Tunnel clients are told of success before the session is looked up or the node dialled, so their
// error text follows a positive answer: NoSessionAfterSocks gets 2 + 10 handshake bytes and then
// the 403 reply. BIND is answered with status 9, UDP ASSOCIATE with success, each followed by the
// error text. The verb is matched in upper or lower case but not mixed. An IPv6 target is shown in
// brackets, as in [2001:db8::2]:443.
INSTANTIATE_TEST_SUITE_P(
    Replies, ForwardErrorTest,
    ::testing::Values(
        Err("NoSession", Setup::kNoSession, {kGet}, "", kNoIp),
        Err("NoSessionAfterConnect", Setup::kNoSession, {"CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n"}, kEstablished,
            kNoIp),
        Err("NoSessionAfterSocks", Setup::kNoSession, {kSocksHello, kSocksRequest}, kSocksNoAuth + kSocksGranted,
            kNoIp),
        Err("NoSessionWithUploadPending", Setup::kNoSession,
            {"POST http://192.0.2.1/ HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'u')}, "",
            kNoIp),
        Err("EmptySn", Setup::kNoSn, {kGet}, "", "The IP specified by the port is not available"),
        Err("NoForwardIp", Setup::kNoForwardIp, {kGet}, "", "Service acquisition failed"),
        Err("NoForwardPort", Setup::kNoForwardPort, {kGet}, "", "Service acquisition failed"),
        Err("NodeRefusesPassword", Setup::kRefusingNode, {kGet}, "",
            "NET:ERROR:socks connect tcp 127.0.0.1:{node}->192.0.2.1:80: username/password authentication failed"),
        Err("NodeRefusesPasswordInTunnel", Setup::kRefusingNode, {"CONNECT [2001:db8::2]:443 HTTP/1.1\r\n\r\n"},
            kEstablished,
            "NET:ERROR:socks connect tcp 127.0.0.1:{node}->[2001:db8::2]:443: username/password authentication failed"),
        Err("Unsupported", Setup::kLine, {"HELLO proxy\r\n\r\n"}, "", "Unsupported protocol"),
        Err("MixedCaseConnect", Setup::kLine, {"Connect 192.0.2.1:443 HTTP/1.1\r\n\r\n"}, "", "Unsupported protocol"),
        Err("SocksGreetingAndRequestTogether", Setup::kLine, {kSocksHello + kSocksRequest}, "",
            "Unsupported protocol"),
        Err("ClosedBeforeSending", Setup::kLine, {}, "", "Unsupported protocol", true),
        Err("SocksBind", Setup::kLine, {kSocksHello, B({5, 2, 0, 1, 192, 0, 2, 1, 0, 80})},
            kSocksNoAuth + B({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), "CMD_BIND_ERROR:"),
        Err("SocksUdpAssociate", Setup::kLine, {kSocksHello, B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
            kSocksNoAuth + kSocksGranted, "CMD_ASSOCIATE_ERROR"),
        Err("SocksRequestVersion4", Setup::kLine, {kSocksHello, B({4, 1, 0, 1, 192, 0, 2, 1, 0, 80})}, kSocksNoAuth,
            "NewRequest:sosck version supported"),
        Err("SocksRequestTooShort", Setup::kLine, {kSocksHello, B({5})}, kSocksNoAuth, "NewRequest:request too short",
            true),
        Err("SocksNameRequestTooShort", Setup::kLine, {kSocksHello, B({5, 1, 0, 3, 0, 80})}, kSocksNoAuth,
            "NewRequest:request too short"),
        Err("SocksRequestTooLong", Setup::kLine, {kSocksHello, B({5, 1, 0}), std::string(1100, 'x')}, kSocksNoAuth,
            "NewRequest:request too long"),
        Err("RequestLineWithoutTarget", Setup::kLine, {"GET\r\n\r\n"}, "",
            "http.NewHTTPRequest:malformed request line: method or target missing"),
        Err("RequestWithoutLineEnd", Setup::kLine, {"GET http://x"}, "",
            "http.NewHTTPRequest:http decoder data line err:GET http://", true)),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The upstream dial gives up on a node that accepts and never answers, once its
// time limit has run out (30 s in the product, checked end to end; shortened here).
TEST_F(ForwardTest, SilentNodeIsGivenUpWhenTheDialLimitRunsOut) {
  constexpr auto kLimit = 1500ms;
  SetNodeDialLimit(kLimit);
  // The limit is shared by the whole process. A destructor restores it even when a failed ASSERT
  // leaves the test early, so later tests do not dial with 1.5 seconds.
  struct Restore {
    ~Restore() { SetNodeDialLimit(kNodeDialLimit); }
  } restore;
  Origin origin;
  Node node(origin.Port(), Node::Mode::kSilent);
  const int port = ListeningPort();
  SessionPortMap.Store(port, LineOn(node.Port()));

  // The client's limit must exceed the longest wait accepted below, 1.5 + 5 seconds; otherwise its
  // own timeout could end the read first.
  Client c(port, 15s);
  const auto start = Clock::now();
  // This succeeds although the node stays silent, because the local answers do not wait for the
  // upstream dial.
  ASSERT_TRUE(SocksConnect(c, kSocksRequest));
  const std::string got = c.ReadAll();
  const auto waited = Clock::now() - start;
  EXPECT_EQ(got, Reply403("NET:ERROR:socks connect tcp 127.0.0.1:" + std::to_string(node.Port()) +
                          "->192.0.2.1:80: i/o timeout"));
  // The lower bound shows that the dial really waited for the limit; the upper one leaves five
  // seconds of slack for a busy machine.
  EXPECT_GE(waited, kLimit);
  EXPECT_LE(waited, kLimit + 5s);
  // The record proves that the node was reached and greeted, so the timeout came from its silence
  // and not from a failed connection.
  ASSERT_TRUE(node.Record(0));
}

// ---- Listener ------------------------------------------------------------------------

TEST_F(ForwardTest, BindPortListenerOutcomes) {
  const int port = ListeningPort();
  EXPECT_TRUE(IsListening(port));
  EXPECT_EQ(BindPortListener(port), BindOutcome::kAlreadyListening);

  // A port another program listens on.
  asio::io_context io;
  // Opened directly, not through BindPortListener, so to the proxy it looks like a port held by
  // somebody else.
  tcp::acceptor other(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int held = other.local_endpoint().port();
  EXPECT_EQ(BindPortListener(held), BindOutcome::kUnavailable);
  EXPECT_FALSE(IsListening(held));

  // The value just past the range matters: cut down to 16 bits, 65536 becomes 0, which would bind
  // a port of the kernel's choice instead of being refused.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}}) {
    EXPECT_EQ(BindPortListener(bad), BindOutcome::kUnavailable) << bad;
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
    // The probe closes at the end of this block, which frees the port for the proxy.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  StartPortProxy(port);
  ASSERT_TRUE(IsListening(port));
  StartPortProxy(port);  // returns at once; the first listener keeps serving
  EXPECT_TRUE(IsListening(port));

  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int held = other.local_endpoint().port();
  // The port is taken, so the start is logged but no listener results.
  StartPortProxy(held);
  EXPECT_FALSE(IsListening(held));

  Client c(port);
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_EQ(c.ReadAll(), Reply403(kNoIp));

  // The closing quote and the line end in the needle stop a shorter port number from matching the
  // beginning of a longer one.
  EXPECT_EQ(CountLog("msg=\"Proxy start " + std::to_string(port) + "\"\n"), 2) << LogText();
  EXPECT_EQ(CountLog("msg=\"Proxy start " + std::to_string(held) + "\"\n"), 1) << LogText();
  // Neither the repeated start nor the one on the taken port may show up as an error.
  EXPECT_EQ(CountLog("Proxy Error"), 0) << LogText();
}

// The highest descriptor now open.
int HighestOpenFd() {
  // Starts at 2 for the standard streams, which is also the result if the folder cannot be opened.
  // The listing includes the descriptor used to read it, so the result may be one that is closed
  // again on return.
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  return highest;
}

TEST_F(ForwardTest, AcceptFailureIsLoggedAndRetriedAfterAPause) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime's own type checks need descriptors the first time
  // they meet a type, and report false faults when none are left.
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  // Listener and client socket are both created while descriptors are still available; only
  // accepting then needs a new one.
  const int port = ListeningPort();
  Client c(Client::Unconnected{});
  // The log file must be open before descriptors run out, or the failures
  // could not be written down.
  lib::Logger().Info("descriptors about to run out");

  // Leave no descriptor free, then let a connection arrive.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The limit is one above the highest number allowed. If 20 is the highest open descriptor, a
  // limit of 21 leaves only the gaps below it to fill. Only the soft limit is lowered, so it can
  // be raised again without special rights.
  low.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Take every free slot. Another thread of the process may let a descriptor
  // go while this runs, so the table counts as full only once a dup has failed
  // and a moment later still fails.
  std::vector<int> fillers;
  bool exhausted = false;
  // Ends after two failures in a row. The size check is a second way out: there can be no more
  // fillers than descriptors allowed, so the loop cannot run on if the limit has no effect.
  for (int settled = 0; settled < 2 && fillers.size() <= low.rlim_cur;) {
    const int fd = ::dup(STDERR_FILENO);
    if (fd >= 0) {
      fillers.push_back(fd);
      // A successful dup means a slot had come free, so the count of failures starts again.
      settled = 0;
      continue;
    }
    // Another error says nothing about a full table; exhausted stays false and the test fails
    // further down.
    if (errno != EMFILE) break;
    if (++settled == 2) exhausted = true;
    std::this_thread::sleep_for(5ms);
  }
  // Connecting uses the descriptor the client already has. The kernel completes the connection in
  // the listener's queue, so this succeeds although the proxy cannot accept it yet.
  const bool connected = c.Connect(port);
  std::this_thread::sleep_for(550ms);
  // Descriptors and limit are restored before the log is read, which has to open files, and before
  // the checks below, since a failed ASSERT returns at once and would leave the process without
  // descriptors.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  const int failures = CountLog("Proxy Error");

  ASSERT_TRUE(exhausted);
  ASSERT_TRUE(connected);
  // Equal counts mean that each logged error was this one, with no other kind mixed in.
  EXPECT_EQ(CountLog("msg=\"Proxy Error Too many open files\""), failures) << LogText();
  // About one attempt per 100 ms, not a spin.
  EXPECT_GE(failures, 2) << LogText();
  // 550 ms at one attempt per 100 ms gives about five or six; the range of 2 to 12 allows for a
  // slow machine, while a loop without a pause would log far more.
  EXPECT_LE(failures, 12) << LogText();

  // The waiting connection is served once descriptors are back.
  ASSERT_TRUE(c.Send(kGet));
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
  // A missing curl gives a non-zero status, and the test is then skipped instead of failing.
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const CurlCase& cc = GetParam();
  // Answering at the blank line is enough because these are GET requests without a body.
  Origin origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", Origin::HeadEnd());
  Node node(origin.Port());
  const int port = ListeningPort();
  // With "7200" the line is dialled in version 6, which is checked below.
  SessionPortMap.Store(port, LineOn(node.Port(), "7200"));

  const std::string out = (dir_ / "body").string();
  // -q has to be the first option for curl to ignore the user's own configuration. The outer
  // timeout of 20 seconds ends curl if its own limit of 15 does not. Both output files lie in the
  // test's folder and go away with it.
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
  // The login given with -U is meant for the proxy. In the plain case the header is removed, and
  // in the tunnel case it belongs to the CONNECT head, which is not passed on.
  EXPECT_EQ(got->find("Proxy-Authorization"), std::string::npos) << *got;
}

// -x alone sends the absolute URL to the proxy, and -p makes curl open a CONNECT tunnel even for
// http. --socks5 sends an address, hence type 1, while --socks5-hostname leaves the name to the
// proxy, hence type 3. The destination should see the same path form of the request line in all
// four.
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
}  // namespace vireo::Proxy
