// Exact reads of a SOCKS5 exchange, on either side of a port: each message is
// read by its own length fields, never past them, so that the bytes behind it
// stay unread for the tunnel.
#pragma once

#include "net/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <span>

namespace vireo::upstream {

// Fills `into` over as many reads as it takes: the bytes got, and the failure
// that stopped it short of the end (none when `into` was filled). A node
// connection is read with receives that tell whether they drained the socket
// (net::AsyncReceive); a client connection through its read-ahead buffer.
boost::asio::awaitable<net::IoResult> ReadExactly(boost::asio::ip::tcp::socket& node, std::span<std::uint8_t> into);
boost::asio::awaitable<net::IoResult> ReadExactly(net::BufferedConn& client, std::span<std::uint8_t> into);

}  // namespace vireo::upstream
