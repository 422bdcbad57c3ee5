// The client side of the exchange with a node, with V the dialer's version byte:
//
//   client                                  node
//   V, 2, 0, 2                       ->                  (sent with the TCP connect)
//                                    <-     V, method
//   1, ulen, user, plen, password    ->                  (method 2 only)
//                                    <-     1, status
//   V, 1, 0, atyp, addr, port        ->
//                                    <-     V, rep, 0, atyp, bound addr, port
//   the destination's bytes, both ways
//
// The method selection and the status are read exactly; the reply by its own
// fields, its first receive sized for the usual reply, so that the
// destination's first bytes behind it stay in the socket or come back with it.
#include "upstream/node_dialer.hpp"

#include "net/buffered_conn.hpp"
#include "net/coarse_timer.hpp"
#include "net/sockets.hpp"
#include "upstream/address.hpp"
#include "upstream/socks5_read.hpp"
#include "upstream/socks5_wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <tuple>

namespace vireo::upstream {

namespace asio = boost::asio;
namespace socks5 = upstream::socks5;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNoAcceptableMethods = "no acceptable authentication methods";
constexpr std::string_view kUnsupportedMethod = "unsupported authentication method ";
constexpr std::string_view kInvalidUserPass = "invalid username/password";
constexpr std::string_view kInvalidUserPassVersion = "invalid username/password version";
constexpr std::string_view kAuthFailed = "username/password authentication failed";
constexpr std::string_view kNetworkNotImplemented = "network not implemented";
constexpr std::string_view kCommandNotImplemented = "command not implemented";
constexpr std::string_view kTooManyMethods = "too many authentication methods";
constexpr std::string_view kNilContext = "nil context";
constexpr std::string_view kFQDNTooLong = "FQDN too long";

// A reply with an IPv4 bound address: V, rep, 0, atyp, 4 address bytes, port.
constexpr std::size_t kUsualReply = 4 + 4 + 2;

base::Error Cause(std::string_view text) { return base::Error(std::string(text)); }

// ---- The time limit ---------------------------------------------------------

// The time limit of one dial, and the one way this client bounds its work: a
// CoarseTimer whose expiry cuts off what the dial waits on. It resets the node
// connection, so that the operation pending on it fails at once, and so does
// any the dial would start after it; while a name is looked up, it ends that
// wait. The step under way fails, and the dial, seeing Expired(), reports the
// time-out. One timer and no second task to race: no more than a wait costs.
// The timer's handler and the dial touch the state on the dial's executor
// alone, and the handler touches nothing once the dial has ended the limit.
class Limit {
 public:
  Limit(const asio::any_io_executor& ex, std::chrono::steady_clock::duration bound, tcp::socket& conn)
      : timer_(ex) {
    if (bound <= std::chrono::steady_clock::duration::zero()) return;
    state_ = std::make_shared<State>(State{&conn});
    timer_.expires_after(bound);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->over) return;
      state->expired = true;
      net::CloseWithReset(*state->conn);
      if (state->lookup != nullptr) state->lookup->cancel();
    });
  }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
  ~Limit() { End(); }

  // A name lookup whose wait the expiry ends as well, or none.
  void WatchLookup(asio::steady_timer* ready) {
    if (state_) state_->lookup = ready;
  }
  bool Expired() const { return state_ && state_->expired; }
  // The dial is over: the expiry touches nothing from now on.
  void End() {
    if (!state_ || state_->over) return;
    state_->over = true;
    timer_.cancel();
  }

 private:
  struct State {
    tcp::socket* conn;
    asio::steady_timer* lookup = nullptr;
    bool over = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;  // none: no bound
  net::CoarseTimer timer_;
};

// ---- The node connection ------------------------------------------------------

using Resolved = std::tuple<boost::system::error_code, tcp::resolver::results_type>;

// Resolves a host name. A running lookup cannot be interrupted, so it runs as
// an operation of its own: a dial that stops waiting (its limit ran out)
// returns at once and leaves the lookup to finish unobserved.
asio::awaitable<Resolved> Resolve(std::string host, std::string service, Limit& limit) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex)
        : resolver(ex), ready(ex, asio::steady_timer::time_point::max()) {}
    tcp::resolver resolver;
    asio::steady_timer ready;  // cancelled when `result` is set
    std::optional<Resolved> result;
  };
  const auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  const auto flags = tcp::resolver::numeric_service | tcp::resolver::address_configured;
  lookup->resolver.async_resolve(host, service, flags,
                                 [lookup](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                                   lookup->result.emplace(ec, std::move(r));
                                   lookup->ready.cancel();
                                 });
  limit.WatchLookup(&lookup->ready);
  if (!lookup->result) {
    co_await lookup->ready.async_wait(kTuple);
  }
  limit.WatchLookup(nullptr);
  if (!lookup->result) co_return Resolved{asio::error::operation_aborted, {}};
  co_return std::move(*lookup->result);
}

// Opens `s` for `to`, with Nagle off (every read is written out at once) and
// receives that tell whether they drained the socket (AsyncReceive).
// (Keep-alive probes come later, only for the connections that live long
// enough to need them: the relay turns them on.)
boost::system::error_code OpenTuned(tcp::socket& s, const tcp::endpoint& to) {
  boost::system::error_code ec;
  s = net::OpenNonBlocking(s.get_executor(), to.protocol(), ec);
  if (!ec) s.set_option(tcp::no_delay(true), ec);
  if (!ec) net::AskQueuedAfterReceive(s.native_handle());
  return ec;
}

// Connects the open non-blocking `s` to `to` and sends `first` (never empty)
// once it is connected. The outcome of the connect is read from that send,
// which fails with the connect's own error, instead of being asked for apart;
// and by hand rather than with async_connect, which asks poll() once more.
asio::awaitable<boost::system::error_code> ConnectSending(tcp::socket& s, const tcp::endpoint& to,
                                                          std::span<const std::uint8_t> first) {
  if (::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
    if (errno != EINPROGRESS) co_return boost::system::error_code(errno, asio::error::get_system_category());
    auto [waited] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
    if (waited) co_return waited;
  }
  const net::IoResult put = net::TrySend(s, first);
  if (put.ec && put.ec != asio::error::would_block) co_return put.ec;
  const std::size_t sent = put.ec ? 0 : put.n;
  if (sent == first.size()) co_return boost::system::error_code();
  const asio::const_buffer rest(first.data() + sent, first.size() - sent);
  auto [ec, n] = co_await asio::async_write(s, rest, kTuple);
  co_return ec;
}

// Connects `s` to the node at `address` and sends `first` as part of the
// dial. An IP host is used as it stands (node hosts usually are IPs); a name
// is resolved and its addresses are tried in order. Failures read
// "dial tcp <address>: <reason>".
asio::awaitable<base::Error> ConnectNode(tcp::socket& s, std::string_view address,
                                         std::span<const std::uint8_t> first, Limit& limit) {
  auto fail = [address](std::string_view reason) {
    std::string text = "dial tcp " + std::string(address) + ": ";
    text.append(reason);
    return base::Error(std::move(text));
  };
  const HostPort hp = SplitHostPort(address);
  if (hp.err) co_return fail(hp.err.Text());
  unsigned port = 0;
  auto [end, perr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (hp.port.empty() || perr != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535) {
    co_return fail("invalid port \"" + std::string(hp.port) + "\"");
  }

  boost::system::error_code ec;
  if (std::optional<asio::ip::address> ip = ParseIP(hp.host)) {
    if (ip->is_v6() && ip->to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
    const tcp::endpoint at(*ip, static_cast<unsigned short>(port));
    ec = OpenTuned(s, at);
    if (!ec) {
      ec = co_await ConnectSending(s, at, first);
    }
  } else {
    auto [rec, results] = co_await Resolve(std::string(hp.host), std::string(hp.port), limit);
    ec = rec ? rec : asio::error::not_found;
    // Each address gets a socket of its own family; opening it closes the
    // one that failed before.
    for (auto it = results.begin(); !rec && it != results.end() && !limit.Expired(); ++it) {
      const tcp::endpoint at = it->endpoint();
      ec = OpenTuned(s, at);
      if (!ec) {
        ec = co_await ConnectSending(s, at, first);
      }
      if (!ec) break;
    }
  }
  if (ec) co_return fail(base::ErrorText(ec));
  co_return base::Error();
}

// ---- The exchange ---------------------------------------------------------------

// The failure of an exact read that got `n` bytes of its message before `ec`:
// a stream that ends before the first byte fails with "EOF", one that ends
// inside it with "unexpected EOF".
base::Error ReadFailure(const boost::system::error_code& ec, std::size_t n) {
  if (!ec) return base::Error();
  if (ec == asio::error::eof) return Cause(n == 0 ? base::kEOF : base::kUnexpectedEOF);
  return base::FromCode(ec);
}

asio::awaitable<base::Error> ReadAll(tcp::socket& s, std::span<std::uint8_t> b) {
  const net::IoResult got = co_await ReadExactly(s, b);
  co_return ReadFailure(got.ec, got.n);
}

asio::awaitable<base::Error> WriteAll(tcp::socket& s, std::span<const std::uint8_t> b) {
  const asio::const_buffer bytes(b.data(), b.size());
  auto [ec, n] = co_await asio::async_write(s, bytes, kTuple);
  co_return base::FromCode(ec);
}

// What a request came to: granted (with the destination's bytes that came
// behind the reply), or the failure.
struct Granted {
  base::Error err;
  DialFault fault = DialFault::kNone;  // whose the failure is
  std::uint8_t nodeReply = 0;
  bool beforeReply = false;
  std::string early;
};

// A failure of the node's own (it broke the exchange), or none.
Granted NodeFailure(base::Error err) {
  Granted g;
  g.fault = err ? DialFault::kNode : DialFault::kNone;
  g.err = std::move(err);
  return g;
}

// The user name and password sub-negotiation, after the node chose method 2.
asio::awaitable<Granted> SendCredentials(tcp::socket& s, std::string_view user, std::string_view password) {
  if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) {
    co_return Granted{Cause(kInvalidUserPass), DialFault::kSignIn, 0, false, {}};
  }
  // 1, ulen, user, plen, password.
  std::array<std::uint8_t, 3 + 255 + 255> b;
  std::size_t n = 0;
  b[n++] = socks5::kUserPasswordVersion;
  b[n++] = static_cast<std::uint8_t>(user.size());
  n = std::copy(user.begin(), user.end(), b.begin() + n) - b.begin();
  b[n++] = static_cast<std::uint8_t>(password.size());
  n = std::copy(password.begin(), password.end(), b.begin() + n) - b.begin();
  base::Error sent = co_await WriteAll(s, std::span(b).first(n));
  if (sent) co_return NodeFailure(std::move(sent));

  // 1, status (0 is success).
  base::Error read = co_await ReadAll(s, std::span(b).first(2));
  if (read) co_return NodeFailure(std::move(read));
  if (b[0] != socks5::kUserPasswordVersion) co_return NodeFailure(Cause(kInvalidUserPassVersion));
  // The node said no to these credentials: the line's failure, not the node's.
  if (b[1] != 0) co_return Granted{Cause(kAuthFailed), DialFault::kSignIn, 0, false, {}};
  co_return Granted{};
}

// The node's answer to the greeting the dial sent, and the sign-in it asks for.
asio::awaitable<Granted> SignInOn(tcp::socket& s, std::uint8_t version, std::string_view user,
                                  std::string_view password) {
  // Method selection: V, method.
  std::array<std::uint8_t, 2> b;
  base::Error read = co_await ReadAll(s, b);
  if (read) co_return NodeFailure(std::move(read));
  if (b[0] != version) {
    co_return NodeFailure(base::Error(std::string(socks5::kUnexpectedVersion) + std::to_string(b[0])));
  }
  switch (b[1]) {
    case socks5::kMethodNone: co_return Granted{};
    case socks5::kMethodUserPassword: {
      Granted signedIn = co_await SendCredentials(s, user, password);
      co_return signedIn;
    }
    case socks5::kNoAcceptableMethod: co_return NodeFailure(Cause(kNoAcceptableMethods));
    default: co_return NodeFailure(base::Error(std::string(kUnsupportedMethod) + std::to_string(b[1])));
  }
}

// Reads the reply to a request: the first receive asks for as much as the
// usual reply holds (an IPv4 address), so that it mostly comes in one; after
// that, exactly as far as its own fields say. A shorter reply (a name of one
// or two letters) may leave some of the destination's first bytes with it:
// they go back with the result.
asio::awaitable<Granted> ReadReplyOn(tcp::socket& s, std::uint8_t version,
                                     std::span<std::uint8_t, socks5::kLongestMessage> b) {
  std::size_t have = 0;
  // Where the fields being read begin: a stream that ends right there fails
  // with "EOF", one that ends inside them with "unexpected EOF".
  std::size_t from = 0;
  for (;;) {
    const socks5::ReplyStep step = socks5::ReadReply(b.first(have), version);
    if (step.done) {
      // A reply that reads is the node's answer: a refusal's code says whose
      // the failure is; one that does not read is the node's fault.
      const DialFault fault = !step.err ? DialFault::kNone : step.code != 0 ? DialFault::kReply : DialFault::kNode;
      Granted r{step.err, fault, step.code, false, {}};
      if (!r.err && have > step.length) {
        r.early.assign(reinterpret_cast<const char*>(b.data() + step.length), have - step.length);
      }
      co_return r;
    }
    const std::size_t want = have == 0 ? std::max(step.need, kUsualReply) : step.need;
    const asio::mutable_buffer more(b.data() + have, want - have);
    auto [ec, got] = co_await net::AsyncReceive(s, more, kTuple);
    if (ec) co_return Granted{ReadFailure(ec, have + got - from), DialFault::kNode, 0, have == 0 && got == 0, {}};
    have += got;
    if (have >= step.need) from = step.need;
  }
}

// Sends the request for host:port on a signed-in connection and reads the reply.
asio::awaitable<Granted> SendRequest(tcp::socket& s, std::uint8_t version, std::uint8_t command,
                                     std::string_view host, int port) {
  std::array<std::uint8_t, socks5::kLongestMessage> b;  // the request, then the reply
  // V, command, 0, then the address.
  b[0] = version;
  b[1] = command;
  b[2] = 0;
  const auto address = std::span(b).subspan<3, socks5::kLongestAddress>();
  std::size_t n = 3;
  if (const std::optional<asio::ip::address> ip = ParseIP(host)) {
    n += socks5::PutAddress(address, *ip, static_cast<std::uint16_t>(port));
  } else {
    if (host.size() > 255) co_return Granted{Cause(kFQDNTooLong), DialFault::kDestination, 0, false, {}};
    n += socks5::PutAddress(address, host, static_cast<std::uint16_t>(port));
  }
  base::Error sent = co_await WriteAll(s, std::span(b).first(n));
  if (sent) co_return Granted{std::move(sent), DialFault::kNode, 0, true, {}};
  Granted granted = co_await ReadReplyOn(s, version, b);
  co_return granted;
}

// "socks connect tcp <node>-><destination>: <cause>" (the dialer's command
// and network), the addresses as an Addr prints them; without them when
// either does not split.
base::Error Failure(const NodeDialer& d, std::string_view destination, const base::Error& cause) {
  std::string text = socks5::CommandText(d.command);
  if (!d.network.empty()) {
    text += ' ';
    text += d.network;
  }
  std::string path;
  for (std::string_view address : {std::string_view(d.node), destination}) {
    const SplitResult split = ParseHostPort(address);
    if (split.err) {
      path.clear();
      break;
    }
    Addr a;
    if (auto ip = ParseIP(split.host)) {
      a.IP = *ip;
    } else {
      a.Name = std::string(split.host);
    }
    a.Port = split.port;
    path += path.empty() ? " " : "->";
    path += a.String();
  }
  text += path;
  text += ": ";
  text += cause.Text();
  return base::Error(std::move(text));
}

}  // namespace

// ---- NodeDialer ---------------------------------------------------------------------

namespace {

// Ends a dial's work on `conn` under `limit`: the connection when `done`
// succeeded in time, else the failure (the time-out when the limit ran out)
// named by `node` and `destination`, or its cause alone with `causeAlone`,
// with the connection reset: given up in its handshake, it carries nothing
// more either way, and no TIME_WAIT of it stays on this side.
DialResult Settle(tcp::socket& conn, Limit& limit, Granted done, const NodeDialer& d,
                  std::string_view destination, bool causeAlone = false) {
  limit.End();
  if (limit.Expired()) {
    net::CloseWithReset(conn);
    return DialResult{std::move(conn), Failure(d, destination, Cause(base::kTimeout)), 0, true, false, {},
                      DialFault::kNode};
  }
  if (done.err) {
    net::CloseWithReset(conn);
    base::Error err = causeAlone ? std::move(done.err) : Failure(d, destination, done.err);
    return DialResult{std::move(conn), std::move(err), done.nodeReply, false, done.beforeReply, {}, done.fault};
  }
  return DialResult{std::move(conn), {}, 0, false, false, std::move(done.early)};
}

// What the dialer cannot ask for at all, found before the node is dialled:
// the cause, or none.
base::Error Unaskable(const NodeDialer& d) {
  if (d.network != "tcp" && d.network != "tcp4" && d.network != "tcp6") return Cause(kNetworkNotImplemented);
  if (d.command != socks5::kCmdConnect && d.command != socks5::kCmdBind) return Cause(kCommandNotImplemented);
  if (d.methods.size() > 255) return Cause(kTooManyMethods);
  return base::Error();
}

// Opens the node connection of `d` on `conn`, the greeting (V, the number of
// methods, the methods; "none" alone when there are none) sent as part of
// the connect, and signs in.
asio::awaitable<Granted> OpenSignedIn(tcp::socket& conn, const NodeDialer& d, Limit& bound) {
  std::array<std::uint8_t, 2 + 255> greeting;
  greeting[0] = d.version;
  std::size_t n = 2;
  if (d.methods.empty()) {
    greeting[n++] = socks5::kMethodNone;
  } else {
    n = std::copy(d.methods.begin(), d.methods.end(), greeting.begin() + 2) - greeting.begin();
  }
  greeting[1] = static_cast<std::uint8_t>(n - 2);
  base::Error err = co_await ConnectNode(conn, d.node, std::span(greeting).first(n), bound);
  if (err) co_return NodeFailure(std::move(err));
  Granted signedIn = co_await SignInOn(conn, d.version, d.user, d.password);
  co_return signedIn;
}

}  // namespace

asio::awaitable<DialResult> NodeDialer::Dial(std::string_view destination) const {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket conn(ex);
  base::Error refused = Unaskable(*this);
  const SplitResult dst = ParseHostPort(destination);
  if (!refused && dst.err) refused = dst.err;
  if (refused) {
    co_return DialResult{std::move(conn), Failure(*this, destination, refused), 0, false, false, {},
                         DialFault::kDestination};
  }

  Limit bound(ex, limit, conn);
  Granted done = co_await OpenSignedIn(conn, *this, bound);
  if (!done.err) {
    done = co_await SendRequest(conn, version, command, dst.host, dst.port);
  }
  // Only a connection signed in ahead can be found closed.
  done.beforeReply = false;
  co_return Settle(conn, bound, std::move(done), *this, destination);
}

asio::awaitable<DialResult> NodeDialer::SignIn() const {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket conn(ex);
  if (base::Error refused = Unaskable(*this)) {
    co_return DialResult{std::move(conn), std::move(refused), 0, false, false, {}, DialFault::kDestination};
  }
  Limit bound(ex, limit, conn);
  Granted done = co_await OpenSignedIn(conn, *this, bound);
  // With no destination yet, a time-out names the node at both ends, and
  // other failures are their cause alone.
  co_return Settle(conn, bound, std::move(done), *this, node, true);
}

asio::awaitable<DialResult> NodeDialer::Request(tcp::socket signedIn, std::string_view destination) const {
  Limit bound(signedIn.get_executor(), limit, signedIn);
  base::Error refused = Unaskable(*this);
  const SplitResult dst = ParseHostPort(destination);
  if (!refused && dst.err) refused = dst.err;
  Granted done{std::move(refused), DialFault::kNone, 0, false, {}};
  if (done.err) {
    done.fault = DialFault::kDestination;
  } else if (!signedIn.is_open()) {
    // No connection to run the request on: nothing was asked of the node.
    done = Granted{Cause(kNilContext), DialFault::kNode, 0, true, {}};
  } else {
    done = co_await SendRequest(signedIn, version, command, dst.host, dst.port);
  }
  co_return Settle(signedIn, bound, std::move(done), *this, destination);
}

}  // namespace vireo::upstream
