// The tunnel of a CONNECT or SOCKS5 client: the dial through the line's node, the client's answer, the relay.
#include "port/tunnel.hpp"

#include "lines/account.hpp"
#include "net/relay.hpp"
#include "port/error_reply.hpp"
#include "port/line_watch.hpp"
#include "port/node_credentials.hpp"
#include "port/refusals.hpp"
#include "port/socks5_request.hpp"
#include "port/warm_connections.hpp"
#include "upstream/socks5_wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>


namespace vireo::port {
namespace {

namespace asio = boost::asio;
namespace socks5 = upstream::socks5;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Refuses a tunnel before it stands: a CONNECT client gets the error reply, a
// SOCKS5 client a failure reply with `reply` as its code. The log line is the
// same either way.
asio::awaitable<void> RefuseTunnel(net::BufferedConn conn, TunnelClient client, std::uint8_t reply,
                                   std::string_view msg) {
  if (client == TunnelClient::kConnect) {
    co_await Refuse(std::move(conn), msg);
    co_return;
  }
  port::LogRefusal(PortOf(conn), msg);
  CountRefusal(conn);
  co_await conn.Write(NewReply(reply, kAnyAddress));
  net::CloseGracefully(std::move(conn));
}

}  // namespace

std::int64_t PortOf(const net::BufferedConn& conn) {
  const base::Traffic* traffic = conn.Counters();
  return traffic != nullptr ? traffic->port : 0;
}

void CountRefusal(const net::BufferedConn& conn) {
  if (base::Traffic* traffic = conn.Counters()) traffic->refusals.fetch_add(1, std::memory_order_relaxed);
}

std::string ClientText(net::BufferedConn& conn) {
  boost::system::error_code ec;
  const tcp::endpoint peer = conn.Socket().remote_endpoint(ec);
  if (ec) return "a client gone";
  const asio::ip::address address = peer.address();
  // An IPv4 client of a dual-stack listener is shown as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

asio::awaitable<void> Deny(net::BufferedConn conn, std::int64_t index, Denial why) {
  CountRefusal(conn);
  NoteDenial(index, why, ClientText(conn));
  const std::string reply = why == Denial::kAddress ? ErrorReplyText(StatusForbidden, "", kAddressNotAllowed)
                                                    : ErrorReplyText(407, kCredentialsRealm, kCredentialsRequired);
  co_await conn.Write(reply);
  net::CloseGracefully(std::move(conn));
}

asio::awaitable<void> Refuse(net::BufferedConn conn, std::string_view msg) {
  CountRefusal(conn);
  co_await port::HttpTagError(conn, PortOf(conn), port::StatusForbidden, "", msg);
  net::CloseGracefully(std::move(conn));
}

std::optional<lines::Session> LoadSession(const PortContext& context, std::int64_t index, std::string_view& refusal) {
  std::optional<lines::Session> session = context.table.Load(index);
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

asio::awaitable<UpstreamDial> DialThroughNode(std::int64_t index, const PortContext& context,
                                              const lines::Session& given, std::string_view destination,
                                              base::Traffic* counters) {
  const auto executor = co_await asio::this_coro::executor;
  const auto asked = std::chrono::steady_clock::now();
  // A dead line about to be replaced: the client goes out on its successor.
  std::optional<lines::Session> replacement;
  if (AwaitsReplacement(given)) replacement = co_await AwaitReplacement(index, context, given);
  const lines::Session& session = replacement ? *replacement : given;
  const NodeLogin login = LoginOf(session, context.account, context.settings.limits.nodeDial);
  const upstream::NodeDialer dialer = NodeDialer(login);
  upstream::DialResult dialed{tcp::socket(executor), {}};
  WarmTaken warm = TakeWarm(index, login, executor, context);
  if (warm.socket) {
    const auto bornAt = warm.bornAt;
    const bool seenAlive = warm.seenAlive;
    const bool onTrial = warm.onTrial;
    tcp::socket signedIn = co_await TakeOver(std::move(warm), executor);
    const bool open = signedIn.is_open();
    if (open) dialed = co_await dialer.Request(std::move(signedIn), destination);
    // The node closed it as it was taken: one fresh dial in its place, which
    // the client never hears of.
    if (!open || (dialed.err && dialed.beforeReply)) {
      WarmFoundDead(index, login.node, WarmClock::now() - bornAt, seenAlive, context.settings.warm);
      dialed = co_await dialer.Dial(destination);
    } else if (onTrial) {
      WarmCarried(index);
    }
  } else {
    dialed = co_await dialer.Dial(destination);
  }
  NoteDial(index, context, session, destination, dialed, asked, counters);
  if (dialed.err) {
    const std::uint8_t reply = dialed.nodeReply != 0 ? dialed.nodeReply
                               : dialed.timedOut     ? socks5::kReplyTtlExpired
                                                     : socks5::kReplyGeneralFailure;
    co_return UpstreamDial{std::move(dialed.conn), dialed.err.Prefixed(kDialError).Text(), reply};
  }
  co_return UpstreamDial{std::move(dialed.conn), {}, 0, std::move(dialed.early)};
}

asio::awaitable<void> RunTunnel(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                std::optional<lines::Session> session, std::string destination,
                                std::string_view first, TunnelClient client) {
  // The session is read once; later changes of the table don't touch this connection.
  if (!session) {
    std::string_view refusal;
    session = LoadSession(context, index, refusal);
    if (!session) {
      co_await RefuseTunnel(std::move(conn), client, socks5::kReplyGeneralFailure, refusal);
      co_return;
    }
  }
  auto [upstream, dial_err, reply, early] = co_await DialThroughNode(index, context, *session, destination, conn.Counters());
  if (!dial_err.empty()) {
    co_await RefuseTunnel(std::move(conn), client, reply, dial_err);
    co_return;
  }
  if (!first.empty()) {
    auto [ec, written] = co_await asio::async_write(upstream, asio::buffer(first), use_tuple);
    base::Tally(base::BytesUp(conn.Counters()), written);
    if (ec) {
      net::CloseConn(&upstream);
      co_await RefuseTunnel(std::move(conn), client, socks5::kReplyGeneralFailure,
                            std::string(kHeadWriteError) + base::ErrorText(ec));
      co_return;
    }
  }
  // The node granted the tunnel: only now is the client told so, in one
  // write with whatever the destination has sent already.
  std::string granted = client == TunnelClient::kConnect ? std::string(kConnectEstablished)
                                                         : NewReply(0, kAnyAddress);
  if (!early.empty()) {
    granted += early;
    base::Tally(base::BytesDown(conn.Counters()), early.size());
  }
  co_await conn.Write(granted);
  // The relay runs on in its two copying tasks and this one ends here, so
  // that the set-up state above is not kept for the life of the tunnel. (The executor
  // is taken first: GCC 12 mishandles a co_await among the arguments of a call
  // that also moves the coroutine's own objects.)
  const auto executor = co_await asio::this_coro::executor;
  net::StartRelay(executor, std::move(conn), std::move(upstream), nullptr);
}

asio::awaitable<void> ServeConnect(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                   std::optional<lines::Session> session, std::string destination,
                                   std::string_view first) {
  conn.SetReadDeadline({});
  co_await RunTunnel(std::move(conn), index, context, std::move(session), std::move(destination), first,
                     TunnelClient::kConnect);
}

}  // namespace vireo::port
