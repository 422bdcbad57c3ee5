// The upstream SOCKS client: the dialer, its context and its errors.
#include "upstream/socks_client.hpp"

#include "net/coarse_timer.hpp"
#include "net/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

namespace vireo::upstream {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kNetworkNotImplemented = "network not implemented";
constexpr std::string_view kCommandNotImplemented = "command not implemented";
constexpr std::string_view kNilContext = "nil context";
constexpr std::string_view kPortOutOfRange = "port number out of range ";

// Makes an awaited operation hand back its error code as a value instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

base::Error Cause(std::string_view text) { return base::Error(std::string(text)); }

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  s.reserve(n);
  for (auto p : parts) s.append(p);
  return s;
}

}  // namespace

// ---- Addresses -------------------------------------------------------------

HostPort SplitHostPort(std::string_view hp) {
  auto fail = [hp](std::string_view why) {
    return HostPort{{}, {}, base::Error(Concat({"address ", hp, ": ", why}))};
  };
  constexpr auto npos = std::string_view::npos;

  const std::size_t i = hp.rfind(':');
  if (i == npos) return fail("missing port in address");

  std::string_view host;
  std::size_t j = 0, k = 0;
  // `front()` is valid here because a colon was found, so the text is not empty.
  if (hp.front() == '[') {
    const std::size_t end = hp.find(']');
    if (end == npos) return fail("missing ']' in address");
    // This must be tested before the position check below. In "[a:b]" the last colon lies inside
    // the brackets, and `end + 1` would index past the text.
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      // Something stands between "]" and the last colon.
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    // `j` and `k` let the bracket checks below skip the pair already accepted. For "[a:b]:80",
    // `end` is 4 and the colon is at 5, so the search for '[' starts at 1 and the one for ']' at
    // 5.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != npos) return fail("unexpected ']' in address");
  return HostPort{host, hp.substr(i + 1), {}};
}

SplitResult splitHostPort(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (hp.err) return SplitResult{{}, 0, std::move(hp.err)};

  // A decimal number with an optional sign, range-checked afterwards so that
  // "0", "-1" and "65536" are reported as the port text they were.
  std::string_view digits = hp.port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // An empty port, or a sign with nothing after it, fails here as invalid syntax. Without the test
  // for empty digits, `all_of` would accept it and the value would be 0.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return SplitResult{{}, 0, base::Error(Concat({"parsing port \"", hp.port, "\": invalid syntax"}))};
  }
  // The range is checked before each step, so that no number of digits wraps around.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t value = 0;
  for (char c : digits) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Keeps `value * 10 + digit` at or below 2^63. With `value` at 922337203685477580, a next
    // digit 8 still fits exactly, while 9 lowers the quotient to 922337203685477579 and is
    // rejected.
    if (value > (kLimit - digit) / 10) {
      return SplitResult{{}, 0,
                         base::Error(Concat({"parsing port \"", hp.port, "\": value out of range"}))};
    }
    value = value * 10 + digit;
  }
  // Numbers that parse but are no usable port end here: "65536" and "-1" are both reported with
  // their original text, while "+80" passes as 80.
  if (negative || value < 1 || value > 65535) {
    return SplitResult{{}, 0, base::Error(Concat({kPortOutOfRange, hp.port}))};
  }
  return SplitResult{hp.host, static_cast<int>(value), {}};
}

// Handles the node first, then the destination, and stops at the first one that does not split.
// `proxy` may already be filled when `err` is set, so callers must check `err` before using either
// address.
PathAddrs pathAddrs(std::string_view proxyAddress, std::string_view address) {
  PathAddrs out;
  for (auto [text, addr] : {std::pair{proxyAddress, &out.proxy}, std::pair{address, &out.dst}}) {
    auto s = splitHostPort(text);
    if (s.err) {
      out.err = std::move(s.err);
      return out;
    }
    if (auto ip = ParseIP(s.host)) {
      addr->IP = *ip;
    } else {
      addr->Name = std::string(s.host);
    }
    addr->Port = s.port;
  }
  return out;
}

// With both addresses the text reads "socks connect tcp node:1080->host:80: cause"; with neither
// it shrinks to "socks connect tcp: cause".
std::string OpError::Text() const {
  std::string s = Op;
  if (!Net.empty()) {
    s += ' ';
    s += Net;
  }
  if (Source) {
    s += ' ';
    s += Source->String();
  }
  if (Dest) {
    s += Source ? "->" : " ";
    s += Dest->String();
  }
  s += ": ";
  s += Err.Text();
  return s;
}

// ---- Context ---------------------------------------------------------------

struct Context::State {
  std::mutex mu;
  bool ended = false;
  base::Error err;
  std::optional<Clock::time_point> deadline;
  std::uint64_t nextWaiter = 0;
  // Timers of pending Done() calls; cancelling one wakes its waiter.
  std::vector<std::pair<std::uint64_t, std::weak_ptr<asio::steady_timer>>> waiters;

  // The first caller decides the reason; later calls return without changing it. The waiter list
  // is swapped out under the lock and woken after the lock is released, so `mu` is not held while
  // work is posted to other executors.
  void End(std::string_view why) {
    std::vector<std::pair<std::uint64_t, std::weak_ptr<asio::steady_timer>>> wake;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      err = Cause(why);
      wake.swap(waiters);
    }
    // Timers are not thread-safe: each is cancelled on its own executor.
    for (auto& [id, weak] : wake) {
      // A waiter that has already finished leaves an expired weak pointer and is skipped.
      // Otherwise the posted handler holds the timer alive until the cancel has run.
      if (auto timer = weak.lock()) {
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      }
    }
  }
};

// Has no shared state, only the flag, so Cancel() does nothing, Err() stays empty and Deadline()
// is absent. The flag is what tells it apart from a nil context.
Context Context::Background() {
  Context c;
  c.background_ = true;
  return c;
}

Context Context::WithCancel() {
  Context c;
  c.state_ = std::make_shared<State>();
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) {
  Context c = WithCancel();
  c.state_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) {
  return WithDeadline(Clock::now() + timeout);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Cancel() const {
  if (state_) state_->End(kContextCanceled);
}

// A passed deadline is noticed lazily: the first call after it ends the context, even if nobody is
// waiting in Done().
base::Error Context::Err() const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) return state_->err;
    if (!state_->deadline || Clock::now() < *state_->deadline) return {};
  }
  // End() takes the same non-recursive mutex, so the lock above has to be released first. The
  // reason is then read back under the lock, because a Cancel() from another thread may have got
  // in between and won.
  state_->End(kContextDeadlineExceeded);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

asio::awaitable<base::Error> Context::Done() const {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<State> st = state_;
  auto timer = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  if (!st) {
    // Never ends; returns only when the caller stops waiting.
    co_await timer->async_wait(kTuple);
    co_return base::Error();
  }
  if (auto e = Err()) co_return e;

  std::uint64_t id = 0;
  {
    std::lock_guard lock(st->mu);
    // Checked again under the lock that also covers registration. If the context ended after the
    // Err() call above, End() has already taken the waiter list, and a timer added now would not
    // be woken.
    if (st->ended) co_return st->err;
    if (st->deadline) timer->expires_at(*st->deadline);
    id = st->nextWaiter++;
    st->waiters.emplace_back(id, timer);
  }
  // Removes the waiter on every way out, including when the frame is destroyed during the wait. It
  // is declared after `st`, so it is destroyed first and its reference to the state is still
  // valid.
  struct Unregister {
    State& st;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(st.mu);
      std::erase_if(st.waiters, [this](const auto& w) { return w.first == id; });
    }
  } unregister{*st, id};

  // On a single-threaded executor a cancel posted by End() cannot run before this wait has
  // started, so the wake-up is not lost. No error means the deadline was reached. An error means
  // the timer was cancelled, either by End() or by a caller that stopped waiting; in the second
  // case Err() may still be empty.
  auto [ec] = co_await timer->async_wait(kTuple);
  if (!ec) st->End(kContextDeadlineExceeded);
  co_return Err();
}

// ---- Dialer ----------------------------------------------------------------

Dialer NewDialer(std::string_view network, std::string_view address) {
  Dialer d;
  d.cmd = CmdConnect;
  d.proxyNetwork = std::string(network);
  d.proxyAddress = std::string(address);
  return d;
}

// Looks at the network and the command only; the address is not examined here. The network is
// tested first, so it is the one reported when both are wrong.
base::Error Dialer::validateTarget(std::string_view network, std::string_view) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return Cause(kNetworkNotImplemented);
  if (cmd != CmdConnect && cmd != CmdBind) return Cause(kCommandNotImplemented);
  return {};
}

base::Error Dialer::opError(std::string_view network, std::string_view address,
                           base::Error cause) const {
  OpError e{cmd.String(), std::string(network), std::nullopt, std::nullopt, std::move(cause)};
  auto p = pathAddrs(proxyAddress, address);
  // If either address does not split, both are left out and the cause still gets through. This
  // matters for a destination without a valid port, which is itself a reason for calling this.
  if (!p.err) {
    e.Source = std::move(p.proxy);
    e.Dest = std::move(p.dst);
  }
  return e.ToError();
}

asio::awaitable<DialResult> Dialer::dialNode(const Context& ctx, bool& greeted) const {
  greeted = false;
  if (ProxyDial) co_return co_await ProxyDial(ctx, proxyNetwork, proxyAddress);
  const Greeting g = greeting();
  const std::span<const std::uint8_t> first(g.bytes.data(), g.n);  // none when it cannot be made
  greeted = g.n > 0;
  if (ctx.IsBackground()) co_return co_await DialTCP(proxyNetwork, proxyAddress, first);

  auto ex = co_await asio::this_coro::executor;
  auto r = co_await (DialTCP(proxyNetwork, proxyAddress, first) || ctx.Done());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  base::Error why = std::move(std::get<1>(r));
  co_return DialResult{tcp::socket(ex), why ? std::move(why) : Cause(kContextCanceled)};
}

asio::awaitable<DialResult> Dialer::dialAndConnect(std::string_view network,
                                                   std::string_view address) const {
  const Context background = Context::Background();
  bool greeted = false;
  DialResult node = co_await dialNode(background, greeted);
  if (node.err) {
    node.err = opError(network, address, std::move(node.err));
    co_return node;
  }
  BoundResult r = co_await dialWithConn(background, node.conn, network, address, greeted);
  if (r.err) {
    // A node connection given up in its handshake carries nothing more either
    // way: it is reset, so that no TIME_WAIT of it stays on this side.
    net::CloseWithReset(node.conn);
    node.err = std::move(r.err);
    node.nodeReply = r.nodeReply;
  } else {
    node.early = std::move(r.early);
  }
  co_return node;
}

asio::awaitable<DialResult> Dialer::Dial(std::string_view network,
                                         std::string_view address) const {
  auto ex = co_await asio::this_coro::executor;
  if (auto e = validateTarget(network, address)) {
    co_return DialResult{tcp::socket(ex), opError(network, address, std::move(e))};
  }
  // A destination that names no valid port is refused before the node is dialled.
  if (auto dst = splitHostPort(address); dst.err) {
    co_return DialResult{tcp::socket(ex), opError(network, address, std::move(dst.err))};
  }
  // The awaitable is lazy: dialAndConnect starts only inside withinLimit, so one time limit covers
  // the node connect and the handshake together.
  co_return co_await withinLimit(dialAndConnect(network, address), network, address);
}

asio::awaitable<DialResult> Dialer::withinLimit(asio::awaitable<DialResult> work, std::string_view network,
                                                std::string_view address) const {
  if (DialTimeout <= std::chrono::steady_clock::duration::zero()) co_return co_await std::move(work);
  auto ex = co_await asio::this_coro::executor;
  // The loser of the race is cancelled, and its sockets close with its frame.
  // The timer's wait reports its cancellation as a value: a dial that wins
  // must not pay for an exception.
  net::CoarseTimer limit(ex, DialTimeout);
  auto r = co_await (std::move(work) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return timedOut(ex, network, address);
}

DialResult Dialer::timedOut(const asio::any_io_executor& ex, std::string_view network,
                            std::string_view address) const {
  DialResult late{tcp::socket(ex), opError(network, address, Cause(base::kTimeout))};
  // The flag lets callers recognise a timeout without comparing error text.
  late.timedOut = true;
  return late;
}

asio::awaitable<DialResult> Dialer::dialSignedIn() const {
  bool greeted = false;
  DialResult node = co_await dialNode(Context::Background(), greeted);
  if (node.err) co_return node;
  if (auto e = co_await signIn(Context::Background(), node.conn, greeted)) {
    net::CloseWithReset(node.conn);
    node.err = std::move(e);
  }
  co_return node;
}

asio::awaitable<DialResult> Dialer::DialSignedIn() const {
  // Failures name the node alone: there is no destination yet.
  co_return co_await withinLimit(dialSignedIn(), proxyNetwork, proxyAddress);
}

asio::awaitable<DialResult> Dialer::requestOn(tcp::socket& c, std::string_view network,
                                              std::string_view address) const {
  auto ex = co_await asio::this_coro::executor;
  auto dst = splitHostPort(address);
  BoundResult r;
  if (dst.err) {
    r.err = std::move(dst.err);
  } else {
    r = co_await request(c, dst.host, dst.port);
  }
  if (!r.err) {
    DialResult granted{std::move(c), {}};
    granted.early = std::move(r.early);
    co_return granted;
  }
  DialResult failed{tcp::socket(ex), opError(network, address, std::move(r.err)), r.nodeReply};
  failed.beforeReply = r.beforeReply;
  net::CloseWithReset(c);
  co_return failed;
}

asio::awaitable<DialResult> Dialer::RequestOn(tcp::socket signedIn, std::string_view network,
                                              std::string_view address) const {
  auto ex = co_await asio::this_coro::executor;
  if (auto e = validateTarget(network, address)) {
    co_return DialResult{tcp::socket(ex), opError(network, address, std::move(e))};
  }
  if (DialTimeout <= std::chrono::steady_clock::duration::zero()) {
    co_return co_await requestOn(signedIn, network, address);
  }
  // One request and its reply on a connection that is already open: a timer
  // that cuts the socket's pending operations off is all the bound it needs,
  // cheaper than racing two tasks. Only the timer's handler and this task
  // touch `over`, both on this executor; the handler touches the socket only
  // while this task still waits on it.
  struct Over {
    bool done = false;
    bool expired = false;
  };
  auto over = std::make_shared<Over>();
  net::CoarseTimer limit(ex, DialTimeout);
  limit.async_wait([over, &signedIn](const boost::system::error_code& ec) {
    if (ec || over->done) return;
    over->expired = true;
    boost::system::error_code ignored;
    signedIn.cancel(ignored);
  });
  DialResult r = co_await requestOn(signedIn, network, address);
  over->done = true;
  limit.cancel();
  if (over->expired) co_return timedOut(ex, network, address);
  co_return r;
}

asio::awaitable<BoundResult> Dialer::DialWithConn(const Context& ctx, tcp::socket& c,
                                                  std::string_view network,
                                                  std::string_view address) const {
  return dialWithConn(ctx, c, network, address, false);
}

asio::awaitable<BoundResult> Dialer::dialWithConn(const Context& ctx, tcp::socket& c, std::string_view network,
                                                  std::string_view address, bool greeted) const {
  BoundResult r;
  if (auto e = validateTarget(network, address)) {
    r.err = opError(network, address, std::move(e));
    co_return r;
  }
  if (!ctx) {
    r.err = opError(network, address, Cause(kNilContext));
    co_return r;
  }
  r = co_await connect(ctx, c, address, greeted);
  if (r.err) r.err = opError(network, address, std::move(r.err));
  co_return r;
}

asio::awaitable<ConnResult> Dialer::DialContext(const Context& ctx, std::string_view network,
                                                std::string_view address) const {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](base::Error cause) {
    return ConnResult{Conn{tcp::socket(ex), std::nullopt}, opError(network, address, std::move(cause))};
  };
  if (auto e = validateTarget(network, address)) co_return fail(std::move(e));
  if (!ctx) co_return fail(Cause(kNilContext));

  bool greeted = false;
  DialResult node = co_await dialNode(ctx, greeted);
  if (node.err) co_return fail(std::move(node.err));
  BoundResult r = co_await connect(ctx, node.conn, address, greeted);
  if (r.err) co_return fail(std::move(r.err));  // closes the node connection
  co_return ConnResult{Conn{std::move(node.conn), std::move(r.bound)}, {}};
}

}  // namespace vireo::upstream
