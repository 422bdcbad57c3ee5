// The dispatcher of a port: serves each accepted connection as HTTP, CONNECT or SOCKS5, told by its first bytes.
#pragma once

#include "net/buffered_conn.hpp"
#include "port/port_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>

namespace vireo::port {

// Serves one accepted connection (counted in its port already) to its end;
// every path closes what it owns. ServeAccepted starts the first-request time
// (the context's limits.firstRequest)
// and serves the connection once it has sent something; ServeConnection
// serves one whose first request is due by firstBy. A client whose address
// the rules keep out (`denied`) is read as far as its first request and then
// refused, in its own protocol; nothing is dialled for it.
void ServeAccepted(net::BufferedConn conn, std::int64_t index, const PortContext& context, bool denied = false);
boost::asio::awaitable<void> ServeConnection(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                             net::Deadline firstBy, bool denied = false);

}  // namespace vireo::port
