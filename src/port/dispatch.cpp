// The dispatcher of a port: serves each accepted connection as HTTP, CONNECT or SOCKS5, told by its first bytes.
#include "port/dispatch.hpp"

#include "base/counters.hpp"
#include "port/client_access.hpp"
#include "port/first_bytes.hpp"
#include "port/plain_http.hpp"
#include "port/refusals.hpp"
#include "port/socks5_server.hpp"
#include "port/tunnel.hpp"
#include "port/workers.hpp"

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

}  // namespace

void ServeAccepted(net::BufferedConn conn, std::int64_t index, const PortContext& context, bool denied) {
  const net::Deadline firstBy = std::chrono::steady_clock::now() + context.settings.limits.firstRequest;
  conn.SetReadDeadline(firstBy);
  // The listener hands on a client once it has sent something, so its first
  // bytes are mostly here already.
  if (conn.ReceiveNow()) {
    auto executor = conn.Socket().get_executor();
    asio::co_spawn(executor, ServeConnection(std::move(conn), index, context, firstBy, denied), kLogEscapedFault);
    return;
  }
  // No task and no read-ahead storage until the client has sent something
  // (or the first-request time has run out, which the first read then
  // tells): a connection that sends nothing holds only this wait.
  tcp::socket& socket = conn.Socket();
  const asio::cancellation_slot deadline = conn.ReadCancellation();
  socket.async_wait(tcp::socket::wait_read,
                    asio::bind_cancellation_slot(deadline, [conn = std::move(conn), index, &context, firstBy, denied](const boost::system::error_code&) mutable {
                      auto executor = conn.Socket().get_executor();
                      asio::co_spawn(executor, ServeConnection(std::move(conn), index, context, firstBy, denied), kLogEscapedFault);
                    }));
}

asio::awaitable<void> ServeConnection(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                      net::Deadline firstBy, bool denied) {

  // Wait for the first data; the byte goes straight back, so the buffer holds
  // exactly what the first receive delivered. A client that sends nothing
  // (it ended its stream, or the time ran out) is told "Unsupported protocol".
  co_await conn.ReadByte();
  conn.UnreadByte();

  std::size_t n = std::min(conn.Buffered(), kMaxPeek);
  auto peeked = co_await conn.Peek(n);
  if (peeked.ec) {
    co_await Refuse(std::move(conn), std::string(kPeekError) + base::ErrorText(peeked.ec));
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
    co_await ServeSocks5(std::move(conn), index, context, denied);
  } else if (told != FirstBytes::kHttp) {
    co_await Refuse(std::move(conn), kUnsupported);
  } else if (denied) {
    co_await Deny(std::move(conn), index, Denial::kAddress);
  } else {
    co_await ServeHttpClient(std::move(conn), index, context, firstBy);
  }
}

}  // namespace vireo::port
