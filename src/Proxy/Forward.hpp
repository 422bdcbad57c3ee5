// The port proxy: one listener per granted port on 127.0.0.1, and the
// dispatcher that serves each connection as HTTP, CONNECT or SOCKS5 through the
// line's upstream node.
#pragma once

#include "Proxy/Api.hpp"
#include "Proxy/LocalSocks.hpp"
#include "lib/errors.hpp"
#include "proxykit/utils/util.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::Proxy {

enum class BindOutcome {
  kListening,         // bound now; its accept loop runs
  kAlreadyListening,  // this process already serves the port
  kUnavailable,       // another program holds it, or it is no port at all
};

// Binds 127.0.0.1:port at once and starts its accept loop on a proxy worker.
// A port this process serves already is left as it is.
BindOutcome BindPortListener(std::int64_t port);

// Whether this process listens on `port`.
bool IsListening(std::int64_t port);

// Logs the start and binds the port; a port already held (here or elsewhere)
// ends it quietly.
void StartPortProxy(std::int64_t port);

// How long a connection's node dial (connect and SOCKS handshake) may take:
// 30 s. Component tests shorten it; it applies to connections accepted later.
inline constexpr std::chrono::milliseconds kNodeDialLimit = std::chrono::seconds(30);
void SetNodeDialLimit(std::chrono::milliseconds limit);

// A connection must have sent its first request (a whole HTTP head, or a
// SOCKS5 greeting and request) within this time of its accept, or it is
// closed. Component tests shorten it; it applies to connections accepted later.
inline constexpr std::chrono::milliseconds kFirstRequestLimit = std::chrono::seconds(60);
void SetFirstRequestLimit(std::chrono::milliseconds limit);

// Serves one accepted connection to its end; every path closes what it owns.
boost::asio::awaitable<void> HandleHTTPProxy(boost::asio::ip::tcp::socket cli, std::int64_t index);

// ---- Steps every proxy-port connection shares ----

// Prefix of the refusal when bytes cannot be written to the upstream ahead of
// the relay.
inline constexpr std::string_view kHeadWriteError = "TARGET:ERROR:";

// Logs the refusal, counts it on the client's port, writes its error reply and
// closes the client (the handle is left empty).
boost::asio::awaitable<void> Refuse(utils::BufferedConn& conn, std::string_view msg);

// The usable session bound to the port now, or nothing and the refusal text.
std::optional<Session> LoadSession(std::int64_t index, std::string_view& refusal);

// Dials destination through the session's node within the node dial limit.
struct UpstreamDial {
  boost::asio::ip::tcp::socket conn;
  std::string err;  // the refusal text; empty on success
  // The SOCKS5 reply code that tells a failure: the node's own code when it
  // refused the request, 6 (TTL expired) when the dial limit ran out, else 1.
  std::uint8_t socksReply = 1;
};
boost::asio::awaitable<UpstreamDial> DialThroughNode(const Session& session, std::string_view destination);

// Who waits at the client end of a tunnel, and so how it learns whether the
// node granted it.
enum class TunnelClient {
  kConnect,  // HTTP CONNECT: "200 Connection established", or the 403 error reply
  kSocks5,   // SOCKS5 CONNECT: the success reply, or a failure reply with its code
  // SOCKS5 with a command we carry on like CONNECT without naming it: no
  // success reply, failure replies as for kSocks5.
  kSocks5Unnamed,
};

// Dials destination through the node of `session` (the port's session now,
// when none is given) and sends `first` ahead. Only then is the client told
// that the tunnel stands; bytes are relayed both ways until both directions
// have ended. A failure before that reaches the client as its kind of refusal.
boost::asio::awaitable<void> RunTunnel(utils::BufferedConn conn, std::int64_t index, std::optional<Session> session,
                                       std::string destination, std::string_view first, TunnelClient client);

// Reads one local SOCKS5 request from the client, by its own length fields
// over as many receives as it takes; what follows it stays unread.
boost::asio::awaitable<std::pair<Request, lib::Error>> NewRequest(utils::BufferedConn& conn);

// The upstream credentials of a session: the composed user name, and the SOCKS
// version its line is dialled with (6 for two-hour lines of use type 0).
std::string UpstreamUserName(const Session& s, std::string_view userName);
int UpstreamVersion(const Session& s);

}  // namespace vireo::Proxy
