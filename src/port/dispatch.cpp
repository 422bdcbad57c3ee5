// The dispatcher of a port: serves each accepted connection as HTTP, CONNECT or SOCKS5, told by its first bytes.
#include "port/dispatch.hpp"

#include "base/counters.hpp"
#include "port/client_access.hpp"
#include "port/first_bytes.hpp"
#include "port/plain_http.hpp"
#include "port/socks5_server.hpp"
#include "port/tunnel.hpp"
#include "port/workers.hpp"
#include "upstream/socks5_wire.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <string>

namespace vireo::port {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The first receive is looked at to tell the protocols apart.
constexpr std::size_t kMaxPeek = 2048;

// Texts of the refusals.
constexpr std::string_view kPeekError = "bInConn.Peek:";
constexpr std::string_view kUnsupported = "Unsupported protocol";

std::atomic<std::chrono::milliseconds::rep> firstRequestLimit{kFirstRequestLimit.count()};

}  // namespace

void SetFirstRequestLimit(std::chrono::milliseconds limit) { firstRequestLimit.store(limit.count()); }

void ServeAccepted(net::BufferedConn conn, std::int64_t index, bool denied) {
  const net::Deadline firstBy =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(firstRequestLimit.load());
  conn.SetReadDeadline(firstBy);
  // The listener hands on a client once it has sent something, so its first
  // bytes are mostly here already.
  if (conn.ReceiveNow()) {
    auto executor = conn.Socket().get_executor();
    asio::co_spawn(executor, ServeConnection(std::move(conn), index, firstBy, denied), kLogEscapedFault);
    return;
  }
  // No task and no read-ahead storage until the client has sent something
  // (or the first-request time has run out, which the first read then
  // tells): a connection that sends nothing holds only this wait.
  tcp::socket& socket = conn.Socket();
  const asio::cancellation_slot deadline = conn.ReadCancellation();
  socket.async_wait(tcp::socket::wait_read,
                    asio::bind_cancellation_slot(deadline, [conn = std::move(conn), index, firstBy, denied](const boost::system::error_code&) mutable {
                      auto executor = conn.Socket().get_executor();
                      asio::co_spawn(executor, ServeConnection(std::move(conn), index, firstBy, denied), kLogEscapedFault);
                    }));
}

asio::awaitable<void> ServeConnection(net::BufferedConn conn, std::int64_t index, net::Deadline firstBy,
                                      bool denied) {

  // Wait for the first data; the byte goes straight back, so the buffer holds
  // exactly what the first receive delivered. A client that sends nothing
  // (it ended its stream, or the time ran out) is told "Unsupported protocol".
  co_await conn.ReadByte();
  conn.UnreadByte();

  std::size_t n = std::min(conn.Buffered(), kMaxPeek);
  auto peeked = co_await conn.Peek(n);
  if (peeked.ec) {
    co_await Refuse(conn, std::string(kPeekError) + base::ErrorText(peeked.ec));
    co_return;
  }
  // TCP may split the first packet anywhere: while the bytes so far could
  // still become a method name, more are awaited, one receive at a time,
  // under the first-request deadline.
  FirstBytes told = TellProtocol(peeked.bytes);
  while (told == FirstBytes::kUndecided && n < kMaxPeek) {
    peeked = co_await conn.Peek(conn.Buffered() + 1);
    if (peeked.ec) break;
    // A view of all that is buffered now: the wait may have brought more
    // than the one byte it waited for.
    n = std::min(conn.Buffered(), kMaxPeek);
    peeked = co_await conn.Peek(n);
    told = TellProtocol(peeked.bytes);
  }

  if (told == FirstBytes::kSocks5) {
    // A client the rules keep out gets through the method choice (whatever
    // credentials it sends) to its request, which is answered "not allowed".
    const PortCredentials& credentials = Access().credentials;
    auto [req, refusal] = co_await Socks5Handshake(conn, denied || !credentials.Required() ? nullptr : &credentials);
    if (refusal.Text() == kSocksCredentialsRefused) {
      // Answered already (no acceptable method, or status 1).
      CountRefusal(conn);
      NoteDenial(index, Denial::kCredentials, ClientText(conn));
      net::CloseGracefully(std::move(conn));
      co_return;
    }
    if (refusal) {
      co_await Refuse(conn, refusal.Text());
      co_return;
    }
    if (denied) {
      NoteDenial(index, Denial::kAddress, ClientText(conn));
      CountRefusal(conn);
      co_await conn.Write(NewReply(upstream::socks5::kReplyNotAllowed, kAnyAddress));
      net::CloseGracefully(std::move(conn));
      co_return;
    }
    conn.SetReadDeadline({});
    co_await RunTunnel(std::move(conn), index, std::nullopt, std::move(req.dstAddr), {}, TunnelClient::kSocks5);
  } else if (told != FirstBytes::kHttp) {
    co_await Refuse(conn, kUnsupported);
  } else if (denied) {
    co_await Deny(conn, index, Denial::kAddress);
  } else {
    co_await ServeHttpClient(std::move(conn), index, firstBy);
  }
}

}  // namespace vireo::port
