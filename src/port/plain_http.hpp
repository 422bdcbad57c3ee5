// The HTTP side of a proxy port: a client connection whose first bytes are an
// HTTP request, served request by request as an HTTP/1.1 forward proxy serves
// it. A CONNECT request turns the connection into a tunnel.
#pragma once

#include "net/buffered_conn.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace vireo::port {

// Serves the client to its end; every path closes what it owns.
//
// Each request head is read whole (at most http::kMaxHeadSize bytes), its
// Proxy-Authorization lines are removed and an absolute-form target of GET,
// POST and OPTIONS becomes origin form; every other byte goes on as sent. Each
// request goes to its own destination: the upstream connection is reused while
// the destination stays the same. Bodies and responses are framed both ways,
// so requests are answered in order; a 101 answer makes the rest a tunnel.
// The first head must be whole by firstBy.
boost::asio::awaitable<void> ServeHttpClient(net::BufferedConn conn, std::int64_t index, net::Deadline firstBy);

}  // namespace vireo::port
