// The client side of the SOCKS exchange, with V the dialer's version byte:
//
//   client                                  node
//   V, nmethods, methods...          ->
//                                    <-     V, method
//   1, ulen, user, plen, password    ->                  (method 2 only)
//                                    <-     1, status
//   V, cmd, 0, atyp, addr, port      ->
//                                    <-     V, rep, 0, atyp, bound addr, port
//   the destination's bytes, both ways
//
// Every read is exact-length straight from the socket: the destination's first
// bytes after the reply stay in the socket for the relay.
#include "upstream/node_io.hpp"

#include "net/buffered_conn.hpp"
#include "net/sockets.hpp"
#include "upstream/socks_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace vireo::upstream {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTooManyMethods = "too many authentication methods";
constexpr std::string_view kNoAcceptableMethods = "no acceptable authentication methods";
constexpr std::string_view kFQDNTooLong = "FQDN too long";
constexpr std::string_view kInvalidUserPass = "invalid username/password";
constexpr std::string_view kInvalidUserPassVersion = "invalid username/password version";
constexpr std::string_view kAuthFailed = "username/password authentication failed";
constexpr std::string_view kUnsupportedMethod = "unsupported authentication method ";

constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypFQDN = 3;
constexpr std::uint8_t kAtypIPv6 = 4;
constexpr std::uint8_t kUserPassVersion = 1;

// The largest message of the main exchange: a request or reply carrying a
// 255-byte name (4 header bytes, the length byte, the name, 2 port bytes).
// A greeting with 255 methods (257 bytes) fits as well.
constexpr std::size_t kHandshakeBuffer = 4 + 1 + 255 + 2;
// A reply with an IPv4 bound address: V, rep, 0, atyp, 4 address bytes, port.
constexpr std::size_t kUsualReply = 4 + 4 + 2;

base::Error Cause(std::string_view text) { return base::Error(std::string(text)); }
BoundResult Failed(base::Error e) {
  BoundResult r;
  r.err = std::move(e);
  return r;
}

base::Error Cause(std::string_view text, int n) {
  return base::Error(std::string(text) + std::to_string(n));
}

// Resolves a host name. A running lookup cannot be interrupted, so it runs as
// an operation of its own: a caller that stops waiting (a time limit, an ended
// context) returns at once and leaves the lookup to finish unobserved.
asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>> Resolve(
    std::string host, std::string service, int family) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex)
        : resolver(ex), ready(ex, asio::steady_timer::time_point::max()) {}
    tcp::resolver resolver;
    asio::steady_timer ready;  // cancelled when `result` is set
    std::optional<std::tuple<boost::system::error_code, tcp::resolver::results_type>> result;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  auto done = [lookup](const boost::system::error_code& ec, tcp::resolver::results_type r) {
    lookup->result.emplace(ec, std::move(r));
    lookup->ready.cancel();
  };
  const auto flags = tcp::resolver::numeric_service | tcp::resolver::address_configured;
  if (family == 0) {
    lookup->resolver.async_resolve(host, service, flags, std::move(done));
  } else {
    lookup->resolver.async_resolve(family == 4 ? tcp::v4() : tcp::v6(), host, service, flags,
                                   std::move(done));
  }
  if (!lookup->result) co_await lookup->ready.async_wait(kTuple);
  if (!lookup->result) co_return std::tuple{asio::error::operation_aborted, tcp::resolver::results_type()};
  co_return std::move(*lookup->result);
}

}  // namespace

namespace {

// Every read is written out at once: no Nagle delay. Each receive tells
// whether it left anything behind (AsyncReceive). (Keep-alive probes come
// later, only for the connections that live long enough to need them: the
// relay turns them on.)
boost::system::error_code TuneNodeSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  if (!ec) net::AskQueuedAfterReceive(s.native_handle());
  return ec;
}

// The failure of an exact read that got `n` bytes before `ec`.
base::Error ReadFailure(const boost::system::error_code& ec, std::size_t n) {
  if (!ec) return base::Error();
  if (ec == asio::error::eof) return Cause(n == 0 ? base::kEOF : base::kUnexpectedEOF);
  return base::FromCode(ec);
}

// Receives until `b` is full or a receive fails: the failure and the bytes got.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReceiveExactly(tcp::socket& s,
                                                                                   std::span<std::uint8_t> b) {
  std::size_t have = 0;
  while (have < b.size()) {
    auto [ec, n] = co_await net::AsyncReceive(s, asio::buffer(b.data() + have, b.size() - have), kTuple);
    have += n;
    if (ec) co_return std::tuple{ec, have};
  }
  co_return std::tuple{boost::system::error_code(), have};
}

}  // namespace

asio::awaitable<base::Error> ReadFull(tcp::socket& s, std::span<std::uint8_t> b) {
  auto [ec, n] = co_await ReceiveExactly(s, b);
  co_return ReadFailure(ec, n);
}

asio::awaitable<base::Error> WriteAll(tcp::socket& s, std::span<const std::uint8_t> b) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data(), b.size()), kTuple);
  co_return base::FromCode(ec);
}

namespace {

// Sends all of `b` on a socket that has just connected, or failed to.
asio::awaitable<boost::system::error_code> SendFirst(tcp::socket& s, std::span<const std::uint8_t> b) {
  const net::IoResult put = net::TrySend(s, b);
  if (put.ec && put.ec != asio::error::would_block) co_return put.ec;
  const std::size_t sent = put.ec ? 0 : put.n;
  if (sent == b.size()) co_return boost::system::error_code();
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data() + sent, b.size() - sent), kTuple);
  co_return ec;
}

}  // namespace

asio::awaitable<boost::system::error_code> ConnectOpen(tcp::socket& s, const tcp::endpoint& to,
                                                       std::span<const std::uint8_t> first) {
  // By hand rather than with async_connect, which asks poll() once more
  // before it reads the outcome.
  if (::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
    if (errno != EINPROGRESS) co_return boost::system::error_code(errno, asio::error::get_system_category());
    auto [waited] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
    if (waited) co_return waited;
    if (first.empty()) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      co_return boost::system::error_code(err, asio::error::get_system_category());
    }
  }
  if (first.empty()) co_return boost::system::error_code();
  co_return co_await SendFirst(s, first);
}

asio::awaitable<DialResult> DialTCP(std::string_view network, std::string_view address,
                                    std::span<const std::uint8_t> first) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](std::string_view reason) {
    std::string text = "dial " + std::string(network) + " " + std::string(address) + ": ";
    text.append(reason);
    return DialResult{tcp::socket(ex), base::Error(std::move(text))};
  };

  int family = 0;
  if (network == "tcp4") {
    family = 4;
  } else if (network == "tcp6") {
    family = 6;
  } else if (network != "tcp") {
    co_return fail("unknown network " + std::string(network));
  }
  auto hp = SplitHostPort(address);
  if (hp.err) co_return fail(hp.err.Text());
  unsigned port = 0;
  auto [end, perr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (hp.port.empty() || perr != std::errc() || end != hp.port.data() + hp.port.size() ||
      port > 65535) {
    co_return fail("invalid port \"" + std::string(hp.port) + "\"");
  }

  tcp::socket s(ex);
  if (auto ip = ParseIP(hp.host)) {
    // An IP needs no resolver (node hosts are usually given as IPs).
    if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
    }
    if ((family == 4 && !ip->is_v4()) || (family == 6 && !ip->is_v6())) {
      co_return fail("no suitable address");
    }
    const tcp::endpoint at(*ip, static_cast<unsigned short>(port));
    boost::system::error_code ec;
    s = net::OpenNonBlocking(ex, at.protocol(), ec);
    if (!ec) ec = TuneNodeSocket(s);
    if (!ec) ec = co_await ConnectOpen(s, at, first);
    if (ec) co_return fail(base::ErrorText(ec));
    co_return DialResult{std::move(s), {}};
  }

  auto [rec, results] = co_await Resolve(std::string(hp.host), std::string(hp.port), family);
  if (rec) co_return fail(base::ErrorText(rec));
  auto [cec, ep] = co_await asio::async_connect(s, results, kTuple);
  if (!cec) cec = TuneNodeSocket(s);
  if (!cec && !first.empty()) cec = co_await SendFirst(s, first);
  if (cec) co_return fail(base::ErrorText(cec));
  co_return DialResult{std::move(s), {}};
}

asio::awaitable<base::Error> UsernamePassword::Authenticate(const Context&, tcp::socket& rw,
                                                           AuthMethod auth) const {
  if (auth == AuthMethodNotRequired) co_return base::Error();
  if (auth != AuthMethodUsernamePassword) co_return Cause(kUnsupportedMethod, auth);

  if (Username.empty() || Username.size() > 255 || Password.empty() || Password.size() > 255) {
    co_return Cause(kInvalidUserPass);
  }
  // 1, ulen, user, plen, password.
  std::array<std::uint8_t, 3 + 255 + 255> b;
  std::size_t n = 0;
  b[n++] = kUserPassVersion;
  b[n++] = static_cast<std::uint8_t>(Username.size());
  n = std::copy(Username.begin(), Username.end(), b.begin() + n) - b.begin();
  b[n++] = static_cast<std::uint8_t>(Password.size());
  n = std::copy(Password.begin(), Password.end(), b.begin() + n) - b.begin();
  if (auto e = co_await WriteAll(rw, {b.data(), n})) co_return e;

  // 1, status (0 is success).
  if (auto e = co_await ReadFull(rw, {b.data(), 2})) co_return e;
  if (b[0] != kUserPassVersion) co_return Cause(kInvalidUserPassVersion);
  if (b[1] != 0) co_return Cause(kAuthFailed);
  co_return base::Error();
}

asio::awaitable<BoundResult> Dialer::connect(const Context& ctx, tcp::socket& c,
                                             std::string_view address, bool greeted) const {
  auto dst = splitHostPort(address);
  if (dst.err) co_return Failed(std::move(dst.err));
  if (ctx.IsBackground()) co_return co_await negotiate(ctx, c, dst.host, dst.port, greeted);

  // When the context ends first, the pending read or write is cut off at once
  // and the handshake fails with a time-out.
  auto r = co_await (negotiate(ctx, c, dst.host, dst.port, greeted) || ctx.Done());
  if (r.index() == 1) co_return Failed(Cause(base::kTimeout));
  BoundResult& done = std::get<0>(r);
  if (!done.err) {
    if (auto e = ctx.Err()) done.err = std::move(e);  // it ended as the reply arrived
  }
  co_return std::move(done);
}

asio::awaitable<BoundResult> Dialer::negotiate(const Context& ctx, tcp::socket& c,
                                               std::string_view host, int port, bool greeted) const {
  if (auto e = co_await signIn(ctx, c, greeted)) co_return Failed(std::move(e));
  co_return co_await request(c, host, port);
}

Dialer::Greeting Dialer::greeting() const {
  Greeting g;
  // V, nmethods, methods.
  g.bytes[g.n++] = version;
  if (AuthMethods.empty() || !Authenticate) {
    g.bytes[g.n++] = 1;
    g.bytes[g.n++] = AuthMethodNotRequired;
  } else {
    if (AuthMethods.size() > 255) {
      g.err = Cause(kTooManyMethods);
      g.n = 0;
      return g;
    }
    g.bytes[g.n++] = static_cast<std::uint8_t>(AuthMethods.size());
    g.n = std::copy(AuthMethods.begin(), AuthMethods.end(), g.bytes.begin() + g.n) - g.bytes.begin();
  }
  return g;
}

asio::awaitable<base::Error> Dialer::signIn(const Context& ctx, tcp::socket& c, bool greeted) const {
  const std::uint8_t v = version;
  std::array<std::uint8_t, 2> b;
  if (!greeted) {
    const Greeting g = greeting();
    if (g.err) co_return g.err;
    if (auto e = co_await WriteAll(c, {g.bytes.data(), g.n})) co_return e;
  }

  // Method selection: V, method.
  if (auto e = co_await ReadFull(c, {b.data(), 2})) co_return e;
  if (b[0] != v) co_return Cause(kUnexpectedVersion, b[0]);
  const AuthMethod method = b[1];
  if (method == AuthMethodNoAcceptableMethods) co_return Cause(kNoAcceptableMethods);
  if (Authenticate) {
    if (auto e = co_await Authenticate(ctx, c, method)) co_return e;
  }
  co_return base::Error();
}

asio::awaitable<BoundResult> Dialer::request(tcp::socket& c, std::string_view host, int port) const {
  const std::uint8_t v = version;
  std::array<std::uint8_t, kHandshakeBuffer> b;  // the request, then the reply
  std::size_t n = 0;

  // Request: V, cmd, 0, atyp, address, port.
  b[n++] = v;
  b[n++] = static_cast<std::uint8_t>(cmd.Value());
  b[n++] = 0;
  if (auto ip = ParseIP(host)) {
    if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
    }
    if (ip->is_v4()) {
      b[n++] = kAtypIPv4;
      const auto bytes = ip->to_v4().to_bytes();
      n = std::copy(bytes.begin(), bytes.end(), b.begin() + n) - b.begin();
    } else {
      b[n++] = kAtypIPv6;
      const auto bytes = ip->to_v6().to_bytes();
      n = std::copy(bytes.begin(), bytes.end(), b.begin() + n) - b.begin();
    }
  } else {
    if (host.size() > 255) co_return Failed(Cause(kFQDNTooLong));
    b[n++] = kAtypFQDN;
    b[n++] = static_cast<std::uint8_t>(host.size());
    n = std::copy(host.begin(), host.end(), b.begin() + n) - b.begin();
  }
  b[n++] = static_cast<std::uint8_t>(port >> 8);
  b[n++] = static_cast<std::uint8_t>(port & 0xff);
  if (auto e = co_await WriteAll(c, {b.data(), n})) {
    BoundResult r = Failed(std::move(e));
    r.beforeReply = true;
    co_return r;
  }

  // Reply: V, rep, 0, atyp, then the bound address and port. The first
  // receive asks for as much as the usual reply holds (an IPv4 address), so
  // that it mostly comes in one; after that, exactly as far as its own fields
  // say. A shorter reply (a name of one or two letters) may leave some of the
  // destination's first bytes with it: they go back with the result.
  std::size_t have = 0;
  // Where the fields being read begin: a stream that ends right there fails
  // with "EOF", one that ends inside them with "unexpected EOF".
  std::size_t from = 0;
  for (;;) {
    ReplyStep step = ReadReply({b.data(), have}, v);
    if (step.done) {
      if (!step.result.err && have > step.length) {
        step.result.early.assign(reinterpret_cast<const char*>(b.data() + step.length), have - step.length);
      }
      co_return std::move(step.result);
    }
    const std::size_t want = have == 0 ? std::max(step.need, kUsualReply) : step.need;
    auto [ec, got] = co_await net::AsyncReceive(c, asio::buffer(b.data() + have, want - have), kTuple);
    if (ec) {
      BoundResult r = Failed(ReadFailure(ec, have + got - from));
      r.beforeReply = have == 0 && got == 0;
      co_return r;
    }
    have += got;
    if (have >= step.need) from = step.need;
  }
}

}  // namespace vireo::upstream
