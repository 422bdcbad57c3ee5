#include "Proxy/Forward.hpp"

#include "Proxy/Center.hpp"
#include "Proxy/PlainHttp.hpp"
#include "Proxy/Socks.hpp"
#include "Proxy/Workers.hpp"
#include "lib/cipher.hpp"
#include "lib/httputil.hpp"
#include "lib/immortal.hpp"
#include "lib/logger.hpp"
#include "lib/number.hpp"
#include "proxykit/utils/functionsV2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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
    asio::co_spawn(home, AcceptLoop(acceptor, port), asio::detached);
    return BindOutcome::kListening;
  }

  bool Contains(std::int64_t port) const {
    std::lock_guard lock(mu_);
    return acceptors_.contains(port);
  }

 private:
  // Accepts for ever. A failed accept (for example when descriptors run out)
  // is logged and retried after a short pause, so it never spins.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::int64_t port) {
    asio::steady_timer pause(acceptor->get_executor());
    for (;;) {
      asio::io_context& worker = ProxyWorkers::Get().Next();
      boost::system::error_code ec;
      tcp::socket sock(worker);
      try {
        std::tie(ec, sock) = co_await acceptor->async_accept(worker, use_tuple);
      } catch (const boost::system::system_error& e) {
        ec = e.code();  // the loop outlives any failure of one accept
      }
      if (ec) {
        lib::Logger().Info("Proxy Error", ec);
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(use_tuple);
        continue;
      }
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

// The local SOCKS5 handshake after the greeting was recognised: the
// destination to dial, or the refusal text.
asio::awaitable<std::pair<std::string, lib::Error>> LocalSocks5(utils::BufferedConn& conn) {
  std::array<std::uint8_t, kGreetingRead> greeting;
  auto got = co_await conn.Read(greeting);
  if (got.ec) co_return std::pair{std::string(), lib::Error(std::string(kGreetingReadError) + lib::ErrorText(got.ec))};

  static constexpr std::uint8_t kNoAuthRequired[] = {5, 0};
  co_await conn.Write(std::span<const std::uint8_t>(kNoAuthRequired));

  auto [req, err] = co_await NewRequest(conn);
  if (err) co_return std::pair{std::string(), err.Prefixed(kRequestError)};

  switch (req.cmd) {
    case kCmdConnect:
      co_await WriteIgnoringFailure(conn, NewReply(0, kAnyAddress));
      break;
    case kCmdBind:
      co_await WriteIgnoringFailure(conn, NewReply(9, kAnyAddress));
      co_return std::pair{std::string(), lib::Error(std::string(kBindRefused))};
    case kCmdAssociate:
      co_await WriteIgnoringFailure(conn, NewReply(0, kAnyAddress));
      co_return std::pair{std::string(), lib::Error(std::string(kAssociateRefused))};
    default:
      break;  // other commands get no reply and carry on like CONNECT
  }
  co_return std::pair{std::move(req.dstAddr), lib::Error()};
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

}  // namespace

void SetNodeDialLimit(std::chrono::milliseconds limit) { nodeDialLimit.store(limit.count()); }

BindOutcome BindPortListener(std::int64_t port) { return Listeners().Bind(port); }

bool IsListening(std::int64_t port) { return Listeners().Contains(port); }

void StartPortProxy(std::int64_t port) {
  lib::Logger().Info("Proxy start", port);
  BindPortListener(port);
}

asio::awaitable<std::pair<Request, lib::Error>> NewRequest(utils::BufferedConn& conn) {
  std::array<std::uint8_t, kRequestArea> area;
  auto got = co_await conn.Read(area);
  if (got.ec) co_return std::pair{Request{}, lib::Error(std::string(kRequestReadError) + lib::ErrorText(got.ec))};
  std::string received(reinterpret_cast<const char*>(area.data()), got.n);
  // A request that came in pieces of three bytes or fewer: read on until a
  // read brings at least four. A failing read ends the loop quietly; a request
  // that outgrows the area is refused by the parser.
  if (got.n <= 3) {
    for (;;) {
      auto more = co_await conn.Read(area);
      if (more.ec) break;
      received.append(reinterpret_cast<const char*>(area.data()), more.n);
      if (more.n >= 4 || received.size() > kRequestArea) break;
    }
  }
  co_return ParseRequest(received);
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
  co_await lib::HttpTagError(conn, lib::StatusForbidden, "", msg);
  utils::CloseConn(&conn);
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
  if (dialed.err) co_return UpstreamDial{std::move(dialed.conn), dialed.err.Prefixed(kDialError).Text()};
  co_return UpstreamDial{std::move(dialed.conn), {}};
}

asio::awaitable<void> RunTunnel(utils::BufferedConn conn, std::int64_t index, std::optional<Session> session,
                                std::string destination, std::string_view first) {
  // The session is read once; later changes of the table don't touch this connection.
  if (!session) {
    std::string_view refusal;
    session = LoadSession(index, refusal);
    if (!session) {
      co_await Refuse(conn, refusal);
      co_return;
    }
  }
  auto [upstream, dial_err] = co_await DialThroughNode(*session, destination);
  if (!dial_err.empty()) {
    co_await Refuse(conn, dial_err);
    co_return;
  }
  if (!first.empty()) {
    auto [ec, written] = co_await asio::async_write(upstream, asio::buffer(first), use_tuple);
    if (ec) {
      co_await lib::HttpTagError(conn, lib::StatusForbidden, "", std::string(kHeadWriteError) + lib::ErrorText(ec));
      boost::system::error_code ignored;
      upstream.close(ignored);
      conn.Close();
      co_return;
    }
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

  // Wait for the first data; the byte goes straight back, so the buffer holds
  // exactly what the first receive delivered.
  co_await conn.ReadByte();
  conn.UnreadByte();

  const std::size_t n = std::min(conn.Buffered(), kMaxPeek);
  auto peeked = co_await conn.Peek(n);
  if (peeked.ec) {
    co_await lib::HttpTagError(conn, lib::StatusForbidden, "", std::string(kPeekError) + lib::ErrorText(peeked.ec));
    conn.Close();
    co_return;
  }
  const std::string head(reinterpret_cast<const char*>(peeked.bytes.data()), peeked.bytes.size());

  if (utils::IsSocks5(head)) {
    auto [destination, refusal] = co_await LocalSocks5(conn);
    if (refusal) {
      co_await Refuse(conn, refusal.Text());
      co_return;
    }
    co_await RunTunnel(std::move(conn), index, std::nullopt, std::move(destination), {});
  } else if (!utils::IsHTTP(head)) {
    co_await Refuse(conn, kUnsupported);
  } else {
    co_await ServeHttpClient(std::move(conn), index);
  }
}

}  // namespace vireo::Proxy
