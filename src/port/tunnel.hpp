// The tunnel of a CONNECT or SOCKS5 client: the dial through the line's node, the client's answer, the relay.
#pragma once

#include "base/traffic.hpp"
#include "lines/session.hpp"
#include "net/buffered_conn.hpp"
#include "port/client_access.hpp"
#include "port/node_credentials.hpp"
#include "port/port_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::port {

// Logs the refusal, counts it on the client's port, writes its error reply and
// closes the client, which it takes over.
boost::asio::awaitable<void> Refuse(net::BufferedConn conn, std::string_view msg);

// Counts an error reply on the client's port.
void CountRefusal(const net::BufferedConn& conn);

// The port the client came in on, as its counters know it; 0 without them.
std::int64_t PortOf(const net::BufferedConn& conn);

// Refuses an HTTP client that the port's access keeps out: 403 for an
// address outside the rules, 407 with a Basic challenge for missing or wrong
// credentials. Counted as an error reply and by its reason, logged at most
// once a second per port; the client, which it takes over, is closed.
boost::asio::awaitable<void> Deny(net::BufferedConn conn, std::int64_t index, Denial why);

// The client's address, for the log.
std::string ClientText(net::BufferedConn& conn);

// The usable session bound to the port now, or nothing and the refusal text.
std::optional<lines::Session> LoadSession(const PortContext& context, std::int64_t index, std::string_view& refusal);

// Dials destination through the session's node within the node dial limit,
// on a ready connection of port `index` when there is one.
struct UpstreamDial {
  boost::asio::ip::tcp::socket conn;
  std::string err;  // the refusal text; empty on success
  // The SOCKS5 reply code that tells a failure: the node's own code when it
  // refused the request, 6 (TTL expired) when the dial limit ran out, else 1.
  std::uint8_t socksReply = 1;
  // The destination's first bytes, read together with the node's reply: they
  // go to the client before anything else from `conn`.
  std::string early;
};
// `counters` are the client connection's (its port's), which the dial's
// outcome is counted in; null counts nothing.
boost::asio::awaitable<UpstreamDial> DialThroughNode(std::int64_t index, const PortContext& context,
                                                     const lines::Session& session, std::string_view destination,
                                                     base::Traffic* counters);

// Who waits at the client end of a tunnel, and so how it learns whether the
// node granted it.
enum class TunnelClient {
  kConnect,  // HTTP CONNECT: "200 Connection established", or the 403 error reply
  kSocks5,   // SOCKS5 CONNECT: the success reply, or a failure reply with its code
};

// Dials destination through the node of `session` (the port's session now,
// when none is given) and sends `first` ahead. Only then is the client told
// that the tunnel stands; bytes are relayed both ways until both directions
// have ended. A failure before that reaches the client as its kind of refusal.
boost::asio::awaitable<void> RunTunnel(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                       std::optional<lines::Session> session, std::string destination,
                                       std::string_view first, TunnelClient client);

// Serves an HTTP client's CONNECT request for destination, whose head passed
// the request rules, as RunTunnel does: `first` holds what the client sent
// after the head. The tunnel has no read deadline: it may stay quiet.
boost::asio::awaitable<void> ServeConnect(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                          std::optional<lines::Session> session, std::string destination,
                                          std::string_view first);

}  // namespace vireo::port
