// The local SOCKS5 server of a port: the greeting, the method choice, the client's request and its session.
#pragma once

#include "net/buffered_conn.hpp"
#include "port/port_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace vireo::port {

// The SOCKS5 session of a connection whose first bytes are a SOCKS5
// greeting, to its end: the handshake, its refusals, and the tunnel for a
// CONNECT. A client whose address the rules keep out (`denied`) is taken
// through the handshake, whatever credentials it sends, and its request is
// answered "not allowed"; nothing is dialled for it.
boost::asio::awaitable<void> ServeSocks5(net::BufferedConn conn, std::int64_t index, const PortContext& context,
                                         bool denied);

}  // namespace vireo::port
