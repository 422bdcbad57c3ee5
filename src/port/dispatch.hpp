// The dispatcher of a port: serves each accepted connection as HTTP, CONNECT or SOCKS5, told by its first bytes.
#pragma once

#include "net/buffered_conn.hpp"
#include "port/port_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>

namespace vireo::port {

// A connection must have sent its first request (a whole HTTP head, or a
// SOCKS5 greeting and request) within this time of its accept, or it is
// closed. Component tests shorten it; it applies to connections accepted later.
inline constexpr std::chrono::milliseconds kFirstRequestLimit = std::chrono::seconds(60);
void SetFirstRequestLimit(std::chrono::milliseconds limit);

// Serves one accepted connection (counted in its port already) to its end;
// every path closes what it owns. ServeAccepted starts the first-request time
// and serves the connection once it has sent something; ServeConnection
// serves one whose first request is due by firstBy. A client whose address
// the rules keep out (`denied`) is read as far as its first request and then
// refused, in its own protocol; nothing is dialled for it.
void ServeAccepted(net::BufferedConn conn, std::int64_t index, const PortContext& context, bool denied = false);
boost::asio::awaitable<void> ServeConnection(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                             net::Deadline firstBy, bool denied = false);

}  // namespace vireo::port
