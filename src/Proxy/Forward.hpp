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
#include <string>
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

// Serves one accepted connection to its end; every path closes what it owns.
boost::asio::awaitable<void> HandleHTTPProxy(boost::asio::ip::tcp::socket cli, std::int64_t index);

// Reads one local SOCKS5 request from the client.
boost::asio::awaitable<std::pair<Request, lib::Error>> NewRequest(utils::BufferedConn& conn);

// The upstream credentials of a session: the composed user name, and the SOCKS
// version its line is dialled with (6 for two-hour lines of use type 0).
std::string UpstreamUserName(const Session& s, std::string_view userName);
int UpstreamVersion(const Session& s);

}  // namespace vireo::Proxy
