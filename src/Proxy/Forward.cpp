#include "Proxy/Forward.hpp"

#include "Proxy/Center.hpp"
#include "Proxy/Counters.hpp"
#include "Proxy/PlainHttp.hpp"
#include "Proxy/Socks.hpp"
#include "Proxy/Workers.hpp"
#include "lib/cipher.hpp"
#include "lib/httputil.hpp"
#include "lib/immortal.hpp"
#include "lib/logger.hpp"
#include "lib/number.hpp"
#include "proxykit/http/structs.hpp"
#include "proxykit/utils/functionsV2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace vireo::Proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr int kKeepAliveSeconds = 30;
// The first receive is looked at to tell the protocols apart.
constexpr std::size_t kMaxPeek = 2048;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 4096;
constexpr std::int64_t kTwoHourLine = 7200;
constexpr std::string_view kNetwork = "tcp";
constexpr std::string_view kAnyAddress = "0.0.0.0:0";

// SOCKS5 reply codes (RFC 1928).
constexpr std::uint8_t kReplyGeneralFailure = 1;
constexpr std::uint8_t kReplyTtlExpired = 6;
constexpr std::uint8_t kReplyCommandNotSupported = 7;

// Texts of the error replies.
constexpr std::string_view kPeekError = "bInConn.Peek:";
constexpr std::string_view kGreetingReadError = "cli.Read:";
constexpr std::string_view kRequestError = "NewRequest:";
constexpr std::string_view kBindRefused = "CMD_BIND_ERROR:";
constexpr std::string_view kAssociateRefused = "CMD_ASSOCIATE_ERROR";
constexpr std::string_view kUnsupported = "Unsupported protocol";
constexpr std::string_view kNoSession = "No IP selected for this port";
constexpr std::string_view kNoSn = "The IP specified by the port is not available";
constexpr std::string_view kNoNode = "Service acquisition failed";
constexpr std::string_view kDialerError = "PROXY.SOCKS:ERROR";
constexpr std::string_view kDialError = "NET:ERROR:";
constexpr std::string_view kRequestReadError = "read req data fail,ERR: ";

// The proxy ports leave a reserve of descriptors to the rest of the process
// (the control API, service calls, the log): they stop accepting while the
// process is within the reserve of its descriptor limit. Open descriptors are
// counted in /proc/self/fd; between counts each accept is taken to open two
// (its client, and an upstream later).
class DescriptorBudget {
 public:
  bool MayAccept() {
    std::lock_guard lock(mu_);
    ReadLimit();  // it may be changed from outside at any time
    const auto now = std::chrono::steady_clock::now();
    const auto age = now - countedAt_;
    const bool near = counted_ + 2 * since_ + reserve_ >= limit_;
    if (age >= kRecountEvery || (near && age >= kRecountNearLimit)) Recount(now);
    if (counted_ + 2 * since_ + reserve_ >= limit_) {
      // Told once a minute at most: a flood keeps the ports at the edge.
      if (toldAt_ == std::chrono::steady_clock::time_point{} || now - toldAt_ >= kTellEvery) {
        lib::Logger().Info("Proxy Error", "descriptors near the limit: ports stop accepting for now");
        toldAt_ = now;
      }
      return false;
    }
    ++since_;
    return true;
  }

 private:
  static constexpr auto kRecountEvery = std::chrono::milliseconds(500);
  static constexpr auto kRecountNearLimit = std::chrono::milliseconds(50);
  static constexpr auto kTellEvery = std::chrono::minutes(1);
  static constexpr std::size_t kMinReserve = 64;

  void ReadLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
      limit_ = SIZE_MAX / 4;  // no limit that we can see: never near it
    } else {
      limit_ = static_cast<std::size_t>(lim.rlim_cur);
    }
    reserve_ = std::max(kMinReserve, limit_ / 50);
  }

  void Recount(std::chrono::steady_clock::time_point now) {
    countedAt_ = now;
    since_ = 0;
    counted_ = OpenDescriptors(limit_);
  }

  // `none` when the listing cannot be opened: no descriptor is left for it.
  static std::size_t OpenDescriptors(std::size_t none) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return errno == ENOENT ? 0 : none;
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // the listing's own descriptor
  }

  std::mutex mu_;
  std::chrono::steady_clock::time_point countedAt_{};
  std::size_t counted_ = 0;
  std::size_t since_ = 0;
  std::size_t limit_ = SIZE_MAX / 4;
  std::size_t reserve_ = kMinReserve;
  std::chrono::steady_clock::time_point toldAt_{};  // when the log last told of a pause
};

DescriptorBudget& Descriptors() {
  static lib::Immortal<DescriptorBudget> budget;
  return *budget;
}

// Ports this process listens on, with their acceptors (never closed).
class ListenerTable {
 public:
  BindOutcome Bind(std::int64_t port) {
    std::lock_guard lock(mu_);
    if (acceptors_.contains(port)) return BindOutcome::kAlreadyListening;
    if (port < 1 || port > 65535) return BindOutcome::kUnavailable;

    asio::io_context& home = ProxyWorkers::Get().Next();
    auto acceptor = std::make_shared<tcp::acceptor>(home);
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(kListenBacklog, ec);
    if (ec) return BindOutcome::kUnavailable;

    acceptors_.emplace(port, acceptor);
    // The port is counted from now on, also while it carries nothing.
    PortTraffic(port);
    asio::co_spawn(home, AcceptLoop(acceptor, port), asio::detached);
    return BindOutcome::kListening;
  }

  bool Contains(std::int64_t port) const {
    std::lock_guard lock(mu_);
    return acceptors_.contains(port);
  }

 private:
  // The accept failures of one listener, told without flooding the log: the
  // first of a run at once, then one line a second at most, with the count of
  // failures since the line before.
  class AcceptFailures {
   public:
    void Failed(const boost::system::error_code& ec) {
      const auto now = std::chrono::steady_clock::now();
      ++untold_;
      if (!inRun_) {
        lib::Logger().Info("Proxy Error", ec);
      } else if (now - toldAt_ >= kTellEvery) {
        lib::Logger().Info("Proxy Error", ec, "(" + std::to_string(untold_) + " failures since the last line)");
      } else {
        return;
      }
      inRun_ = true;
      toldAt_ = now;
      untold_ = 0;
    }
    void Succeeded() {
      inRun_ = false;
      untold_ = 0;
    }

   private:
    static constexpr auto kTellEvery = std::chrono::seconds(1);
    bool inRun_ = false;
    std::chrono::steady_clock::time_point toldAt_{};
    std::size_t untold_ = 0;
  };

  // Accepts for ever. While descriptors run short, and after a failed accept
  // (for example when they ran out all the same), it pauses briefly instead:
  // waiting clients stay in the listen backlog and the loop never spins.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::int64_t port) {
    asio::steady_timer pause(acceptor->get_executor());
    AcceptFailures failures;
    for (;;) {
      if (!Descriptors().MayAccept()) {
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      asio::io_context& worker = ProxyWorkers::Get().Next();
      boost::system::error_code ec;
      tcp::socket sock(worker);
      try {
        std::tie(ec, sock) = co_await acceptor->async_accept(worker, use_tuple);
      } catch (const boost::system::system_error& e) {
        ec = e.code();  // the loop outlives any failure of one accept
      }
      if (ec) {
        failures.Failed(ec);
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      failures.Succeeded();
      asio::co_spawn(worker, HandleHTTPProxy(std::move(sock), port), asio::detached);
    }
  }

  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<tcp::acceptor>> acceptors_;
};

ListenerTable& Listeners() {
  static lib::Immortal<ListenerTable> table;
  return *table;
}

void SetClientOptions(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  const int period = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  s.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> WriteIgnoringFailure(utils::BufferedConn& conn, std::string_view bytes) {
  co_await conn.Write(bytes);
}

// One error reply is about to be sent on the connection.
void CountRefusal(const utils::BufferedConn& conn) {
  if (utils::Traffic* traffic = conn.Counters()) traffic->refusals.fetch_add(1, std::memory_order_relaxed);
}

// Refuses a tunnel before it stands: a CONNECT client gets the error reply, a
// SOCKS5 client a failure reply with `reply` as its code. The log line is the
// same either way.
asio::awaitable<void> RefuseTunnel(utils::BufferedConn& conn, TunnelClient client, std::uint8_t reply,
                                   std::string_view msg) {
  if (client == TunnelClient::kConnect) {
    co_await Refuse(conn, msg);
    co_return;
  }
  lib::LogRefusal(msg);
  CountRefusal(conn);
  co_await WriteIgnoringFailure(conn, NewReply(reply, kAnyAddress));
  utils::CloseGracefully(std::move(conn));
}

// Fills `into` from the client, over as many receives as it takes.
asio::awaitable<boost::system::error_code> ReadExactly(utils::BufferedConn& conn, std::span<std::uint8_t> into) {
  std::size_t n = 0;
  while (n < into.size()) {
    const utils::IoResult got = co_await conn.Read(into.subspan(n));
    n += got.n;
    if (got.ec && n < into.size()) co_return got.ec;
  }
  co_return boost::system::error_code();
}

// The local SOCKS5 handshake after the greeting was recognised (RFC 1928):
//
//   client: 05, N, N methods      ->
//                                 <- 05 00 (no authentication, whatever was offered)
//   client: 05, cmd, 00, atyp, address, port  ->
//
// The request, or the refusal text. BIND and UDP ASSOCIATE are answered here
// and refused; the reply to a CONNECT waits for the node's answer.
asio::awaitable<std::pair<Request, lib::Error>> LocalSocks5(utils::BufferedConn& conn) {
  std::array<std::uint8_t, 2 + 255> greeting;
  boost::system::error_code ec = co_await ReadExactly(conn, std::span(greeting).first(2));
  if (!ec) {
    const std::span<std::uint8_t> methods = std::span(greeting).subspan(2, greeting[1]);
    ec = co_await ReadExactly(conn, methods);
  }
  if (ec) co_return std::pair{Request{}, lib::Error(std::string(kGreetingReadError) + lib::ErrorText(ec))};

  static constexpr std::uint8_t kNoAuthRequired[] = {5, 0};
  co_await conn.Write(std::span<const std::uint8_t>(kNoAuthRequired));

  auto [req, err] = co_await NewRequest(conn);
  if (err) co_return std::pair{Request{}, err.Prefixed(kRequestError)};

  switch (req.cmd) {
    case kCmdBind:
      co_await WriteIgnoringFailure(conn, NewReply(9, kAnyAddress));
      co_return std::pair{Request{}, lib::Error(std::string(kBindRefused))};
    case kCmdAssociate:
      co_await WriteIgnoringFailure(conn, NewReply(kReplyCommandNotSupported, kAnyAddress));
      co_return std::pair{Request{}, lib::Error(std::string(kAssociateRefused))};
    default:
      break;  // CONNECT; other commands carry on like CONNECT, unanswered
  }
  co_return std::pair{std::move(req), lib::Error()};
}

// The node password is the MD5 of the account password, which is set once at
// start; each worker thread hashes it once, not once per connection.
const std::string& NodePassword() {
  thread_local std::string from;
  thread_local std::string hashed;
  if (hashed.empty() || from != Pwd) {
    hashed = lib::Md5(Pwd);
    from = Pwd;
  }
  return hashed;
}

std::atomic<std::chrono::milliseconds::rep> nodeDialLimit{kNodeDialLimit.count()};
std::atomic<std::chrono::milliseconds::rep> firstRequestLimit{kFirstRequestLimit.count()};

}  // namespace

void SetNodeDialLimit(std::chrono::milliseconds limit) { nodeDialLimit.store(limit.count()); }
void SetFirstRequestLimit(std::chrono::milliseconds limit) { firstRequestLimit.store(limit.count()); }

BindOutcome BindPortListener(std::int64_t port) { return Listeners().Bind(port); }

bool IsListening(std::int64_t port) { return Listeners().Contains(port); }

void StartPortProxy(std::int64_t port) {
  lib::Logger().Info("Proxy start", port);
  BindPortListener(port);
}

asio::awaitable<std::pair<Request, lib::Error>> NewRequest(utils::BufferedConn& conn) {
  std::array<char, kLongestRequest> area;
  std::size_t n = 0;
  for (;;) {
    const RequestSize size = MeasureRequest(std::string_view(area.data(), n));
    if (size.err) co_return std::pair{Request{}, size.err};
    if (n >= size.bytes) break;
    // Exactly the bytes the request still lacks: what follows stays buffered
    // for the destination.
    const boost::system::error_code ec =
        co_await ReadExactly(conn, std::span(reinterpret_cast<std::uint8_t*>(area.data()) + n, size.bytes - n));
    if (ec) co_return std::pair{Request{}, lib::Error(std::string(kRequestReadError) + lib::ErrorText(ec))};
    n = size.bytes;
  }
  co_return ParseRequest(std::string_view(area.data(), n));
}

std::string UpstreamUserName(const Session& s, std::string_view userName) {
  std::string name(userName);
  name.reserve(160);
  for (const std::string* field :
       {&s.Country, &s.City, &s.Sn, &s.Server, &s.SessionId, &s.IpTime, &s.Deduction, &s.Ip}) {
    name += '-';
    name += *field;
  }
  if (s.Deduction == "2") {
    name += '-';
    name += s.MacAdd;
    name += '-';
    name += std::to_string(s.MacTime);
  }
  name += '-';
  name += s.Extend;
  name += '-';
  name += std::to_string(s.ClientType);
  name += '-';
  name += std::to_string(s.UseType);
  return name;
}

int UpstreamVersion(const Session& s) {
  return lib::ParseNumber(s.IpTime) == kTwoHourLine && s.UseType == 0 ? 6 : 5;
}

asio::awaitable<void> Refuse(utils::BufferedConn& conn, std::string_view msg) {
  CountRefusal(conn);
  co_await lib::HttpTagError(conn, lib::StatusForbidden, "", msg);
  utils::CloseGracefully(std::move(conn));
}

std::optional<Session> LoadSession(std::int64_t index, std::string_view& refusal) {
  std::optional<Session> session = SessionPortMap.Load(index);
  if (!session) {
    refusal = kNoSession;
  } else if (session->Sn.empty()) {
    refusal = kNoSn;
  } else if (session->ForwardIp.empty() || session->ForwardPort == 0) {
    refusal = kNoNode;
  } else {
    return session;
  }
  return std::nullopt;
}

asio::awaitable<UpstreamDial> DialThroughNode(const Session& session, std::string_view destination) {
  const std::string node = session.ForwardIp + ":" + std::to_string(session.ForwardPort);
  auto [dialer, dialer_err] = CustomizedSocks5(kNetwork, node, UpstreamUserName(session, UserName), NodePassword(),
                                               Direct(), UpstreamVersion(session));
  if (dialer_err) {
    const auto executor = co_await asio::this_coro::executor;
    co_return UpstreamDial{tcp::socket(executor), std::string(kDialerError)};
  }
  dialer.DialTimeout = std::chrono::milliseconds(nodeDialLimit.load());
  auto dialed = co_await dialer.Dial(kNetwork, destination);
  if (dialed.err) {
    const std::uint8_t reply = dialed.nodeReply != 0 ? dialed.nodeReply
                               : dialed.timedOut     ? kReplyTtlExpired
                                                     : kReplyGeneralFailure;
    co_return UpstreamDial{std::move(dialed.conn), dialed.err.Prefixed(kDialError).Text(), reply};
  }
  co_return UpstreamDial{std::move(dialed.conn), {}, 0};
}

asio::awaitable<void> RunTunnel(utils::BufferedConn conn, std::int64_t index, std::optional<Session> session,
                                std::string destination, std::string_view first, TunnelClient client) {
  // The session is read once; later changes of the table don't touch this connection.
  if (!session) {
    std::string_view refusal;
    session = LoadSession(index, refusal);
    if (!session) {
      co_await RefuseTunnel(conn, client, kReplyGeneralFailure, refusal);
      co_return;
    }
  }
  auto [upstream, dial_err, reply] = co_await DialThroughNode(*session, destination);
  if (!dial_err.empty()) {
    co_await RefuseTunnel(conn, client, reply, dial_err);
    co_return;
  }
  if (!first.empty()) {
    auto [ec, written] = co_await asio::async_write(upstream, asio::buffer(first), use_tuple);
    utils::Tally(utils::BytesUp(conn.Counters()), written);
    if (ec) {
      utils::CloseConn(&upstream);
      co_await RefuseTunnel(conn, client, kReplyGeneralFailure, std::string(kHeadWriteError) + lib::ErrorText(ec));
      co_return;
    }
  }
  // The node granted the tunnel: only now is the client told so.
  if (client == TunnelClient::kConnect) {
    co_await WriteIgnoringFailure(conn, http::kConnectEstablished);
  } else if (client == TunnelClient::kSocks5) {
    co_await WriteIgnoringFailure(conn, NewReply(0, kAnyAddress));
  }
  // The relay runs as a task of its own and this one ends here, so that the
  // set-up state above is not kept for the life of the tunnel. (The executor
  // is taken first: GCC 12 mishandles a co_await among the arguments of a call
  // that also moves the coroutine's own objects.)
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, utils::IoBindV2(std::move(conn), std::move(upstream), nullptr), asio::detached);
}

asio::awaitable<void> HandleHTTPProxy(tcp::socket cli, std::int64_t index) {
  SetClientOptions(cli);
  utils::BufferedConn conn = utils::NewBufferedConn(std::move(cli));
  conn.CountIn(PortTraffic(index));
  const utils::Deadline firstBy =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(firstRequestLimit.load());
  conn.SetReadDeadline(firstBy);

  // Wait for the first data; the byte goes straight back, so the buffer holds
  // exactly what the first receive delivered. A client that sends nothing
  // (it ended its stream, or the time ran out) is told "Unsupported protocol".
  co_await conn.ReadByte();
  conn.UnreadByte();

  const std::size_t n = std::min(conn.Buffered(), kMaxPeek);
  auto peeked = co_await conn.Peek(n);
  if (peeked.ec) {
    co_await Refuse(conn, std::string(kPeekError) + lib::ErrorText(peeked.ec));
    co_return;
  }
  const std::string head(reinterpret_cast<const char*>(peeked.bytes.data()), peeked.bytes.size());

  if (utils::IsSocks5(head)) {
    auto [req, refusal] = co_await LocalSocks5(conn);
    if (refusal) {
      co_await Refuse(conn, refusal.Text());
      co_return;
    }
    conn.SetReadDeadline({});
    const TunnelClient client = req.cmd == kCmdConnect ? TunnelClient::kSocks5 : TunnelClient::kSocks5Unnamed;
    co_await RunTunnel(std::move(conn), index, std::nullopt, std::move(req.dstAddr), {}, client);
  } else if (!utils::IsHTTP(head)) {
    co_await Refuse(conn, kUnsupported);
  } else {
    co_await ServeHttpClient(std::move(conn), index, firstBy);
  }
}

}  // namespace vireo::Proxy
